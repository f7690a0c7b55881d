#include "packet_dump.hpp"

#include "hex.hpp"

namespace klov::tool {

namespace {

// At most this many bytes of skipped or unfinished input are shown in hex.
constexpr std::size_t kShownBytes = 32;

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

body_info describe_body(std::span<const std::uint8_t> body) {
    body_info info;
    info.length = body.size();
    info.check = codec::check_body(body.data(), static_cast<std::int32_t>(body.size()));
    info.sum_ok = info.check.ok();
    if (body.size() >= 2) {
        info.has_header = true;
        info.address = body[0];
        info.type = body[1] & 0x0F;
        info.sequence = body[1] >> 4;
    }
    if (body.size() >= codec::BODY_OVERHEAD) {
        info.payload.assign(body.begin() + 2, body.end() - 2);
        info.c0_received = body[body.size() - 2];
        info.c1_received = body.back();
        const std::size_t content = body.size() - 2;
        const auto expected = codec::check_bytes_of(codec::fletcher(body.data(), static_cast<std::int32_t>(content)));
        info.c0_expected = expected.c0;
        info.c1_expected = expected.c1;
    }
    return info;
}

capture_item item_of(const wire::outcome &o) {
    capture_item item;
    item.kind = o.kind;
    item.offset = static_cast<std::size_t>(o.begin);
    item.length = static_cast<std::size_t>(o.length());
    item.wire.assign(o.wire.begin(), o.wire.end());
    item.wire_cut = o.wire_cut;
    item.at_end = o.at_end;
    if (o.kind == capture_item::item_kind::frame) {
        item.body.assign(o.body.begin(), o.body.end());
        item.dropped_pair_count = o.dropped_pairs;
        for (std::size_t i = 0; i < o.dropped_pairs && i < wire::outcome::NOTED_PAIRS; ++i) {
            item.dropped_pairs.push_back(static_cast<std::size_t>(o.dropped_at[i]));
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
            items.back().offset + items.back().length == o.begin) {
            capture_item &last = items.back();
            last.length += static_cast<std::size_t>(o.length());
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

std::string body_summary(const body_info &info) {
    std::string out;
    if (!info.has_header) {
        out = "body of " + plural(info.length, "byte", "bytes") + ", too short for an address and a control byte";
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
    switch (info.check.verdict) {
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
        out += ", checksum FAILS: " + name + " (byte sum mod 255 is " + std::to_string(info.check.sums.first) + ")";
        break;
    case codec::body_verdict::bad_second_sum:
        out += ", checksum FAILS: " + name + " (second sum mod 255 is " + std::to_string(info.check.sums.second) + ")";
        break;
    }
    return out;
}

std::vector<std::string> body_notes(const body_info &info) {
    std::vector<std::string> notes;
    if (info.has_header && info.length < codec::BODY_OVERHEAD) {
        notes.push_back("the body has " + std::to_string(info.length) +
                        " bytes, fewer than the 4 of address, control byte and check bytes");
    }
    const auto note = [&notes](const char *name, std::optional<std::uint8_t> received,
                               std::optional<std::uint8_t> expected) {
        if (!received || !expected || *received == *expected) return;
        const std::uint8_t got[1] = {*received};
        const std::uint8_t want[1] = {*expected};
        notes.push_back(std::string(name) + " is " + format_hex(got) + " but the content gives " + format_hex(want));
    };
    note("C0", info.c0_received, info.c0_expected);
    note("C1", info.c1_received, info.c1_expected);
    return notes;
}

std::string render_item(const capture_item &item, capture_counts &counts) {
    std::string out = "at " + std::to_string(item.offset) + ": ";
    switch (item.kind) {
    case capture_item::item_kind::frame: {
        const body_info info = describe_body(item.body);
        ++counts.packets;
        if (info.sum_ok) ++counts.passing;
        out += "packet of " + plural(item.length, "byte", "bytes") + ": " + body_summary(info) + "\n";
        for (const std::string &note : body_notes(info)) out += "    note: " + note + "\n";
        for (std::size_t at : item.dropped_pairs) {
            const std::size_t in_wire = at - item.offset;
            const std::string pair =
                in_wire + 2 <= item.wire.size()
                    ? shown_bytes(std::span<const std::uint8_t>(item.wire).subspan(in_wire, 2)) + " "
                    : "";
            out += "    note: the pair " + pair + "at " + std::to_string(at) +
                   " is neither a doubled DLE nor a delimiter; a receiver drops both bytes\n";
        }
        if (item.dropped_pair_count > item.dropped_pairs.size()) {
            out += "    note: and " + std::to_string(item.dropped_pair_count - item.dropped_pairs.size()) +
                   " more such pairs\n";
        }
        break;
    }
    case capture_item::item_kind::stray:
        counts.skipped += item.length;
        out += plural(item.length, "byte", "bytes") + " skipped outside any packet: " + shown_bytes(item.wire) + "\n";
        break;
    case capture_item::item_kind::unfinished:
        counts.skipped += item.length;
        ++counts.broken;
        out += "unfinished packet of " + plural(item.length, "byte", "bytes") +
               (item.at_end ? ", cut off by the end of the input: " : ", cut off by the next DLE STX: ") +
               shown_bytes(item.wire) + "\n";
        break;
    case capture_item::item_kind::overlong:
        counts.skipped += item.length;
        ++counts.broken;
        out += "packet discarded after " + plural(item.length, "byte", "bytes") + ": " + overlong_reason() +
               ", which a receiver drops\n";
        break;
    }
    return out;
}

std::string render_counts(const capture_counts &counts) {
    return plural(counts.packets, "packet", "packets") + " (" + std::to_string(counts.passing) +
           " pass the checksum, " + std::to_string(counts.packets - counts.passing) + " fail), " +
           plural(counts.skipped, "byte", "bytes") + " skipped\n";
}

std::string render_capture(const std::vector<capture_item> &items) {
    std::string out;
    capture_counts counts;
    for (const capture_item &item : items) out += render_item(item, counts);
    return out + render_counts(counts);
}

}  // namespace klov::tool
