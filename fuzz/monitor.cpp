// The traffic decoder of the watch and its captures, on any bytes. The
// input is cut into runs from two sides, delivered or lost; every byte of a
// side's runs lies in exactly one event's wire bytes, in order, whatever the
// cuts. Read as text, the input is a capture: one that parses writes back to
// a capture that parses to the same runs. Read as a pcap or pcapng file
// (as it is, and behind a valid file header), it gives the same records and
// the same fault whether it comes whole or a byte at a time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture.hpp"
#include "format.hpp"
#include "fuzz_common.hpp"
#include "pcap.hpp"
#include "traffic.hpp"

namespace {

using klov::monitor::event;
using klov::monitor::event_kind;

void check_event(const event &e) {
    if (e.kind != event_kind::frame) {
        KLOV_FUZZ_CHECK(!e.wire.empty());
        return;
    }
    KLOV_FUZZ_CHECK(e.body.size() <= static_cast<std::size_t>(klov::codec::MAX_RECEIVED_BODY));
    KLOV_FUZZ_CHECK((e.address < 0) == (e.body.size() < 2));
    KLOV_FUZZ_CHECK(e.payload.size() == (e.body.size() >= 4 ? e.body.size() - 4 : 0));
    KLOV_FUZZ_CHECK(e.check ==
                    klov::codec::check_body(e.body.data(), static_cast<std::int32_t>(e.body.size())).verdict);
    const bool marked = e.marks.repeat || e.marks.retransmission || e.marks.stored_answer || e.marks.unmatched;
    KLOV_FUZZ_CHECK(!marked || e.check == klov::monitor::check_result::ok);
    KLOV_FUZZ_CHECK(!e.marks.repeat || e.type == TYPE_DATA);
    (void)klov::monitor::text_line(e, klov::monitor::line_side_names(), true);
    (void)klov::monitor::json_object(e, klov::monitor::line_side_names()).dump();
}

void decode_runs(const std::uint8_t *data, std::size_t size) {
    klov::fuzz::Input in(data, size);
    klov::monitor::traffic_decoder decoder;
    // Indexed by side * 2 + lost.
    std::vector<std::uint8_t> given[4];
    std::vector<std::uint8_t> seen[4];
    const auto take = [&](const std::vector<event> &events) {
        for (const event &e : events) {
            check_event(e);
            std::vector<std::uint8_t> &s = seen[e.source * 2 + (e.lost ? 1 : 0)];
            // A packet padded out with dropped pairs keeps only its first
            // bytes; the rest of its length is taken from what was given.
            KLOV_FUZZ_CHECK(e.wire.size() <= e.wire_length);
            const std::vector<std::uint8_t> &g = given[e.source * 2 + (e.lost ? 1 : 0)];
            KLOV_FUZZ_CHECK(s.size() + e.wire_length <= g.size());
            s.insert(s.end(), e.wire.begin(), e.wire.end());
            s.insert(s.end(), g.begin() + static_cast<std::ptrdiff_t>(s.size()),
                     g.begin() + static_cast<std::ptrdiff_t>(s.size() - e.wire.size() + e.wire_length));
        }
    };
    std::int64_t now = 0;
    while (!in.empty()) {
        const std::uint8_t control = in.byte();
        const std::size_t side = control & 1;
        const bool lost = (control & 2) != 0;
        std::vector<std::uint8_t> run(static_cast<std::size_t>(in.byte() % 64));
        for (std::uint8_t &b : run) b = in.byte();
        given[side * 2 + (lost ? 1 : 0)].insert(given[side * 2 + (lost ? 1 : 0)].end(), run.begin(), run.end());
        take(decoder.feed(now += control, side, run, lost));
    }
    take(decoder.finish());
    for (int i = 0; i < 4; ++i) KLOV_FUZZ_CHECK(seen[i] == given[i]);
}

void read_capture(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const klov::monitor::capture_parse parse = klov::monitor::parse_capture(text);
    for (const event &e : klov::monitor::replay(parse.result)) check_event(e);
    if (parse.error) return;

    char *buffer = nullptr;
    std::size_t length = 0;
    std::FILE *out = open_memstream(&buffer, &length);
    KLOV_FUZZ_CHECK(out != nullptr);
    {
        klov::monitor::capture_writer writer(out, parse.result.names);
        for (const klov::monitor::captured_run &r : parse.result.runs) writer.run(r);
        if (parse.result.end_us) writer.end(*parse.result.end_us);
        KLOV_FUZZ_CHECK(writer.good());
    }
    std::fclose(out);
    const klov::monitor::capture_parse again = klov::monitor::parse_capture(std::string_view(buffer, length));
    std::free(buffer);
    KLOV_FUZZ_CHECK(!again.error);
    KLOV_FUZZ_CHECK(again.result.names == parse.result.names);
    KLOV_FUZZ_CHECK(again.result.end_us == parse.result.end_us);
    KLOV_FUZZ_CHECK(again.result.runs.size() == parse.result.runs.size());
    for (std::size_t i = 0; i < again.result.runs.size(); ++i) {
        const klov::monitor::captured_run &a = again.result.runs[i];
        const klov::monitor::captured_run &b = parse.result.runs[i];
        KLOV_FUZZ_CHECK(a.time_us == b.time_us && a.source == b.source && a.lost == b.lost && a.bytes == b.bytes);
    }
}

struct pcap_reading {
    std::vector<klov::monitor::pcap::record> records;
    bool whole = false;
    std::optional<std::string> error;
};

pcap_reading read_pcap_in_pieces(const std::vector<std::uint8_t> &file, std::size_t piece) {
    klov::monitor::pcap::reader reader;
    pcap_reading out;
    for (std::size_t at = 0; at < file.size(); at += piece) {
        const std::size_t n = std::min(piece, file.size() - at);
        for (auto &r : reader.feed(std::span(file).subspan(at, n))) {
            KLOV_FUZZ_CHECK(r.bytes.size() <= klov::monitor::pcap::RUN_BYTES_MAX);
            out.records.push_back(std::move(r));
        }
    }
    out.whole = reader.finish();
    out.error = reader.error();
    KLOV_FUZZ_CHECK(out.whole != out.error.has_value());
    KLOV_FUZZ_CHECK(reader.records() == out.records.size());
    return out;
}

void read_pcap(const std::uint8_t *data, std::size_t size) {
    // A pcap file header (link type 147), and a pcapng section header with
    // one interface of link type 147 in nanoseconds.
    static const std::vector<std::uint8_t> pcap_header{0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0,   0, 0, 0,
                                                       0,    0,    0,    0,    0, 0, 4, 0, 147, 0, 0, 0};
    static const std::vector<std::uint8_t> pcapng_header{
        0x0A, 0x0D, 0x0D, 0x0A, 28, 0, 0, 0, 0x4D, 0x3C, 0x2B, 0x1A, 1,  0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 28, 0, 0, 0, 1,    0,    0,    0,    32, 0, 0, 0, 147,  0,    0,    0,
        0,    0,    4,    0,    9,  0, 1, 0, 9,    0,    0,    0,    0,  0, 0, 0, 32,   0,    0,    0};
    for (const std::vector<std::uint8_t> *header :
         {static_cast<const std::vector<std::uint8_t> *>(nullptr), &pcap_header, &pcapng_header}) {
        std::vector<std::uint8_t> file = header ? *header : std::vector<std::uint8_t>{};
        file.insert(file.end(), data, data + size);
        if (header) {
            const pcap_reading alone = read_pcap_in_pieces(*header, header->size());
            KLOV_FUZZ_CHECK(alone.whole && alone.records.empty());
        }
        const pcap_reading whole = read_pcap_in_pieces(file, file.size() + 1);
        const pcap_reading bytewise = read_pcap_in_pieces(file, 1);
        KLOV_FUZZ_CHECK(whole.whole == bytewise.whole && whole.error == bytewise.error);
        KLOV_FUZZ_CHECK(whole.records.size() == bytewise.records.size());
        for (std::size_t i = 0; i < whole.records.size(); ++i) {
            const auto &a = whole.records[i];
            const auto &b = bytewise.records[i];
            KLOV_FUZZ_CHECK(a.time_us == b.time_us && a.direction == b.direction && a.lost == b.lost &&
                            a.bytes == b.bytes);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    decode_runs(data, size);
    read_capture(data, size);
    read_pcap(data, size);
    return 0;
}
