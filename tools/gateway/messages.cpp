/*
 * Turns request messages into checked request_specs, and exchange results into the JSON sent back.
 * parse_request picks one of two readers, JSON or hex, by the first character that is not blank.
 * The readers return their error as text, with an empty string for success, and that text ends up
 * in parsed.error. On the way out, answer_json and response_json share add_payload, so a poll and
 * a successful request describe the slave's bytes in the same way.
 */
#include "messages.hpp"

#include <ctime>

#include "fields.hpp"
#include "hex.hpp"
#include "klov32.h"

namespace klov::gateway {

namespace {

// At most one character, the first that is not blank: "{" for "  {}", and an empty string for a
// blank message, which parse_request then reads as hex.
std::string first_word(std::string_view message) {
    const std::size_t at = message.find_first_not_of(" \t\r\n");
    return at == std::string_view::npos ? std::string() : std::string(message.substr(at, 1));
}

// A payload of hex text, or why it is none.
std::string read_hex(std::string_view text, std::vector<std::uint8_t> &bytes) {
    const tool::hex_parse parsed = tool::parse_hex(text);
    if (parsed.error) return "the payload is not hex: " + parsed.error->describe();
    bytes = parsed.bytes;
    return {};
}

std::string check_length(const std::vector<std::uint8_t> &bytes) {
    if (bytes.size() <= KLOV_RECEIVE_PAYLOAD_MAX) return {};
    return "a payload of " + std::to_string(bytes.size()) + " bytes is too long (a slave takes at most " +
           std::to_string(KLOV_RECEIVE_PAYLOAD_MAX) + ")";
}

std::string read_json_request(const nlohmann::json &object, request_spec &request) {
    if (!object.is_object()) return "a JSON request must be an object";
    // nlohmann::json keeps an object's keys sorted, so correlation is read before data, retries,
    // text and timeout, and a fault in one of those still leaves it for the response.
    for (const auto &[key, value] : object.items()) {
        if (key == "correlation") {
            request.correlation = value;
        } else if (key == "data") {
            if (!value.is_string()) return "data must be a text of hex";
            if (std::string e = read_hex(value.get<std::string>(), request.data); !e.empty()) return e;
        } else if (key == "text") {
            if (!value.is_string()) return "text must be a text";
            const std::string t = value.get<std::string>();
            request.data.assign(t.begin(), t.end());
        } else if (key == "timeout" || key == "retries") {
            const long long low = key == "timeout" ? 1 : 0;
            const long long high = key == "timeout" ? 60000 : 10;
            // The type is tested first, because get throws on a value that is not a number. 1.0
            // and "5" are refused, and so is a timeout of 0, while 0 retries is allowed.
            if (!value.is_number_integer() || value.get<long long>() < low || value.get<long long>() > high) {
                return key + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
            }
            (key == "timeout" ? request.timeout_ms : request.retries) = value.get<int>();
        } else {
            return "unknown key '" + key + "' (known: data, text, timeout, retries, correlation)";
        }
    }
    // Tested by key and not by content: an empty data beside a text is refused too.
    if (object.contains("data") && object.contains("text")) return "data and text exclude each other";
    return check_length(request.data);
}

}  // namespace

parsed_request parse_request(std::string_view message) {
    parsed_request parsed;
    // The text is not looked at in this case, so the error carries no correlation.
    if (message.size() > REQUEST_MESSAGE_MAX) {
        parsed.error = "a request of " + std::to_string(message.size()) + " bytes is too long (at most " +
                       std::to_string(REQUEST_MESSAGE_MAX) + ")";
        return parsed;
    }
    request_spec request;
    std::string error;
    if (first_word(message) == "{") {
        // With exceptions turned off, a syntax error gives a discarded value, which must be tested
        // for before use.
        const nlohmann::json object = nlohmann::json::parse(message, nullptr, false);
        if (object.is_discarded()) {
            error = "the request is not valid JSON";
        } else {
            error = read_json_request(object, request);
        }
    } else {
        error = read_hex(message, request.data);
        if (error.empty()) error = check_length(request.data);
    }
    // Copied before the move below and for both outcomes, so that an error can be matched to its
    // request as well.
    parsed.correlation = request.correlation;
    if (error.empty()) {
        parsed.request = std::move(request);
    } else {
        parsed.error = std::move(error);
    }
    return parsed;
}

exchange_result error_result(const std::string &error, const std::string &reason) {
    exchange_result r;
    r.ok = false;
    r.error = error;
    r.reason = reason;
    r.at = std::chrono::system_clock::now();
    return r;
}

std::string utc_time(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // 5123 ms after the epoch is 5 s and 123 ms, which gives 1970-01-01T00:00:05.123Z. strftime
    // knows no milliseconds, so they are appended after it.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

namespace {

void add_payload(nlohmann::json &object, const slave_spec &slave, const exchange_result &result) {
    object["payload"] = tool::format_hex(result.answer);
    object["text"] = tool::printable_text(result.answer);
    // For a slave without configured fields the key is absent, not empty.
    if (!slave.fields.empty()) object["fields"] = decode_fields(slave.fields, result.answer);
}

}  // namespace

nlohmann::json answer_json(const slave_spec &slave, const exchange_result &result) {
    nlohmann::json object;
    add_payload(object, slave, result);
    object["time"] = utc_time(result.at);
    object["retransmissions"] = result.retransmissions;
    object["answer_ms"] = result.elapsed_ms;
    return object;
}

nlohmann::json response_json(const slave_spec &slave, const exchange_result &result,
                             const nlohmann::json &correlation) {
    nlohmann::json object;
    object["ok"] = result.ok;
    if (result.ok) {
        add_payload(object, slave, result);
        object["retransmissions"] = result.retransmissions;
        object["answer_ms"] = result.elapsed_ms;
    } else {
        object["error"] = result.error;
        if (!result.reason.empty()) object["reason"] = result.reason;
    }
    object["time"] = utc_time(result.at);
    // A request without a correlation, or with a null one, gets no such key back.
    if (!correlation.is_null()) object["correlation"] = correlation;
    return object;
}

}  // namespace klov::gateway
