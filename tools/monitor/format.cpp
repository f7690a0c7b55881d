#include "format.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "frame_json.hpp"
#include "hex.hpp"
#include "local_time.hpp"
#include "packet_dump.hpp"

namespace klov::monitor {

namespace {

using tool::format_hex;
using tool::plural;
using tool::printable_text;
using tool::type_name;

std::string padded(std::string text, std::size_t width) {
    // Longer text is kept whole, so it pushes the later columns right instead of being cut.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// The wire bytes in hex, with " ..." where only the first ones are kept.
std::string wire_hex(const event &e) { return format_hex(e.wire) + (e.wire_cut() ? " ..." : ""); }

std::string describe_frame(const event &e, bool wire) {
    std::string out;
    // A negative address marks a frame whose body has no header, so its type and sequence are not
    // shown.
    if (e.address < 0) {
        out = padded("body", 9) + " " + plural(e.body.size(), "byte", "bytes") + ", no address or control byte";
    } else {
        char header[64];
        std::snprintf(header, sizeof header, "address %3d  seq %2d", e.address, e.sequence);
        out = padded(type_name(e.type), 9) + " " + header;
    }
    // The check column is as wide as the longest verdict, and two spaces
    // part it from the payload as they part the other columns.
    out += "  " + padded(check_name(e.check), wire::CHECK_NAME_WIDTH) + "  ";
    if (e.payload.empty()) {
        out += "no payload";
    } else {
        // With the wire bytes on the next line, the payload's hex is there.
        out += plural(e.payload.size(), "byte", "bytes");
        if (!wire) {
            out += ' ';
            out += format_hex(e.payload);
        }
        out += " |";
        out += printable_text(e.payload);
        out += '|';
    }
    return out;
}

}  // namespace

// The steady clock's origin has no fixed date, so both clocks are read now and the elapsed time is
// taken off the epoch time. With 2000000 us elapsed, the start is the present epoch time less two
// seconds. Later changes to the system clock do not move the times of events, which are added to
// this one start.
time_style wall_time_from(std::chrono::steady_clock::time_point start) {
    using namespace std::chrono;
    const auto since_start = duration_cast<microseconds>(steady_clock::now() - start).count();
    const auto epoch = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return {true, epoch - since_start};
}

namespace {

// The local time of epoch_us, its microseconds and its offset from UTC in
// seconds.
std::tm local_time(std::int64_t epoch_us, long &micros, long &utc_offset_s) {
    std::int64_t seconds = epoch_us / 1000000;
    micros = static_cast<long>(epoch_us % 1000000);
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    return local_time_of(static_cast<std::time_t>(seconds), utc_offset_s);
}

}  // namespace

std::string time_text(std::int64_t time_us, const time_style &style) {
    char text[48];
    if (!style.wall) {
        std::snprintf(text, sizeof text, "%10lld us", static_cast<long long>(time_us));
        return text;
    }
    long micros = 0;
    long offset_s = 0;
    const std::tm tm = local_time(style.start_epoch_us + time_us, micros, offset_s);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(text, sizeof text, "%s.%06ld", date, micros);
    return text;
}

std::string iso_time(std::int64_t epoch_us) {
    long micros = 0;
    long offset_s = 0;
    const std::tm tm = local_time(epoch_us, micros, offset_s);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    const long offset_min = offset_s / 60;
    const long magnitude = offset_min < 0 ? -offset_min : offset_min;
    char text[64];
    std::snprintf(text, sizeof text, "%s.%06ld%c%02ld:%02ld", date, micros, offset_min < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text;
}

// The position is the source number: 0 is what a sends to b, 1 the way back.
side_names line_side_names() { return {"a->b", "b->a"}; }

std::string side_name(const side_names &names, std::size_t source) {
    // A source without a name still gets a label, such as "side 2" when only two sides are named.
    if (source < names.size()) return names[source];
    return "side " + std::to_string(source);
}

std::string check_name(check_result check) { return wire::check_name(check); }

std::vector<std::string> mark_names(const event &e) {
    std::vector<std::string> marks;
    if (e.lost) marks.push_back("lost");
    if (e.marks.retransmission) marks.push_back("retransmission");
    if (e.marks.repeat) marks.push_back("repeat");
    if (e.marks.stored_answer) marks.push_back("stored answer");
    if (e.marks.unmatched) marks.push_back("unmatched");
    if (e.dropped_pairs != 0) marks.push_back("dropped pair");
    return marks;
}

std::string text_line(const event &e, const side_names &names, bool wire, const time_style &time) {
    // The side column is as wide as the longest name, so that the columns
    // after it line up.
    std::size_t width = 5;
    for (const std::string &name : names) width = std::max(width, name.size());
    std::string out = time_text(e.time_us, time) + "  " + padded(side_name(names, e.source), width) + " ";
    const std::size_t indent = out.size();
    switch (e.kind) {
    case event_kind::frame:
        out += describe_frame(e, wire);
        break;
    case event_kind::stray:
        out += padded("stray", 9) + " " + plural(e.wire_length, "byte", "bytes") +
               " outside any packet: " + wire_hex(e) + " |" + printable_text(e.wire) + "|";
        break;
    case event_kind::unfinished:
        out += padded("FRAMING", 9) + " unfinished packet of " + plural(e.wire_length, "byte", "bytes") +
               (e.at_end ? ", cut off by the end: " : ", cut off by the next DLE STX: ") + wire_hex(e);
        break;
    case event_kind::overlong:
        out += padded("FRAMING", 9) + " packet discarded after " + plural(e.wire_length, "byte", "bytes") + ": " +
               tool::overlong_reason();
        break;
    }
    const std::vector<std::string> marks = mark_names(e);
    if (!marks.empty()) {
        out += "  [";
        for (std::size_t i = 0; i < marks.size(); ++i) {
            if (i != 0) out += ", ";
            out += marks[i];
        }
        out += "]";
    }
    if (wire && e.kind != event_kind::stray) {
        // Appended piece by piece: GCC 12 at -O3 misreads a chain of string
        // concatenations here as an overlapping copy (-Wrestrict).
        out += '\n';
        out.append(indent, ' ');
        out += "wire ";
        out += wire_hex(e);
    }
    return out;
}

nlohmann::json json_object(const event &e, const side_names &names, const time_style &time) {
    nlohmann::json j;
    j["time_us"] = e.time_us;
    if (time.wall) j["time"] = iso_time(time.start_epoch_us + e.time_us);
    j["direction"] = side_name(names, e.source);
    j["kind"] = wire::kind_name(e.kind);
    if (e.lost) j["lost"] = true;
    j["wire"] = wire_hex(e);
    if (e.kind == event_kind::frame) {
        j.update(tool::frame_to_json(tool::frame_fields_of(e)));
        // A body too short for an address and a control byte has none of
        // the three here (klov decode writes 0 for them).
        if (!e.has_header()) {
            j.erase("address");
            j.erase("type");
            j.erase("sequence");
        }
        j["marks"] = mark_names(e);
    }
    if (e.kind == event_kind::stray) j["text"] = printable_text(e.wire);
    if (e.kind == event_kind::unfinished) j["cut_by"] = e.at_end ? "end" : "next packet";
    return j;
}

}  // namespace klov::monitor
