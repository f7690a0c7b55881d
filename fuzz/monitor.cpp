// The traffic decoder of the watch and its captures, on any bytes. The
// input is cut into runs from two sides, delivered or lost; every byte of a
// side's runs lies in exactly one event's wire bytes, in order, whatever the
// cuts. Read as text, the input is a capture: one that parses writes back to
// a capture that parses to the same runs.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "capture.hpp"
#include "format.hpp"
#include "fuzz_common.hpp"
#include "traffic.hpp"

namespace {

using klov::monitor::event;
using klov::monitor::event_kind;

void check_event(const event &e) {
    if (e.kind != event_kind::frame) {
        KLOV_FUZZ_CHECK(!e.wire.empty());
        return;
    }
    KLOV_FUZZ_CHECK(e.body.size() < klov::monitor::DISCARDED_BODY_LENGTH);
    KLOV_FUZZ_CHECK((e.address < 0) == (e.body.size() < 2));
    KLOV_FUZZ_CHECK(e.payload.size() == (e.body.size() >= 4 ? e.body.size() - 4 : 0));
    KLOV_FUZZ_CHECK(e.check == klov::monitor::check_body(e.body));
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
            s.insert(s.end(), e.wire.begin(), e.wire.end());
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    decode_runs(data, size);
    read_capture(data, size);
    return 0;
}
