// Captures that Wireshark opens: every run of bytes as it crossed a line or
// a port, one pcap record each (or, through a run_joiner, one for the runs
// of a direction that follow each other closely), and the reading of such
// files (pcap and pcapng) back into runs.
//
// The file is a classic pcap file, little-endian, microsecond timestamps of
// the wall clock, link type 147 (DLT_USER0). Each record's data starts with
// a link header of four bytes, then the run's bytes as they were on the
// wire:
//
//     byte 0  header version, 1
//     byte 1  direction: 0 a->b, 1 b->a (klov monitor's line),
//             2 dev>lnk, 3 lnk>dev (klov bridge: from the device to the
//             program and back), 4 tx, 5 rx (the port of klov master or
//             klov slave: sent, received), 16 + N for what port N + 1 of
//             klov bus put on the bus ("port 1" to "port 64")
//     byte 2  flags: bit 0 set for bytes the line dropped, which the far
//             end never received (klov monitor's fault injection); bit 1
//             set for a note of the command that wrote the capture (its
//             device lost, or open again), whose data is UTF-8 text and no
//             bytes of the line
//     byte 3  0
//
// tools/wireshark/klov.lua dissects this link type.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/reader.hpp"

namespace klov::monitor::pcap {

inline constexpr std::uint32_t LINK_TYPE = 147;
// Any of the user link types 147 to 162 is read back: a Wireshark user may
// have moved a capture to another one to keep clear of their own.
inline constexpr std::uint32_t USER_LINK_FIRST = 147;
inline constexpr std::uint32_t USER_LINK_LAST = 162;
inline constexpr std::size_t LINK_HEADER_SIZE = 4;
inline constexpr std::uint8_t LINK_HEADER_VERSION = 1;
inline constexpr std::uint8_t FLAG_LOST = 0x01;
inline constexpr std::uint8_t FLAG_NOTE = 0x02;
// The largest record written or read, link header included: Wireshark's own
// limit for most link types. A longer run is written as several records
// with the same time.
inline constexpr std::size_t SNAPLEN = 262144;
inline constexpr std::size_t RUN_BYTES_MAX = SNAPLEN - LINK_HEADER_SIZE;

enum class direction : std::uint8_t {
    a_to_b = 0,
    b_to_a = 1,
    device_to_link = 2,
    link_to_device = 3,
    sent = 4,
    received = 5,
};

// The ports of a bus (klov bus): what port N (from 1) put on the medium has
// the direction code BUS_PORT_FIRST + N - 1, named "port N".
inline constexpr std::uint8_t BUS_PORT_FIRST = 16;
inline constexpr std::size_t BUS_PORTS_MAX = 64;
direction bus_port(std::size_t index);

// The name the tool gives a direction elsewhere ("a->b", "dev>lnk", "tx",
// ...), or "direction N" for a code this version does not know.
std::string direction_name(std::uint8_t code);

// Writes runs to a fresh file as they come: the file header at once, then
// one record per run, each handed to the kernel with a single write(2) and
// no buffer in between, so that a capture cut by a signal or a lost device
// holds every record up to then and ends at a record's end. The functions
// return false once a write has failed; errno_value() tells why.
class writer {
public:
    using steady = std::chrono::steady_clock;
    using wall = std::chrono::system_clock;
    // The longest wait for a FIFO that its reader does not empty, for one
    // record; then the capture stops with EAGAIN. A reader such as
    // Wireshark's dumpcap empties it at once; the bound keeps a stalled one
    // from holding up the command past its stop.
    static constexpr int WAIT_MS = 100;

    // directions gives the direction of each source number of the runs.
    // A time t of a run is written as wall_anchor + (t - steady_anchor):
    // the wall clock read once, so that the times never run backwards
    // when the clock is set.
    // fd is a file open for writing, empty, and for a FIFO non-blocking;
    // the writer does not close it.
    writer(int fd, std::vector<direction> directions, steady::time_point steady_anchor, wall::time_point wall_anchor);
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;

    bool run(steady::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, bool lost = false);
    // A note at time t in the direction of source (FLAG_NOTE), such as
    // "device lost: Input/output error".
    bool note(steady::time_point t, std::size_t source, std::string_view text);
    bool good() const { return good_; }
    // How long a full FIFO is waited for: while `keep_waiting` is true,
    // instead of WAIT_MS for each record. A writer on a thread of its own
    // (capture_pump) waits as long as the command runs.
    void set_patience(std::function<bool()> keep_waiting) { patience_ = std::move(keep_waiting); }
    int errno_value() const { return errno_; }

private:
    bool put(std::span<const std::uint8_t> bytes);
    bool record(steady::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, std::uint8_t flags);

    int fd_;
    std::vector<direction> directions_;
    steady::time_point steady_anchor_;
    std::int64_t wall_anchor_us_;
    std::vector<std::uint8_t> record_;
    std::function<bool()> patience_;
    bool good_ = true;
    int errno_ = 0;
};

// Joins the runs of one direction that follow each other within `gap`
// into one record, timed by its first byte: a paced line hands its bytes on
// one character time apart, and a record per byte would take some twenty
// bytes of file for each byte of the wire. A held record is written as
// soon as a run ends a packet (its DLE ETX, framed as a receiver frames the
// bytes that reached it), so that a complete packet is in the file at once;
// otherwise when a run of another direction (or of lost bytes, which keep a
// record of their own) comes, when a run comes later than `gap` after its
// last, at idle() once the gap has passed, and at flush(). Runs are written
// at once when the gap is zero.
class run_joiner {
public:
    using steady = writer::steady;

    // The gap for a line at `baud` with `bits` per character: three and a
    // half character times, the silence that ends a frame on a serial bus,
    // and at least JOIN_FLOOR, which covers how late a relay on a loaded
    // machine, or a USB adapter (whose latency timer is 16 ms by default),
    // may hand on bytes that were on the wire back to back. An unpaced line
    // (baud 0) takes the floor. Since a packet's record is written at its
    // end, the gap delays only bytes outside packets.
    static constexpr std::chrono::microseconds JOIN_FLOOR{20000};
    static std::chrono::microseconds gap_for(std::int64_t baud, int bits);

    run_joiner(writer &out, std::chrono::microseconds gap) : out_(out), gap_(gap) {}

    bool run(steady::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, bool lost = false);
    bool idle(steady::time_point t);
    bool flush();
    // When the held record is due to be written if nothing joins it.
    std::optional<steady::time_point> due() const;

private:
    writer &out_;
    std::chrono::microseconds gap_;
    bool holding_ = false;
    steady::time_point first_{};
    steady::time_point last_{};
    std::size_t source_ = 0;
    bool lost_ = false;
    std::vector<std::uint8_t> bytes_;
    // The framing of the bytes each direction delivered.
    std::vector<wire::framer> framers_;
};

// One record read back.
struct record {
    // Microseconds since 1970-01-01 UTC.
    std::int64_t time_us = 0;
    std::uint8_t direction = 0;
    bool lost = false;
    // A note of the command (FLAG_NOTE): bytes holds its text.
    bool note = false;
    std::vector<std::uint8_t> bytes;
};

// The bytes needed to tell a capture file by its start, and whether a start
// is one: a pcap magic number in either byte order (microseconds or
// nanoseconds), or a pcapng section header block.
inline constexpr std::size_t MAGIC_BYTES = 12;
bool is_capture_file(std::span<const std::uint8_t> start);

// Reads a pcap or pcapng file as its bytes come, holding no more than one
// record: feed hands over the bytes in any pieces and returns the records
// they complete. Blocks of pcapng that hold no packet (statistics, names,
// custom blocks) are passed over without being kept. The first fault stops
// the reading; error() tells it, and the records before it stay good.
class reader {
public:
    std::vector<record> feed(std::span<const std::uint8_t> bytes);
    // The end of the input; false, with error() set, when it cut a record
    // or header short.
    bool finish();
    const std::optional<std::string> &error() const { return error_; }
    // Records read so far.
    std::size_t records() const { return count_; }
    // Whether the file's header was taken: the input is a pcap or pcapng
    // capture of a link type this reader takes (pcap), or of a section
    // (pcapng).
    bool header_read() const { return state_ != state::magic; }

private:
    enum class state { magic, pcap_record_header, pcap_record, block_header, block_body, skip };
    bool fail(std::string reason);
    bool need(std::size_t size) const { return pending_.size() >= size; }
    void take_pcap_header();
    void take_pcap_record_header();
    void take_pcap_record(std::vector<record> &out);
    void take_block_header();
    void take_block(std::vector<record> &out);
    void take_section_header(std::span<const std::uint8_t> block);
    void take_interface(std::span<const std::uint8_t> block);
    void take_packet(std::uint32_t interface, std::uint64_t ticks, std::span<const std::uint8_t> data,
                     std::vector<record> &out);
    bool take_link(std::span<const std::uint8_t> data, std::int64_t time_us, std::vector<record> &out);
    std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t at) const;
    std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) const;

    state state_ = state::magic;
    std::vector<std::uint8_t> pending_;
    // The first bytes tell pcap from pcapng.
    std::size_t wanted_ = MAGIC_BYTES;
    std::uint64_t skip_left_ = 0;
    bool big_endian_ = false;
    // pcap: the link type and the tick of the timestamps' second part.
    std::uint32_t link_type_ = 0;
    bool nanoseconds_ = false;
    std::uint32_t record_size_ = 0;
    std::int64_t record_time_us_ = 0;
    // pcapng: the current block, and each interface of the section.
    std::uint32_t block_type_ = 0;
    struct interface_info {
        std::uint32_t link_type = 0;
        // Timestamp ticks per second.
        std::uint64_t ticks_per_second = 1000000;
    };
    std::vector<interface_info> interfaces_;
    std::size_t count_ = 0;
    std::optional<std::string> error_;
};

}  // namespace klov::monitor::pcap
