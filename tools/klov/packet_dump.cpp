#include "packet_dump.hpp"

#include "hex.hpp"

namespace klov::tool {

namespace {

// The sender's second check byte: the Fletcher second sum modulo 255 over
// address byte, control byte and payload, written as 255 in place of 0.
std::uint8_t expected_c1(std::span<const std::uint8_t> content) {
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    for (std::uint8_t b : content) {
        s1 += b;
        if (s1 >= 255) s1 -= 255;
        s2 += s1;
    }
    const std::uint32_t c1 = s2 % 255;
    return static_cast<std::uint8_t>(c1 == 0 ? 255 : c1);
}

// At most this many bytes of skipped or unfinished input are shown in hex.
constexpr std::size_t kShownBytes = 32;

std::string shown_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= kShownBytes) return format_hex(bytes);
    return format_hex(bytes.first(kShownBytes)) + " ...";
}

std::string plural(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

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

BodyInfo describe_body(std::span<const std::uint8_t> body) {
    BodyInfo info;
    info.length = body.size();
    // A receiver takes a body of at least 4 bytes whose byte sum and whose
    // second sum (the sum of the running byte sums) are both multiples of 255.
    std::uint32_t sum = 0;
    std::uint32_t second = 0;
    for (std::uint8_t b : body) {
        sum = (sum + b) % 255;
        second = (second + sum) % 255;
    }
    info.sum_remainder = sum;
    info.second_sum_remainder = second;
    info.long_enough = body.size() >= wire::kBodyOverhead;
    info.sum_ok = sum == 0 && second == 0 && info.long_enough;
    if (body.size() >= 2) {
        info.has_header = true;
        info.address = body[0];
        info.type = body[1] & 0x0F;
        info.sequence = body[1] >> 4;
    }
    if (body.size() >= wire::kBodyOverhead) {
        info.payload.assign(body.begin() + 2, body.end() - 2);
        info.c1_received = body.back();
        info.c1_expected = expected_c1(body.first(body.size() - 2));
    }
    return info;
}

std::vector<CaptureItem> decode_capture(std::span<const std::uint8_t> bytes) {
    std::vector<CaptureItem> items;
    // The first byte of the run of skipped bytes in progress, if skipping.
    bool skipping = false;
    std::size_t skip_start = 0;
    bool escape = false;
    std::size_t escape_offset = 0;
    bool in_packet = false;
    CaptureItem packet;

    auto skip_from = [&](std::size_t offset) {
        if (!skipping) {
            skipping = true;
            skip_start = offset;
        }
    };
    auto flush_skip = [&](std::size_t end) {
        if (skipping && end > skip_start) {
            CaptureItem item;
            item.kind = CaptureItem::Kind::skipped;
            item.offset = skip_start;
            item.length = end - skip_start;
            items.push_back(std::move(item));
        }
        skipping = false;
    };
    auto end_packet = [&](CaptureItem::Kind kind, std::size_t end) {
        packet.kind = kind;
        packet.length = end - packet.offset;
        if (kind != CaptureItem::Kind::packet) {
            packet.body.clear();
            packet.dropped_pairs.clear();
        }
        items.push_back(std::move(packet));
        packet = CaptureItem{};
        in_packet = false;
    };
    auto store = [&](std::uint8_t b, std::size_t end) {
        packet.body.push_back(b);
        if (packet.body.size() >= wire::kDiscardedBodyLength) end_packet(CaptureItem::Kind::discarded, end);
    };

    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = bytes[i];
        if (!escape) {
            if (b == wire::DLE) {
                escape = true;
                escape_offset = i;
                if (!in_packet) skip_from(i);
            } else if (in_packet) {
                store(b, i + 1);
            } else {
                skip_from(i);
            }
            continue;
        }
        escape = false;
        if (b == wire::STX) {
            if (in_packet) end_packet(CaptureItem::Kind::unfinished, escape_offset);
            flush_skip(escape_offset);
            in_packet = true;
            packet.offset = escape_offset;
        } else if (!in_packet) {
            // A DLE pair outside a packet, DLE ETX included, is skipped with
            // the bytes around it.
        } else if (b == wire::ETX) {
            end_packet(CaptureItem::Kind::packet, i + 1);
        } else if (b == wire::DLE) {
            store(wire::DLE, i + 1);
        } else {
            packet.dropped_pairs.push_back(escape_offset);
        }
    }
    if (in_packet) end_packet(CaptureItem::Kind::unfinished, bytes.size());
    flush_skip(bytes.size());
    return items;
}

std::string body_summary(const BodyInfo &info) {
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
    if (info.sum_ok) {
        out += ", checksum ok";
    } else if (!info.long_enough) {
        out += ", checksum FAILS (a body needs at least 4 bytes)";
    } else if (info.sum_remainder != 0) {
        out += ", checksum FAILS (byte sum mod 255 is " + std::to_string(info.sum_remainder) + ")";
    } else if (info.second_sum_remainder != 0) {
        out += ", checksum FAILS (second sum mod 255 is " + std::to_string(info.second_sum_remainder) + ")";
    }
    return out;
}

std::vector<std::string> body_notes(const BodyInfo &info) {
    std::vector<std::string> notes;
    if (info.has_header && info.length < wire::kBodyOverhead) {
        notes.push_back("the body has " + std::to_string(info.length) +
                        " bytes, fewer than the 4 of address, control byte and check bytes");
    }
    if (info.c1_received && info.c1_expected && *info.c1_received != *info.c1_expected) {
        const std::uint8_t got[1] = {*info.c1_received};
        const std::uint8_t want[1] = {*info.c1_expected};
        notes.push_back("C1 is " + format_hex(got) + " but the content gives " + format_hex(want));
    }
    return notes;
}

std::string render_item(std::span<const std::uint8_t> bytes, const CaptureItem &item, std::size_t base, bool at_end,
                        CaptureCounts &counts) {
    const auto covered = bytes.subspan(item.offset, item.length);
    std::string out = "at " + std::to_string(base + item.offset) + ": ";
    switch (item.kind) {
    case CaptureItem::Kind::packet: {
        const BodyInfo info = describe_body(item.body);
        ++counts.packets;
        if (info.sum_ok) ++counts.passing;
        out += "packet of " + plural(item.length, "byte", "bytes") + ": " + body_summary(info) + "\n";
        for (const std::string &note : body_notes(info)) out += "    note: " + note + "\n";
        for (std::size_t at : item.dropped_pairs) {
            out += "    note: the pair " + shown_bytes(bytes.subspan(at, 2)) + " at " + std::to_string(base + at) +
                   " is neither a doubled DLE nor a delimiter; a receiver drops both bytes\n";
        }
        break;
    }
    case CaptureItem::Kind::skipped:
        counts.skipped += item.length;
        out += plural(item.length, "byte", "bytes") + " skipped outside any packet: " + shown_bytes(covered) + "\n";
        break;
    case CaptureItem::Kind::unfinished:
        counts.skipped += item.length;
        ++counts.broken;
        out += "unfinished packet of " + plural(item.length, "byte", "bytes") +
               (at_end ? ", cut off by the end of the input: " : ", cut off by the next DLE STX: ") +
               shown_bytes(covered) + "\n";
        break;
    case CaptureItem::Kind::discarded:
        counts.skipped += item.length;
        ++counts.broken;
        out += "packet discarded after " + plural(item.length, "byte", "bytes") +
               ": its body grew past 257 bytes, which a receiver drops\n";
        break;
    }
    return out;
}

std::string render_counts(const CaptureCounts &counts) {
    return plural(counts.packets, "packet", "packets") + " (" + std::to_string(counts.passing) +
           " pass the checksum, " + std::to_string(counts.packets - counts.passing) + " fail), " +
           plural(counts.skipped, "byte", "bytes") + " skipped\n";
}

std::string render_capture(std::span<const std::uint8_t> bytes, const std::vector<CaptureItem> &items) {
    std::string out;
    CaptureCounts counts;
    for (const CaptureItem &item : items) {
        out += render_item(bytes, item, 0, item.offset + item.length == bytes.size(), counts);
    }
    return out + render_counts(counts);
}

}  // namespace klov::tool
