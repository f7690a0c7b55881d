#include "packet_dump.hpp"

#include "hex.hpp"

namespace klov::tool {

namespace {

// At most this many bytes of skipped or unfinished input are shown in hex.
constexpr std::size_t kShownBytes = 32;

// 32 bytes are shown in full; of 33, the first 32 are shown, followed by " ...".
std::string shown_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= kShownBytes) return format_hex(bytes);
    return format_hex(bytes.first(kShownBytes)) + " ...";
}

}  // namespace

std::string overlong_reason() { return "its body grew past " + std::to_string(codec::MAX_RECEIVED_BODY) + " bytes"; }

std::string type_name(int type) {
    switch (type) {
    case 0:
        return "init";
    case 1:
        return "data";
    case 2:
        return "ack";
    case 3:
        return "response";
    default:
        return "type " + std::to_string(type);
    }
}

namespace {

// The body, its check and what it says, into a frame item.
void take_body(capture_item &item, std::span<const std::uint8_t> body, const codec::body_check &check) {
    item.body.assign(body.begin(), body.end());
    item.check = check.verdict;
    item.sums = check.sums;
    if (body.size() >= 2) {
        item.address = body[0];
        item.type = body[1] & 0x0F;
        item.sequence = body[1] >> 4;
    }
    if (body.size() >= codec::BODY_OVERHEAD) item.payload.assign(body.begin() + 2, body.end() - 2);
}

}  // namespace

capture_item describe_body(std::span<const std::uint8_t> body) {
    capture_item item;
    item.kind = capture_item::item_kind::frame;
    take_body(item, body, codec::check_body(body.data(), static_cast<std::int32_t>(body.size())));
    return item;
}

capture_item item_of(const wire::outcome &o, bool lost) {
    capture_item item;
    item.kind = o.kind;
    item.offset = static_cast<std::size_t>(o.begin);
    item.lost = lost;
    item.wire.assign(o.wire.begin(), o.wire.end());
    item.wire_length = static_cast<std::size_t>(o.length());
    item.at_end = o.at_end;
    if (o.kind == capture_item::item_kind::frame) {
        take_body(item, o.body, o.check);
        item.dropped_pairs = o.dropped_pairs;
        for (std::size_t i = 0; i < o.dropped_pairs && i < wire::outcome::NOTED_PAIRS; ++i) {
            item.dropped_at.push_back(static_cast<std::size_t>(o.dropped_at[i]));
        }
    }
    return item;
}

std::vector<capture_item> decode_capture(std::span<const std::uint8_t> bytes) {
    std::vector<capture_item> items;
    // The reader gives long stray runs in pieces; here the whole input is at
    // hand, so they are joined again.
    const auto add = [&items](const wire::outcome &o) {
        if (o.kind == capture_item::item_kind::stray && !items.empty() &&
            items.back().kind == capture_item::item_kind::stray &&
            items.back().offset + items.back().wire_length == o.begin) {
            capture_item &last = items.back();
            last.wire_length += static_cast<std::size_t>(o.length());
            last.wire.insert(last.wire.end(), o.wire.begin(), o.wire.end());
            return;
        }
        items.push_back(item_of(o));
    };
    wire::reader reader;
    wire::outcome o;
    while (reader.read(bytes, 0, o)) add(o);
    while (reader.finish(o)) add(o);
    return items;
}

std::string body_summary(const capture_item &info) {
    std::string out;
    if (!info.has_header()) {
        out = "body of " + plural(info.body.size(), "byte", "bytes") + ", too short for an address and a control byte";
    } else {
        out = "address " + std::to_string(info.address) + ", type " + type_name(info.type) + ", sequence " +
              std::to_string(info.sequence) + ", ";
        if (info.payload.empty()) {
            out += "no payload";
        } else {
            out += "payload " + plural(info.payload.size(), "byte", "bytes") + " " + format_hex(info.payload) + " |" +
                   printable_text(info.payload) + "|";
        }
    }
    // The verdict by its name, as every output of the tool gives it, with
    // what made it.
    const std::string name = info.check_name();
    switch (info.check) {
    case codec::body_verdict::ok:
        out += ", checksum ok";
        break;
    case codec::body_verdict::short_body:
        out += ", checksum FAILS: " + name + " (a body needs at least 4 bytes)";
        break;
    case codec::body_verdict::long_body:
        out += ", checksum FAILS: " + name + " (a receiver takes at most " + std::to_string(codec::MAX_RECEIVED_BODY) +
               " bytes)";
        break;
    case codec::body_verdict::bad_sum:
        out += ", checksum FAILS: " + name + " (byte sum mod 255 is " + std::to_string(info.sums.first) + ")";
        break;
    case codec::body_verdict::bad_second_sum:
        out += ", checksum FAILS: " + name + " (second sum mod 255 is " + std::to_string(info.sums.second) + ")";
        break;
    }
    return out;
}

std::vector<std::string> body_notes(const capture_item &info) {
    std::vector<std::string> notes;
    if (info.has_header() && info.body.size() < codec::BODY_OVERHEAD) {
        notes.push_back("the body has " + std::to_string(info.body.size()) +
                        " bytes, fewer than the 4 of address, control byte and check bytes");
    }
    if (info.body.size() < codec::BODY_OVERHEAD) return notes;
    // C0 and C1 as received and as the sender computes them from address,
    // control byte and payload, for a person looking for what went wrong.
    const std::size_t content = info.body.size() - 2;
    const auto expected = codec::check_bytes_of(codec::fletcher(info.body.data(), static_cast<std::int32_t>(content)));
    const auto note = [&notes](const char *name, std::uint8_t received, std::uint8_t expected) {
        if (received == expected) return;
        const std::uint8_t got[1] = {received};
        const std::uint8_t want[1] = {expected};
        notes.push_back(std::string(name) + " is " + format_hex(got) + " but the content gives " + format_hex(want));
    };
    note("C0", info.body[content], expected.c0);
    note("C1", info.body[content + 1], expected.c1);
    return notes;
}

void capture_counts::add(const capture_item &item) {
    switch (item.kind) {
    case capture_item::item_kind::frame:
        ++frames;
        if (item.check == codec::body_verdict::ok) ++passing;
        if (item.lost) ++lost_frames;
        if (item.dropped_pairs != 0) ++framing_errors;
        break;
    case capture_item::item_kind::stray:
        stray_bytes += item.wire_length;
        break;
    case capture_item::item_kind::unfinished:
    case capture_item::item_kind::overlong:
        ++framing_errors;
        ++broken;
        broken_bytes += item.wire_length;
        break;
    }
}

capture_counts &capture_counts::operator+=(const capture_counts &other) {
    frames += other.frames;
    passing += other.passing;
    lost_frames += other.lost_frames;
    framing_errors += other.framing_errors;
    stray_bytes += other.stray_bytes;
    broken += other.broken;
    broken_bytes += other.broken_bytes;
    return *this;
}

std::string capture_counts::summary() const {
    std::string out = plural(frames, "frame", "frames") + " (" + std::to_string(passing) + " pass the check, " +
                      std::to_string(frames - passing) + " fail";
    if (lost_frames != 0) out += ", " + std::to_string(lost_frames) + " lost on the line";
    out += "), " + plural(framing_errors, "framing error", "framing errors") + ", " +
           plural(stray_bytes, "stray byte", "stray bytes");
    return out;
}

std::string render_item(const capture_item &item, capture_counts &counts) {
    counts.add(item);
    std::string out = "at " + std::to_string(item.offset) + ": ";
    switch (item.kind) {
    case capture_item::item_kind::frame: {
        out += "packet of " + plural(item.wire_length, "byte", "bytes") + ": " + body_summary(item) + "\n";
        for (const std::string &note : body_notes(item)) out += "    note: " + note + "\n";
        for (std::size_t at : item.dropped_at) {
            const std::size_t in_wire = at - item.offset;
            const std::string pair =
                in_wire + 2 <= item.wire.size()
                    ? shown_bytes(std::span<const std::uint8_t>(item.wire).subspan(in_wire, 2)) + " "
                    : "";
            out += "    note: the pair " + pair + "at " + std::to_string(at) +
                   " is neither a doubled DLE nor a delimiter; a receiver drops both bytes\n";
        }
        if (item.dropped_pairs > item.dropped_at.size()) {
            out +=
                "    note: and " + std::to_string(item.dropped_pairs - item.dropped_at.size()) + " more such pairs\n";
        }
        break;
    }
    case capture_item::item_kind::stray:
        out +=
            plural(item.wire_length, "byte", "bytes") + " skipped outside any packet: " + shown_bytes(item.wire) + "\n";
        break;
    case capture_item::item_kind::unfinished:
        out += "unfinished packet of " + plural(item.wire_length, "byte", "bytes") +
               (item.at_end ? ", cut off by the end of the input: " : ", cut off by the next DLE STX: ") +
               shown_bytes(item.wire) + "\n";
        break;
    case capture_item::item_kind::overlong:
        out += "packet discarded after " + plural(item.wire_length, "byte", "bytes") + ": " + overlong_reason() +
               ", which a receiver drops\n";
        break;
    }
    return out;
}

std::string render_counts(const capture_counts &counts) {
    // What klov decode calls skipped: bytes outside complete packets.
    return plural(counts.frames, "packet", "packets") + " (" + std::to_string(counts.passing) + " pass the checksum, " +
           std::to_string(counts.frames - counts.passing) + " fail), " +
           plural(counts.stray_bytes + counts.broken_bytes, "byte", "bytes") + " skipped\n";
}

std::string render_capture(const std::vector<capture_item> &items) {
    std::string out;
    capture_counts counts;
    for (const capture_item &item : items) out += render_item(item, counts);
    return out + render_counts(counts);
}

}  // namespace klov::tool
