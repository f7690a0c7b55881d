// Codec throughput: the builder, the buffer decoder with the body parser,
// and klov_validate_data, each beside memcpy of the same bytes in the same
// run. Figures are payload bytes per second.
#include <benchmark/benchmark.h>
#include <klov32.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "codec/constants.hpp"
#include "codec/decoder.hpp"
#include "codec/parser.hpp"
#include "report.hpp"

namespace {

using klov::codec::PACKET_BUFFER_SIZE;
// build puts this address into the packets and main passes it to klov_slave_initialize, so packets
// and slave agree on it.
constexpr std::int32_t kAddress = 1;
constexpr std::int32_t kSequence = 1;

// The name becomes part of the benchmark names, and main finds its results by those names. So it
// must be unique among the payloads, and changing one affects the names that main compares near
// its end.
struct Payload {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// Ordinary data: a fixed pseudo-random sequence without DLE bytes, so that
// the length on the wire is the length of the body plus the frame.
std::vector<std::uint8_t> plain_payload(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    std::uint32_t state = 12345;
    for (auto &b : bytes) {
        // A byte that comes out as DLE is drawn again. The state moves on with every draw, so the
        // sequence stays the same from run to run.
        do {
            state = state * 1103515245u + 12345u;
            // Takes bits 16 to 23, because the low bits of such a generator repeat after short
            // periods; bit 0 merely alternates. From the seed 12345 the first state is 0xD3DC167E,
            // so the first byte is 0xDC.
            b = static_cast<std::uint8_t>(state >> 16);
        } while (b == klov::codec::DLE);
    }
    return bytes;
}

// Only the first length bytes belong to the packet. A negative length marks a build that failed;
// main checks for it before it uses the packet as a source.
struct Packet {
    std::array<std::uint8_t, PACKET_BUFFER_SIZE> bytes{};
    std::int32_t length = 0;
};

Packet build(const Payload &payload) {
    Packet packet;
    packet.length =
        klov_make_packet(kAddress, TYPE_DATA, kSequence, payload.bytes.data(),
                         static_cast<std::int32_t>(payload.bytes.size()), packet.bytes.data(), PACKET_BUFFER_SIZE);
    return packet;
}

// The payload comes as a pointer that is kept from registration until the run, so what it points
// to must stay in place until RunSpecifiedBenchmarks returns. The same holds for the packets of
// the functions below.
void bench_build(benchmark::State &state, const Payload *payload) {
    std::array<std::uint8_t, PACKET_BUFFER_SIZE> out{};
    const auto length = static_cast<std::int32_t>(payload->bytes.size());
    for (auto _ : state) {
        std::int32_t n = klov_make_packet(kAddress, TYPE_DATA, kSequence, payload->bytes.data(), length, out.data(),
                                          PACKET_BUFFER_SIZE);
        // Makes n count as used, and the next line makes memory count as read, so the compiler
        // cannot drop the call or its writes to out.
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}

void bench_decode(benchmark::State &state, const Packet *packet) {
    std::array<std::uint8_t, PACKET_BUFFER_SIZE> destination{};
    // Made once, outside the timed loop; the same decoder object takes the packet again in every
    // iteration.
    klov::codec::packet_decoder decoder{};
    for (auto _ : state) {
        // The body and length found here go straight into parse_body, which puts the payload into
        // destination. Neither result is tested in the loop, since main has already checked the
        // same packets through klov_validate_data.
        const klov::codec::run_result run =
            klov::codec::decode_buffer_packet(decoder, packet->bytes.data(), packet->length);
        klov::codec::body_header header{};
        std::int32_t n = klov::codec::parse_body(header, destination.data(), PACKET_BUFFER_SIZE, run.body, run.length);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}

// klov_validate_data writes the payload over the bytes it was given, so every
// call starts from a fresh copy of the packet; that copy is part of the
// measured time.
void bench_validate(benchmark::State &state, const Packet *packet) {
    std::array<std::uint8_t, PACKET_BUFFER_SIZE> buffer{};
    for (auto _ : state) {
        std::memcpy(buffer.data(), packet->bytes.data(), static_cast<std::size_t>(packet->length));
        // The call takes the packet length in and gives the payload length back through the same
        // variable, so it has to be set again for every iteration.
        std::int32_t length = packet->length;
        std::int32_t n = klov_validate_data(0, buffer.data(), &length, PACKET_BUFFER_SIZE);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}

// The copy goes into a packet buffer, so count must not exceed PACKET_BUFFER_SIZE.
void bench_memcpy(benchmark::State &state, const std::uint8_t *source, std::size_t count) {
    std::array<std::uint8_t, PACKET_BUFFER_SIZE> out{};
    for (auto _ : state) {
        // Makes the compiler assume that source may have changed, so it must carry out the copy in
        // every iteration instead of once before the loop.
        benchmark::DoNotOptimize(source);
        std::memcpy(out.data(), source, count);
        benchmark::ClobberMemory();
    }
}

// Collects the seconds per iteration of every run and prints the console
// report to standard error, so standard output carries only the table.
class Collector : public benchmark::ConsoleReporter {
public:
    // OO_Tabular without the colour option keeps colour escape codes out of the report.
    Collector() : ConsoleReporter(OO_Tabular) {}

    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Skips aggregates, failed runs and runs without iterations, which would divide by
            // zero. A skipped run leaves no entry, and main then reports that there is no result
            // for its row.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                // The accumulated time covers the whole run: 0.2 s over 4,000,000 iterations gives
                // 5e-8 s. A later run of the same name replaces the earlier figure.
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        }
    }

    // The row tables below pick payloads by their position here, so a new entry belongs at the end
    // or the indices must follow. The benchmarks also keep pointers to these elements.
    const std::vector<Payload> payloads = {
        {"16-byte payload", plain_payload(16)},
        {"254-byte payload", plain_payload(254)},
        // The decoder delivers bodies of at most 257 bytes: 253 is the
        // largest payload that can be received.
        {"253-byte payload", plain_payload(253)},
        {"127 DLE bytes", std::vector<std::uint8_t>(127, klov::codec::DLE)},
    };
    // Runs parallel to payloads: packets[i] holds payloads[i]. Pointers to the elements are taken
    // only after this loop, because push_back may move them.
    std::vector<Packet> packets;
    for (const Payload &p : payloads) {
        packets.push_back(build(p));
        if (packets.back().length < 0) {
            std::fprintf(stderr, "building the %s packet failed\n", p.name.c_str());
            return 1;
        }
    }

    // Every packet that the decoder rows use must decode to its payload, and
    // klov_validate_data must accept it, or the figures mean nothing.
    klov_slave_initialize(0, kAddress);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // Skips the 254-byte payload, which only the build rows use.
        if (payloads[i].bytes.size() > static_cast<std::size_t>(klov::codec::MAX_RECEIVED_PAYLOAD)) {
            continue;
        }
        std::array<std::uint8_t, PACKET_BUFFER_SIZE> buffer{};
        std::memcpy(buffer.data(), packets[i].bytes.data(), static_cast<std::size_t>(packets[i].length));
        std::int32_t length = packets[i].length;
        // The tests run from left to right, so the bytes are compared only once the packet is
        // accepted and its length agrees.
        if (klov_validate_data(0, buffer.data(), &length, PACKET_BUFFER_SIZE) != 1 ||
            length != static_cast<std::int32_t>(payloads[i].bytes.size()) ||
            std::memcmp(buffer.data(), payloads[i].bytes.data(), payloads[i].bytes.size()) != 0) {
            std::fprintf(stderr, "the %s packet does not decode to its payload\n", payloads[i].name.c_str());
            return 1;
        }
    }

    // ours and reference are benchmark names and serve as keys into Collector::seconds, so they
    // must match the registered names exactly.
    struct Row {
        std::string workload;
        std::string ours;
        std::string reference;
        std::size_t payload_bytes;
    };
    std::vector<Row> rows;
    auto add = [&rows](const std::string &workload, const std::string &ours, const std::string &reference,
                       std::size_t payload_bytes) {
        rows.push_back({workload, ours, reference, payload_bytes});
    };

    // Positions in payloads: building uses 16 bytes, 254 bytes and the DLE bytes. Decoding takes
    // the 253-byte payload in place of the 254-byte one.
    const std::size_t build_rows[] = {0, 1, 3};
    const std::size_t decode_rows[] = {0, 2, 3};
    for (std::size_t i : build_rows) {
        const Payload &p = payloads[i];
        const std::string ours = "build/" + p.name;
        const std::string ref = "memcpy payload/" + p.name;
        // p is a reference, so &p is the address of the element in payloads and stays valid after
        // this loop.
        benchmark::RegisterBenchmark(ours.c_str(), bench_build, &p);
        benchmark::RegisterBenchmark(ref.c_str(), bench_memcpy, p.bytes.data(), p.bytes.size());
        add("klov_make_packet, " + p.name, ours, ref, p.bytes.size());
    }
    for (std::size_t i : decode_rows) {
        const Payload &p = payloads[i];
        const std::string ours = "decode+parse/" + p.name;
        const std::string ref = "memcpy packet/" + p.name;
        benchmark::RegisterBenchmark(ours.c_str(), bench_decode, &packets[i]);
        // Here memcpy copies the whole packet with its frame, while the rate computed below counts
        // only payload bytes for both sides.
        benchmark::RegisterBenchmark(ref.c_str(), bench_memcpy, packets[i].bytes.data(),
                                     static_cast<std::size_t>(packets[i].length));
        add("decode_buffer_packet + parse_body, " + p.name, ours, ref, p.bytes.size());
    }
    // The reference names were already registered by the decode loop and are not registered again,
    // so these indices must also occur in decode_rows.
    for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
        const Payload &p = payloads[i];
        const std::string ours = "validate/" + p.name;
        benchmark::RegisterBenchmark(ours.c_str(), bench_validate, &packets[i]);
        add("klov_validate_data on the whole packet, " + p.name, ours, "memcpy packet/" + p.name, p.bytes.size());
    }

    std::string min_time = smoke ? "--benchmark_min_time=0.001" : "--benchmark_min_time=0.2";
    // Only the program name and the minimum time reach the benchmark library; the program's own
    // arguments are not passed on. The array points into min_time, which therefore has to be a
    // named string that stays alive.
    std::vector<char *> args = {argv[0], min_time.data()};
    int args_count = static_cast<int>(args.size());
    benchmark::Initialize(&args_count, args.data());
    Collector collector;
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    double build_254 = 0;
    double decode_253 = 0;
    for (const Row &row : rows) {
        const auto ours = collector.seconds.find(row.ours);
        const auto ref = collector.seconds.find(row.reference);
        if (ours == collector.seconds.end() || ref == collector.seconds.end()) {
            std::fprintf(stderr, "no result for %s\n", row.workload.c_str());
            return 1;
        }
        // Bytes divided by seconds per iteration: 254 bytes in 1e-7 s make 2.54e9 bytes per
        // second. Both rates use the same byte count, so their ratio is simply the memcpy time
        // divided by the time of the codec.
        const double ours_rate = static_cast<double>(row.payload_bytes) / ours->second;
        const double ref_rate = static_cast<double>(row.payload_bytes) / ref->second;
        klov::bench::print_row(row.workload, klov::bench::rate_text(ours_rate),
                               "memcpy: " + klov::bench::rate_text(ref_rate),
                               klov::bench::format("%.3f", ours_rate / ref_rate));
        // Picked out by exact name for the target lines below. If the name no longer matched, the
        // figure would stay 0 and read as missed.
        if (row.ours == "build/254-byte payload") {
            build_254 = ours_rate;
        }
        if (row.ours == "decode+parse/253-byte payload") {
            decode_253 = ours_rate;
        }
    }
    // A missed target is only printed; the exit status stays 0. Here 1 GB is 1e9 bytes.
    std::printf("- Builder, 254-byte payload: %s against the target of 1 GB/s: %s.\n",
                klov::bench::rate_text(build_254).c_str(), build_254 >= 1e9 ? "met" : "missed");
    std::printf("- Decoder with parse_body, 253-byte payload: %s against the target of 500 MB/s: %s.\n",
                klov::bench::rate_text(decode_253).c_str(), decode_253 >= 500e6 ? "met" : "missed");
    return 0;
}
