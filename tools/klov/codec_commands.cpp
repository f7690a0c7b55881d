// encode, decode and log: the commands that work on bytes and files only,
// without a port.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.hpp"
#include "hex.hpp"
#include "klov32.h"
#include "log_records.hpp"
#include "packet_dump.hpp"
#include "tool_error.hpp"

#ifndef KLOV_LOG_DIR
#error "KLOV_LOG_DIR must name the traffic log's directory of this build"
#endif

namespace klov::tool {

namespace {

// The whole content of a file, or of stdin for "-".
std::vector<std::uint8_t> read_input(const std::string &file) {
    // Standard input belongs to the process, not to this function, so every close below is guarded
    // by this flag; a descriptor opened here is closed on each path out, the throwing ones
    // included.
    const bool from_stdin = file == "-";
    const int fd = from_stdin ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string name = from_stdin ? std::string("standard input") : file;
    if (fd < 0) throw UsageError("cannot read " + name + ": " + std::strerror(errno));
    struct stat info {};
    // Opening a directory read-only succeeds, so it has to be told apart here to get a clear
    // message. When fstat itself fails the check is passed over and the read below decides.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        if (!from_stdin) ::close(fd);
        throw UsageError("cannot read " + name + ": it is a directory");
    }
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        // A signal that interrupts the read before any data arrives is no failure; the same read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno, and the message must give the reason
            // the read failed.
            const int error = errno;
            if (!from_stdin) ::close(fd);
            throw UsageError("cannot read " + name + ": " + std::strerror(error));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    if (!from_stdin) ::close(fd);
    return bytes;
}

}  // namespace

// The text wins when both options are set, and its characters become the payload unchanged,
// without a terminating zero. Hex goes through parse_hex, where one bad token rejects the whole
// payload.
std::vector<std::uint8_t> payload_bytes(const PayloadOption &payload) {
    if (payload.text) return {payload.text->begin(), payload.text->end()};
    if (!payload.hex) return {};
    HexParse parsed = parse_hex(*payload.hex);
    if (parsed.error) throw UsageError("--data: bad hex at column " + std::to_string(parsed.error->column) + ": '" +
                                       parsed.error->token + "' " + parsed.error->reason);
    return std::move(parsed.bytes);
}

std::string payload_too_long(std::size_t size) {
    return "a payload of " + std::to_string(size) +
           " bytes does not fit a packet (at most 254 bytes, fewer when they hold DLE bytes)";
}

int parse_packet_type(const std::string &text) {
    static const char *const kNames[] = {"init", "data", "ack", "response"};
    // The index in kNames is the packet type's code, so the order of the names matters: "ack"
    // gives 2.
    for (int code = 0; code < 4; ++code) {
        if (text == kNames[code]) return code;
    }
    // At most two characters, all digits, means std::stoi can neither throw nor overflow. "07"
    // gives 7, "-1" is refused here, and "16" gets through but fails the range test below.
    if (!text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos) {
        const int code = std::stoi(text);
        if (code <= 15) return code;
    }
    throw UsageError("--type: '" + text + "' is not a packet type (init, data, ack, response or 0 to 15)");
}

std::string default_log_file() { return std::string(KLOV_LOG_DIR) + "/KLOV.LOG"; }

int run_encode(const EncodeOptions &options) {
    const int type = parse_packet_type(options.type);
    const std::vector<std::uint8_t> payload = payload_bytes(options.payload);
    std::array<std::uint8_t, 512> packet{};
    const std::int32_t n =
        klov_make_packet(options.address, type, options.sequence, payload.data(), static_cast<std::int32_t>(payload.size()),
                         packet.data(), static_cast<std::int32_t>(packet.size()));
    if (n < 0) {
        throw UsageError(payload_too_long(payload.size()));
    }
    // Only the first n bytes of the buffer are the packet; n is not negative here, so the cast
    // keeps its value.
    say(format_hex(std::span(packet).first(static_cast<std::size_t>(n))));
    return kExitOk;
}

int run_decode(const DecodeOptions &options) {
    std::vector<std::uint8_t> bytes = read_input(options.file);
    if (!options.binary) {
        const std::string text(bytes.begin(), bytes.end());
        HexParse parsed = parse_hex(text);
        if (parsed.error) {
            throw UsageError((options.file == "-" ? std::string("standard input") : options.file) +
                             ": bad hex at " + parsed.error->describe() + " (use --binary for raw bytes)");
        }
        // From here on bytes holds the decoded values instead of the hex characters, so both modes
        // share the decoding below.
        bytes = std::move(parsed.bytes);
    }
    const std::string out = render_capture(bytes, decode_capture(bytes));
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return kExitOk;
}

int run_log(const LogOptions &options) {
    const std::string file = options.file.empty() ? default_log_file() : options.file;
    const std::vector<std::uint8_t> text = read_input(file);
    const LogParse parsed = parse_log(text);
    // Refused only when lines were skipped and none gave a record; the first entry must then be a
    // problem, which makes the std::get below valid. Input with neither records nor problems
    // passes and reports "0 records, 0 lines skipped".
    if (parsed.records == 0 && parsed.problems > 0) {
        const auto &first = std::get<LogProblem>(parsed.entries.front());
        throw UsageError(file + " is not a traffic log: no line holds a record (line " + std::to_string(first.line) +
                         ": " + first.reason + ")");
    }
    std::string out;
    // Records and skipped lines are written in the order parse_log lists them, so each notice
    // stands between its neighbouring records.
    for (const LogEntry &entry : parsed.entries) {
        if (const auto *record = std::get_if<LogRecord>(&entry)) {
            out += render_record(*record);
        } else {
            const auto &problem = std::get<LogProblem>(entry);
            out += "line " + std::to_string(problem.line) + ": skipped, " + problem.reason + "\n";
        }
    }
    out += std::to_string(parsed.records) + (parsed.records == 1 ? " record" : " records") + ", " +
           std::to_string(parsed.problems) + (parsed.problems == 1 ? " line" : " lines") + " skipped\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    // A log with some unreadable lines is still printed in full, but the exit code tells scripts
    // that something was skipped.
    return parsed.problems == 0 ? kExitOk : kExitFailed;
}

}  // namespace klov::tool
