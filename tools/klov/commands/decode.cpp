// klov decode: every packet found in a capture, and the bytes skipped.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture.hpp"
#include "commands.hpp"
#include "core/errors.hpp"
#include "core/input.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/signals.hpp"
#include "format.hpp"
#include "hex.hpp"
#include "packet_dump.hpp"
#include "pcap.hpp"
#include "stray_runs.hpp"

#include <span>
#include <string_view>

namespace klov::tool {

namespace {

struct decode_options {
    std::string file = "-";
    bool binary = false;
    std::string capture;
    bool json = false;
    bool wire = false;
    // --capture of a pcap capture: the records' own wall-clock times.
    bool wall_time = false;
};

// A note of the command that wrote a pcap capture (a device lost, or open
// again), as a line among the frames: its time, its direction, "note" and
// its text.
void say_note(const decode_options &options, const monitor::pcap::record &r, const std::string &direction,
              std::optional<std::int64_t> time_us, const monitor::time_style &style) {
    const std::string text(r.bytes.begin(), r.bytes.end());
    if (options.json) {
        nlohmann::json object{{"kind", "note"}, {"direction", direction}, {"text", text}};
        if (time_us) {
            object["time_us"] = *time_us;
            if (style.wall) object["time"] = monitor::iso_time(style.start_epoch_us + *time_us);
        }
        say_json(object);
        return;
    }
    say((time_us ? monitor::time_text(*time_us, style) + "  " : std::string()) + direction + "  note  " + text);
}

// Why the start of an input that is no pcap or pcapng capture is no text
// either, or empty: a gzip-compressed file (gzip_start), or binary bytes (a
// control character other than white space: binary_start), such as a
// capture whose magic number is damaged or a run of NUL bytes. Said at
// once, rather than as bad hex or an overlong line somewhere later.
std::string gzip_start(const std::string &file, std::span<const std::uint8_t> head, bool hex_text) {
    if (head.size() < 2 || head[0] != 0x1F || head[1] != 0x8B) return {};
    return input_name(file) + ": a gzip-compressed file (it starts with 1F 8B): decompress it first, as in zcat " +
           (file == "-" ? std::string("FILE") : file) + " | klov decode" + (hex_text ? "" : " --capture -");
}

std::string binary_start(const std::string &file, std::span<const std::uint8_t> head) {
    if (std::string gzip = gzip_start(file, head, true); !gzip.empty()) return gzip;
    const std::span<const std::uint8_t> start = head.first(std::min(head.size(), monitor::pcap::MAGIC_BYTES));
    const bool binary = std::any_of(start.begin(), start.end(), [](std::uint8_t b) {
        return (b < 0x20 && b != '\t' && b != '\n' && b != '\v' && b != '\f' && b != '\r' && b != 0x1B) || b == 0x7F;
    });
    if (!binary) return {};
    return input_name(file) + ": binary bytes (" + format_hex(start.first(std::min<std::size_t>(start.size(), 4))) +
           " ...) with no pcap or pcapng magic number at the start: for raw bytes use --binary";
}

// A pcap or pcapng capture that --pcap wrote, replayed as the watch printed
// it: the same decoder, so the same lines, marks included, with the times
// counted from the first record. Read record by record as it arrives; each
// direction of the records is a side, in the order they first appear. head
// holds the bytes read before.
// A capture that fails before its first record (another link type, a
// damaged header) is bad input: exit 2 with nothing printed. A capture
// cut short in its first record stays a capture read in part.
void refuse_unread(const std::string &file, const monitor::pcap::reader &reader) {
    if (reader.records() > 0 || stop_requested()) return;
    if (reader.error() || !reader.header_read()) {
        const std::string reason = reader.error().value_or("not a capture: too short for a pcap or pcapng header");
        throw usage_error(input_name(file) + ": " + reason);
    }
}

int run_pcap_replay(const decode_options &options, input_reader &input, std::span<const std::uint8_t> head) {
    install_stop_handlers();
    monitor::pcap::reader reader;
    monitor::traffic_decoder decoder(monitor::traffic_decoder::MAX_SOURCES);
    // Stray runs joined as the watch joined them.
    monitor::stray_joiner strays(!options.json);
    std::int64_t last_us = 0;
    std::vector<std::uint8_t> codes;
    monitor::side_names names;
    std::optional<std::int64_t> start;
    monitor::totals totals;
    bool too_many = false;
    // A master's own capture (--pcap of klov master: its packets go out as
    // tx) cannot tell whether the slave got a packet before its copy: the
    // line may have lost it. So, as the master's trace does, it leaves out
    // the repeat and stored answer marks; retransmission and unmatched
    // stay. A slave's capture (the master's packets come in as rx) shows
    // what the slave received, so its repeats are seen, not guessed.
    bool master_port = false;
    // With --time wall the lines show the records' own times: time 0 is
    // the first record's.
    monitor::time_style style;
    const auto show = [&](std::vector<monitor::event> &events) {
        for (monitor::event &e : events) {
            const bool master_packet =
                e.kind == monitor::event_kind::frame && e.address >= 0 && (e.type == TYPE_INIT || e.type == TYPE_DATA);
            if (master_packet && !master_port) {
                master_port = codes[e.source] == static_cast<std::uint8_t>(monitor::pcap::direction::sent);
            }
            if (master_port) {
                e.marks.repeat = false;
                e.marks.stored_answer = false;
            }
            totals.add(e);
            if (options.json) {
                say_json(monitor::json_object(e, names, style));
            } else {
                say(monitor::text_line(e, names, options.wire, style));
            }
        }
    };
    const auto take = [&](std::span<const std::uint8_t> bytes) {
        for (const monitor::pcap::record &r : reader.feed(bytes)) {
            if (!start) {
                start = r.time_us;
                style = {options.wall_time, r.time_us};
            }
            if (r.note) {
                // The port was closed and opened again: what its receiver
                // held is gone, so open packets end there.
                last_us = r.time_us - *start;
                std::vector<monitor::event> events;
                for (std::size_t source = 0; source < codes.size(); ++source) {
                    strays.add(last_us, decoder.discard(source), events);
                }
                show(events);
                say_note(options, r, monitor::pcap::direction_name(r.direction), last_us, style);
                continue;
            }
            std::size_t source = 0;
            while (source < codes.size() && codes[source] != r.direction) ++source;
            if (source == codes.size()) {
                if (codes.size() == monitor::traffic_decoder::MAX_SOURCES) {
                    too_many = true;
                    continue;
                }
                codes.push_back(r.direction);
                names.push_back(monitor::pcap::direction_name(r.direction));
            }
            last_us = r.time_us - *start;
            std::vector<monitor::event> events;
            strays.add(last_us, decoder.feed(last_us, source, r.bytes, r.lost), events);
            show(events);
        }
    };
    take(head);
    std::vector<std::uint8_t> chunk;
    while (!reader.error() && input.next(chunk)) take(chunk);
    refuse_unread(options.capture, reader);
    std::vector<monitor::event> rest;
    strays.add(last_us, decoder.finish(), rest);
    strays.finish(rest);
    show(rest);
    const bool whole = stop_requested() ? !reader.error() : reader.finish();
    if (!whole) {
        complain(input_name(options.capture) + ": read " + std::to_string(reader.records()) +
                 (reader.records() == 1 ? " record, then: " : " records, then: ") + *reader.error());
    }
    if (too_many) complain(input_name(options.capture) + ": records of more than 64 directions were left out");
    if (!options.json) say(totals.summary());
    return exit_code_after_stop(totals.clean() && whole && !too_many ? EXIT_OK : EXIT_FAILED);
}

// The longest line of text input that is read; a longer one is reported
// and skipped, never held. Hex dumps and captures have lines of a few dozen
// characters; a whole capture written as one line of hex may be this long.
constexpr std::size_t LINE_BYTES_MAX = 1 << 20;

std::string overlong_line(const std::string &file, std::size_t number) {
    return input_name(file) + ": line " + std::to_string(number) + " is longer than " + std::to_string(LINE_BYTES_MAX) +
           " bytes; skipped";
}

// A capture that a watch wrote (klov monitor, klov bridge): the same lines
// as the watch printed, and its closing count, each as its line is read.
// Exit 1 when a frame failed its check, a framing error was seen, a line was
// skipped or the capture was cut short. A pcap capture is told by its magic
// number and replayed as it arrives.
int run_capture_decode(const decode_options &options) {
    install_stop_handlers();
    input_reader input(options.capture);
    std::vector<std::uint8_t> head;
    std::vector<std::uint8_t> chunk;
    while (head.size() < monitor::pcap::MAGIC_BYTES && input.next(chunk)) {
        head.insert(head.end(), chunk.begin(), chunk.end());
    }
    if (monitor::pcap::is_capture_file(head)) return run_pcap_replay(options, input, head);
    if (options.wall_time) {
        throw usage_error("--time wall: " + input_name(options.capture) +
                          " is a text capture, whose times count from the start of its watch; the watch's --pcap "
                          "capture holds wall-clock times");
    }
    // Any other bytes are read as the text of a capture, which fails at its
    // first line; a gzip-compressed one is named as such.
    if (const std::string problem = gzip_start(options.capture, head, false); !problem.empty()) {
        throw usage_error(problem);
    }
    monitor::capture_reader reader;
    // Sized for every side a capture may name, so that sides may be named
    // after the first run.
    monitor::traffic_decoder decoder(monitor::traffic_decoder::MAX_SOURCES);
    // Stray runs joined as the watch joined them in its text lines.
    monitor::stray_joiner strays(!options.json);
    std::int64_t last_us = 0;
    monitor::totals totals;
    bool runs_seen = false;
    bool whole = true;
    std::optional<monitor::capture_error> error;
    const auto show = [&](const std::vector<monitor::event> &events) {
        for (const monitor::event &e : events) {
            totals.add(e);
            if (options.json) {
                say_json(monitor::json_object(e, reader.names()));
            } else {
                say(monitor::text_line(e, reader.names(), options.wire));
            }
        }
    };
    // After a stop request the rest of a piece of input is passed over.
    const auto take_line = [&](std::string_view text, std::size_t) {
        if (error || stop_requested()) return;
        monitor::capture_reader::step step = reader.line(text);
        if (step.error) {
            error = std::move(step.error);
        } else if (step.run) {
            runs_seen = true;
            last_us = step.run->time_us;
            std::vector<monitor::event> events;
            strays.add(last_us, decoder.feed(last_us, step.run->source, step.run->bytes, step.run->lost), events);
            show(events);
        }
    };
    const auto skip_line = [&](std::size_t number) {
        if (error) return;
        if (!reader.started()) {
            // No capture begins with such a line.
            error = monitor::capture_error{number, "not a capture: it does not start with \"klov capture 1\""};
            return;
        }
        // The runs of the line are lost: what each side was collecting is
        // cut there, rather than joined to the bytes after the gap.
        complain(overlong_line(options.capture, number));
        whole = false;
        std::vector<monitor::event> events;
        for (std::size_t side = 0; side < reader.names().size(); ++side)
            strays.add(last_us, decoder.discard(side), events);
        show(events);
    };
    line_splitter lines(LINE_BYTES_MAX);
    lines.feed(head, take_line, skip_line);
    while (!error && input.next(chunk)) lines.feed(chunk, take_line, skip_line);
    if (!stop_requested()) lines.finish(take_line);
    if (!error && !stop_requested()) error = reader.finish();
    if (error && !runs_seen) throw usage_error(input_name(options.capture) + ": " + error->describe());
    std::vector<monitor::event> rest;
    strays.add(reader.end_us().value_or(last_us), decoder.finish(), rest);
    strays.finish(rest);
    show(rest);
    if (error) {
        complain(input_name(options.capture) + ": read only up to " + error->describe());
        whole = false;
    } else if (!reader.end_us() && !stop_requested()) {
        complain(input_name(options.capture) + ": the capture was cut short (it has no end line)");
        whole = false;
    }
    if (!options.json) say(totals.summary());
    return exit_code_after_stop(totals.clean() && whole ? EXIT_OK : EXIT_FAILED);
}

// Finds packets in bytes as they come, with the wire reader: each item is
// printed as soon as it is complete; a packet still arriving waits for its
// last byte, and bytes outside packets are printed when a packet starts or
// once the reader holds as many as it keeps (wire::reader::WIRE_CAPACITY),
// so that a stream without packets never fills the memory. A direction ('>'
// or '<' of a socat dump, the direction of a pcap record such as "a->b")
// heads every line, and offsets count the bytes of that direction alone.
class capture_stream {
public:
    // lost: the bytes a line dropped (pcap records so marked), framed apart
    // from those delivered.
    capture_stream(bool json, std::string direction, bool lost = false)
        : json_(json), direction_(std::move(direction)), lost_(lost) {}

    // After a stop request the rest of the bytes are passed over.
    void feed(std::span<const std::uint8_t> bytes) {
        wire::outcome o;
        while (!stop_requested() && reader_.read(bytes, 0, o)) show(item_of(o, lost_));
    }

    // Whether a line (or object) was printed for this stream.
    bool printed() const { return printed_; }

    // Prints what is left; what the stream held.
    capture_counts finish() {
        cut();
        return counts_;
    }

    // The input has a gap here: what is held is printed as if the input
    // ended, and the bytes after the gap are framed afresh.
    void cut() {
        wire::outcome o;
        while (reader_.finish(o)) show(item_of(o, lost_));
    }

private:
    void show(const capture_item &item) {
        printed_ = true;
        const std::string text = render_item(item, counts_);
        if (!json_) {
            print(direction_.empty() ? text : direction_ + (lost_ ? " lost " : " ") + text);
            return;
        }
        nlohmann::json object;
        if (item.kind == capture_item::item_kind::frame) object = frame_to_json(frame_fields_of(item));
        object["kind"] = wire::kind_name(item.kind);
        if (item.kind == capture_item::item_kind::unfinished) object["cut_by"] = item.at_end ? "end" : "next packet";
        if (!direction_.empty()) object["direction"] = direction_;
        if (lost_) object["lost"] = true;
        object["offset"] = item.offset;
        object["wire"] = format_hex(item.wire) + (item.wire_cut() ? " ..." : "");
        say_json(object);
    }

    bool json_;
    std::string direction_;
    bool lost_;
    bool printed_ = false;
    wire::reader reader_;
    capture_counts counts_;
};

// The closing line (or object) over all streams; whether every packet was
// whole and passed its check.
bool finish_streams(std::span<capture_stream> streams, bool json) {
    capture_counts all;
    for (capture_stream &stream : streams) all += stream.finish();
    if (json) {
        say_json({{"kind", "summary"},
                  {"packets", all.frames},
                  {"passing", all.passing},
                  {"failing", all.frames - all.passing},
                  {"broken", all.broken},
                  {"skipped", all.stray_bytes + all.broken_bytes}});
    } else {
        print(render_counts(all));
    }
    return all.frames == all.passing && all.broken == 0;
}

// A pcap or pcapng capture (klov monitor --pcap and the like), read record
// by record as it arrives: each direction framed on its own, as the two
// directions of a socat dump are, and the runs a line dropped apart from
// the delivered ones. head holds the bytes read before.
int run_pcap_decode(const decode_options &options, input_reader &input, std::span<const std::uint8_t> head) {
    monitor::pcap::reader reader;
    // In the order the directions first appear.
    std::vector<capture_stream> streams;
    std::vector<std::pair<std::uint8_t, bool>> keys;
    const auto take = [&](std::span<const std::uint8_t> bytes) {
        for (const monitor::pcap::record &r : reader.feed(bytes)) {
            if (r.note) {
                for (capture_stream &stream : streams) stream.cut();
                say_note(options, r, monitor::pcap::direction_name(r.direction), std::nullopt, {});
                continue;
            }
            const std::pair<std::uint8_t, bool> key{r.direction, r.lost};
            std::size_t i = 0;
            while (i < keys.size() && keys[i] != key) ++i;
            if (i == keys.size()) {
                keys.push_back(key);
                streams.emplace_back(options.json, monitor::pcap::direction_name(r.direction), r.lost);
            }
            streams[i].feed(r.bytes);
        }
    };
    take(head);
    std::vector<std::uint8_t> chunk;
    while (!reader.error() && input.next(chunk)) take(chunk);
    refuse_unread(options.file, reader);
    const bool whole = stop_requested() ? !reader.error() : reader.finish();
    const bool clean = finish_streams(streams, options.json);
    if (!whole) {
        complain(input_name(options.file) + ": read " + std::to_string(reader.records()) +
                 (reader.records() == 1 ? " record, then: " : " records, then: ") + *reader.error());
    }
    return exit_code_after_stop(clean && whole ? EXIT_OK : EXIT_FAILED);
}

// Reads the input as it arrives and hands its bytes to the stream: raw
// bytes with --binary, a pcap or pcapng capture by its magic number,
// otherwise whole lines of hex or of a dump.
int run_decode(const decode_options &options) {
    if (!options.capture.empty()) return run_capture_decode(options);
    install_stop_handlers();
    input_reader input(options.file);
    // A serial device read as raw bytes: its line discipline would take an
    // ETX for an interrupt and drop it, and turn CR into LF.
    if (options.binary) input.read_terminal_raw();
    std::vector<std::uint8_t> chunk;
    std::vector<std::uint8_t> head;
    if (!options.binary) {
        while (head.size() < monitor::pcap::MAGIC_BYTES && input.next(chunk)) {
            head.insert(head.end(), chunk.begin(), chunk.end());
        }
        if (monitor::pcap::is_capture_file(head)) return run_pcap_decode(options, input, head);
        if (const std::string problem = binary_start(options.file, head); !problem.empty()) {
            throw usage_error(problem);
        }
    }
    // Plain bytes, and the two directions of a socat dump.
    std::array<capture_stream, 3> streams{capture_stream(options.json, ""), capture_stream(options.json, ">"),
                                          capture_stream(options.json, "<")};
    dump_reader dump;
    bool skipped = false;
    // Bad hex ends the reading. Before anything was printed it is bad input
    // (exit 2, nothing on stdout); after packets were printed from a stream
    // the input is read in part: the rest is finished and counted, and the
    // exit code is 1.
    std::optional<std::string> bad;
    // After a stop request the rest of a piece of input is passed over.
    const auto take_line = [&](std::string_view one, std::size_t line) {
        if (stop_requested() || bad) return;
        hex_parse parsed = dump.line(one, line);
        if (parsed.error) {
            bad =
                input_name(options.file) + ": bad hex at " + parsed.error->describe() + " (use --binary for raw bytes)";
            const bool printed = std::any_of(streams.begin(), streams.end(),
                                             [](const capture_stream &stream) { return stream.printed(); });
            if (!printed) throw usage_error(*bad);
            return;
        }
        const char direction = dump.direction();
        capture_stream &stream = streams[direction == '>' ? 1 : direction == '<' ? 2 : 0];
        // A hexdump repeat, one line's bytes at a time.
        for (std::uint64_t r = 0; r < parsed.repeat && !stop_requested(); ++r) stream.feed(parsed.repeated);
        stream.feed(parsed.bytes);
    };
    // The bytes of a skipped line are unknown: each stream's unfinished
    // packet is cut there, rather than joined to the bytes after the gap.
    const auto skip_line = [&](std::size_t number) {
        complain(overlong_line(options.file, number));
        skipped = true;
        for (capture_stream &stream : streams) stream.cut();
    };
    line_splitter lines(LINE_BYTES_MAX);
    const auto take = [&](std::span<const std::uint8_t> bytes) {
        if (options.binary) {
            streams[0].feed(bytes);
        } else {
            lines.feed(bytes, take_line, skip_line);
        }
    };
    take(head);
    while (!bad && input.next(chunk)) take(chunk);
    if (!stop_requested() && !bad) lines.finish(take_line);
    const bool clean = finish_streams(streams, options.json) && !skipped;
    if (bad) complain(*bad + "; read up to there");
    return exit_code_after_stop(clean && !bad ? EXIT_OK : EXIT_FAILED);
}

}  // namespace

void add_decode_command(CLI::App &app, command_run &run) {
    auto options = std::make_shared<decode_options>();
    auto *sub = app.add_subcommand("decode", "Print every packet found in a capture, and the bytes skipped, as the "
                                             "bytes arrive; exit 1 when a packet fails its check or is cut off");
    sub->footer("Input: raw bytes (--binary) or hex in any common spacing (10 02 01, 100201, 0x10,0x02, 10:02),\n"
                "xxd dumps and socat -x dumps (each direction of a socat dump framed on its own, its lines\n"
                "headed by '>' or '<'), and pcap or pcapng captures that --pcap writes (told by their magic\n"
                "number; each direction framed on its own, its lines headed by its name: a->b, tx, ...).\n"
                "Example: klov decode capture.hex\n"
                "         klov decode line.pcap\n"
                "         socat -x /dev/ttyUSB0,raw - 2>&1 >/dev/null | klov decode");
    sub->add_option("FILE", options->file, "Capture file, '-' for standard input")->capture_default_str();
    auto *binary = sub->add_flag("--binary", options->binary, "The capture holds raw bytes, not hex text");
    auto *capture = sub->add_option("--capture", options->capture,
                                    "Read a capture written by klov monitor or klov bridge ('-' for standard input), "
                                    "with --capture or --pcap, and print the lines the watch printed");
    capture->excludes(binary);
    auto *json = sub->add_flag("--json", options->json,
                               "One JSON object per packet or run of bytes (with --capture: per frame)");
    // Every JSON object carries its wire bytes ("wire"): --wire is for text.
    sub->add_flag("--wire", options->wire,
                  "With --capture, text only (JSON objects always have \"wire\"): the wire bytes under each frame")
        ->needs(capture)
        ->excludes(json);
    add_time_option(*sub, options->wall_time)->needs(capture);
    sub->callback([options, &run] { run = [options] { return run_decode(*options); }; });
}

}  // namespace klov::tool
