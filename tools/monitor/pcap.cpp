/*
 * Turns timed runs of bytes into pcap records, and pcap or pcapng bytes back into such records. On
 * the way out a run may pass through run_joiner, which merges close neighbours; writer::record
 * then splits it to size and adds the link header, and writer::put stops for good at the first
 * failed write. On the way in, reader::feed gathers wanted_ bytes in pending_ and calls the step
 * for the current state, which sets the next state and size. Both formats meet in take_link, which
 * appends the record. The caller ends with finish, since feed alone cannot tell a cut file from a
 * pause.
 */
#include "pcap.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "capture_file.hpp"

namespace klov::monitor::pcap {

namespace {

// Both numbers are compared with the first four bytes read little-endian, so a big-endian file
// shows them byte-swapped.
constexpr std::uint32_t PCAP_MAGIC_US = 0xA1B2C3D4;
constexpr std::uint32_t PCAP_MAGIC_NS = 0xA1B23C4D;
// The magic, two 16-bit version numbers and four 32-bit fields: 4 + 4 + 16 bytes, as the writer's
// constructor lays them out.
constexpr std::size_t PCAP_FILE_HEADER = 24;
constexpr std::size_t PCAP_RECORD_HEADER = 16;

constexpr std::uint32_t BLOCK_SECTION = 0x0A0D0D0A;
constexpr std::uint32_t BLOCK_INTERFACE = 1;
constexpr std::uint32_t BLOCK_OLD_PACKET = 2;
constexpr std::uint32_t BLOCK_SIMPLE_PACKET = 3;
constexpr std::uint32_t BLOCK_ENHANCED_PACKET = 6;
constexpr std::uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr std::size_t BLOCK_HEADER = 8;
// Type, length, and the trailing copy of the length.
constexpr std::size_t BLOCK_OVERHEAD = 12;
// The largest block kept whole: a packet block of the largest record with
// room for its options. Larger packet blocks are refused, other large
// blocks passed over.
constexpr std::size_t BLOCK_MAX = SNAPLEN + 4096;
constexpr std::uint16_t OPTION_END = 0;
constexpr std::uint16_t OPTION_TIME_RESOLUTION = 9;

// The caller makes sure that at + 4 bytes are there. Each byte is widened to 32 unsigned bits
// before the shift, since a plain byte would become a signed int and << 24 could reach its sign
// bit.
std::uint32_t little_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put_u16(std::vector<std::uint8_t> &out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t> &out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Rounds up to a multiple of 4: 5 gives 8, while 8 stays 8 and 0 stays 0.
std::size_t padded4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Ticks of a clock with the given rate as microseconds, without overflow
// for any 64-bit tick count.
std::int64_t ticks_to_us(std::uint64_t ticks, std::uint64_t per_second) {
    // Whole seconds and the rest are converted apart, so that the full tick count is never
    // multiplied by 10^6. At 10^9 ticks per second, 1,500,000,000 ticks are 1 whole second and a
    // part of 500,000,000, which divided by 1000 is 500,000 us: 1,500,000 in all.
    const std::uint64_t whole = ticks / per_second;
    const std::uint64_t part = ticks % per_second;
    std::uint64_t part_us = 0;
    if (per_second % 1000000U == 0) {
        part_us = part / (per_second / 1000000U);
    } else if (1000000U % per_second == 0) {
        // Rates that divide 10^6, such as 1000 per second, where each tick is 1000 us. The small
        // powers of two up to 64 come here as well and stay exact.
        part_us = part * (1000000U / per_second);
    } else {
        // Binary fractions: part < per_second, so the quotient is below 10^6.
        part_us = static_cast<std::uint64_t>(static_cast<long double>(part) * 1000000.0L /
                                             static_cast<long double>(per_second));
    }
    // take_packet bounds the whole seconds before it calls, which keeps this sum within 63 bits.
    return static_cast<std::int64_t>(whole * 1000000U + part_us);
}

}  // namespace

// The table is indexed by the values of enum direction, so its order must follow the enum. Codes
// 16 to 79 are "port 1" to "port 64"; 80 reads "direction 80".
std::string direction_name(std::uint8_t code) {
    static constexpr std::array<const char *, 6> names{"a->b", "b->a", "dev>lnk", "lnk>dev", "tx", "rx"};
    if (code < names.size()) return names[code];
    if (code >= BUS_PORT_FIRST && code < BUS_PORT_FIRST + BUS_PORTS_MAX) {
        return "port " + std::to_string(code - BUS_PORT_FIRST + 1);
    }
    return "direction " + std::to_string(code);
}

// The index counts from 0: 0 gives code 16 and 63 gives code 79. These values have no enumerator,
// but the enum's fixed underlying type can hold them.
direction bus_port(std::size_t index) {
    if (index >= BUS_PORTS_MAX) throw std::out_of_range("no direction code for this bus port");
    return static_cast<direction>(BUS_PORT_FIRST + index);
}

// ---- writer ------------------------------------------------------------------

writer::writer(int fd, std::vector<direction> directions, steady::time_point steady_anchor,
               wall::time_point wall_anchor)
    : fd_(fd),
      directions_(std::move(directions)),
      steady_anchor_(steady_anchor),
      wall_anchor_us_(std::chrono::duration_cast<std::chrono::microseconds>(wall_anchor.time_since_epoch()).count()) {
    std::vector<std::uint8_t> header;
    put_u32(header, PCAP_MAGIC_US);
    // Version 2.4 of the pcap format, major number first.
    put_u16(header, 2);
    put_u16(header, 4);
    put_u32(header, 0);  // the times are UTC
    put_u32(header, 0);
    put_u32(header, static_cast<std::uint32_t>(SNAPLEN));
    put_u32(header, LINK_TYPE);
    // A failure here does not throw; it shows in good(). No patience can be set yet, so the header
    // is written under the WAIT_MS limit even when set_patience is called right afterwards.
    put(header);
}

// After one failure nothing more is written: a record placed behind a partly written one would be
// misread, since a pcap reader finds each record by the length of the one before.
bool writer::put(std::span<const std::uint8_t> bytes) {
    if (!good_) return false;
    // By default a full FIFO is waited for at most WAIT_MS for the whole
    // record, and then the capture stops (EAGAIN).
    const auto deadline = steady::now() + std::chrono::milliseconds(WAIT_MS);
    errno_ = write_capture(
        fd_, bytes, patience_ ? patience_ : std::function<bool()>([deadline] { return steady::now() < deadline; }));
    good_ = errno_ == 0;
    return good_;
}

// Bytes that were lost differ from delivered ones only by the flag in the link header.
bool writer::run(steady::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, bool lost) {
    return record(t, source, bytes, lost ? FLAG_LOST : 0);
}

// The text takes the same path as line bytes, so an empty note writes no record and a very long
// one is split.
bool writer::note(steady::time_point t, std::size_t source, std::string_view text) {
    return record(t, source, std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()), FLAG_NOTE);
}

bool writer::record(steady::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, std::uint8_t flags) {
    // Checked before anything is written, so a wrong source number leaves the file as it was.
    if (source >= directions_.size()) throw std::out_of_range("no direction for this side");
    const std::int64_t us =
        wall_anchor_us_ + std::chrono::duration_cast<std::chrono::microseconds>(t - steady_anchor_).count();
    // The record header keeps seconds and microseconds apart: 1,700,000,000,250,000 us becomes
    // 1,700,000,000 and 250,000.
    const auto seconds = static_cast<std::uint32_t>(us / 1000000);
    const auto micros = static_cast<std::uint32_t>(us % 1000000);
    // A run of 300,000 bytes becomes records of 262,140 and 37,860 bytes with the same time. An
    // empty run writes nothing, and a failed put ends the loop through good_.
    while (good_ && !bytes.empty()) {
        const std::span<const std::uint8_t> part = bytes.first(std::min(bytes.size(), RUN_BYTES_MAX));
        bytes = bytes.subspan(part.size());
        const auto size = static_cast<std::uint32_t>(LINK_HEADER_SIZE + part.size());
        // The buffer is a member, so its memory is reused from record to record.
        record_.clear();
        put_u32(record_, seconds);
        put_u32(record_, micros);
        // The captured and the original length. They are equal because long runs are split and not
        // truncated, and both count the link header.
        put_u32(record_, size);
        put_u32(record_, size);
        record_.push_back(LINK_HEADER_VERSION);
        record_.push_back(static_cast<std::uint8_t>(directions_[source]));
        record_.push_back(flags);
        record_.push_back(0);
        record_.insert(record_.end(), part.begin(), part.end());
        put(record_);
    }
    return good_;
}

// ---- joining runs ------------------------------------------------------------

std::chrono::microseconds run_joiner::gap_for(std::int64_t baud, int bits) {
    // Without a known speed or character size there is no character time to work from; this also
    // keeps the division below from dividing by zero.
    if (baud <= 0 || bits <= 0) return JOIN_FLOOR;
    // Three and a half characters are 7 * bits / (2 * baud) seconds. At 1200 baud with 10 bits
    // that is 29,166 us; at 9600 baud it is 3,645 us, so the floor of 20,000 applies.
    const std::chrono::microseconds frame_gap{7 * 1'000'000LL * bits / (2 * baud)};
    return std::max(frame_gap, JOIN_FLOOR);
}

bool run_joiner::run(steady::time_point t, std::size_t source, std::span<const std::uint8_t> bytes, bool lost) {
    // An empty run neither extends the held record's time nor causes it to be written.
    if (bytes.empty()) return out_.good();
    // The gap counts from the last run joined, not from the first, so a steady stream can make a
    // record much longer than the gap. The size limit keeps a joined record from being split by
    // the writer.
    const bool joins = holding_ && source == source_ && lost == lost_ && t - last_ <= gap_ &&
                       bytes_.size() + bytes.size() <= RUN_BYTES_MAX;
    if (!joins) {
        // The held record goes out before the new run is written or held, which keeps the file in
        // order of arrival. A failure here is remembered by the writer and shows in the results
        // returned below.
        flush();
        // With a zero gap nothing is ever held, and the framers are not used.
        if (gap_.count() == 0) return out_.run(t, source, bytes, lost);
        holding_ = true;
        first_ = t;
        source_ = source;
        lost_ = lost;
    }
    last_ = t;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    // Lost bytes never reached the receiver, so they must not move its framing on.
    if (lost) return out_.good();
    // Framers are made as source numbers turn up. They keep their state across flushes, so a
    // packet spread over several records is still followed to its end.
    if (framers_.size() <= source) framers_.resize(source + 1);
    // Only the result for the last byte counts. A run that ends one packet and begins the next
    // stays held, since writing it now would cut the second packet.
    wire::step last = wire::step::outside;
    for (const std::uint8_t b : bytes) last = framers_[source].take(b);
    if (last == wire::step::end || last == wire::step::overlong) return flush();
    return out_.good();
}

bool run_joiner::idle(steady::time_point t) {
    // Strictly later than the gap, to match run(), which still joins a run that comes exactly at
    // the gap.
    if (holding_ && t - last_ > gap_) flush();
    return out_.good();
}

std::optional<run_joiner::steady::time_point> run_joiner::due() const {
    if (!holding_) return std::nullopt;
    // The extra microsecond makes idle() write when called at this time: with a gap of 20,000 us,
    // idle holds at 20,000 and writes at 20,001.
    return last_ + gap_ + std::chrono::microseconds(1);
}

bool run_joiner::flush() {
    if (!holding_) return out_.good();
    // Cleared first, while bytes_ is emptied only after the write, because the writer reads it
    // through a span. The bytes are dropped even when the write fails.
    holding_ = false;
    const bool ok = out_.run(first_, source_, bytes_, lost_);
    bytes_.clear();
    return ok;
}

// ---- reader ------------------------------------------------------------------

bool is_capture_file(std::span<const std::uint8_t> start) {
    // Four bytes settle the pcap formats, but a section header block needs MAGIC_BYTES; a shorter
    // start of one is answered with false.
    if (start.size() < 4) return false;
    const std::uint32_t le = little_u32(start, 0);
    for (std::uint32_t magic : {PCAP_MAGIC_US, PCAP_MAGIC_NS}) {
        // The number as a file of the other byte order shows it: 0xA1B2C3D4 becomes 0xD4C3B2A1.
        const std::uint32_t swapped =
            (magic >> 24) | ((magic >> 8) & 0xFF00) | ((magic << 8) & 0xFF0000) | (magic << 24);
        if (le == magic || le == swapped) return true;
    }
    // A section header block: its type, whose bytes read the same both
    // ways ("\n\r\r\n", which text may begin with), and the byte-order
    // magic behind the length.
    if (le != BLOCK_SECTION || start.size() < MAGIC_BYTES) return false;
    const std::uint32_t order = little_u32(start, 8);
    return order == BYTE_ORDER_MAGIC || order == 0x4D3C2B1A;
}

// Follows the byte order found in the file header, or for pcapng in the latest section header. The
// caller checks the bounds.
std::uint16_t reader::u16(std::span<const std::uint8_t> b, std::size_t at) const {
    return big_endian_ ? static_cast<std::uint16_t>(b[at] << 8 | b[at + 1])
                       : static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t reader::u32(std::span<const std::uint8_t> b, std::size_t at) const {
    if (!big_endian_) return little_u32(b, at);
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

// Keeps the first reason only, and returns false so that a caller can report and return in one
// statement.
bool reader::fail(std::string reason) {
    if (!error_) error_ = std::move(reason);
    return false;
}

// Loops until the input is used up or an error is set. Each step must consume pending_, raise
// wanted_, change the state or fail; otherwise the loop would not end. Input behind an error is
// ignored.
std::vector<record> reader::feed(std::span<const std::uint8_t> bytes) {
    std::vector<record> out;
    while (!error_) {
        if (state_ == state::skip) {
            // Tested before the check for empty input: a skipped block that ends exactly with this
            // piece then leaves the state at block_header, which finish() takes as a clean end.
            if (skip_left_ == 0) {
                state_ = state::block_header;
                wanted_ = BLOCK_HEADER;
                continue;
            }
            if (bytes.empty()) break;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_left_, bytes.size()));
            skip_left_ -= n;
            bytes = bytes.subspan(n);
            continue;
        }
        // Input is taken only up to wanted_, so bytes of the next record stay in the span until
        // their turn.
        if (pending_.size() < wanted_) {
            if (bytes.empty()) break;
            const std::size_t n = std::min(wanted_ - pending_.size(), bytes.size());
            pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            bytes = bytes.subspan(n);
            continue;
        }
        switch (state_) {
        case state::magic:
            take_pcap_header();
            break;
        case state::pcap_record_header:
            take_pcap_record_header();
            break;
        case state::pcap_record:
            take_pcap_record(out);
            break;
        case state::block_header:
            take_block_header();
            break;
        case state::block_body:
            take_block(out);
            break;
        // Handled at the top of the loop.
        case state::skip:
            break;
        }
    }
    return out;
}

bool reader::finish() {
    if (error_) return false;
    // A file may end only where a new record or block could begin, with none of its bytes read
    // yet. A half-skipped block therefore counts as cut short, and an empty input fails as too
    // short.
    const bool between_records =
        pending_.empty() && (state_ == state::pcap_record_header || state_ == state::block_header);
    if (between_records) return true;
    if (state_ == state::magic) return fail("not a capture: too short for a pcap or pcapng header");
    return fail("cut short in the middle of record " + std::to_string(count_ + 1));
}

// The start of the file: a pcap file header (24 bytes), or the first block
// of a pcapng file.
void reader::take_pcap_header() {
    if (!is_capture_file(pending_)) {
        fail("not a capture: no pcap or pcapng magic number");
        return;
    }
    const std::uint32_t le = little_u32(pending_, 0);
    if (le == BLOCK_SECTION) {
        state_ = state::block_header;
        // pending_ keeps its 12 bytes, because they are already the start of the section header
        // block; take_block_header reads them again.
        wanted_ = BLOCK_HEADER;
        return;
    }
    // The first call comes with 12 bytes, enough to tell the formats apart. feed then collects up
    // to 24 and calls again from the top.
    if (pending_.size() < PCAP_FILE_HEADER) {
        wanted_ = PCAP_FILE_HEADER;
        return;
    }
    // Only the four pcap forms get this far, so one that is neither number as written must be
    // swapped. This has to be set before the u32 calls below, which depend on it.
    big_endian_ = le != PCAP_MAGIC_US && le != PCAP_MAGIC_NS;
    nanoseconds_ = u32(pending_, 0) == PCAP_MAGIC_NS;
    // The upper bits tell about frame check sequences; the link type is
    // below them.
    link_type_ = u32(pending_, 20) & 0x0FFFFFFF;
    pending_.clear();
    // On a refusal state_ stays at magic, so header_read() remains false.
    if (link_type_ < USER_LINK_FIRST || link_type_ > USER_LINK_LAST) {
        fail("link type " + std::to_string(link_type_) +
             " is not klov's: klov writes link type 147 with a 4-byte direction header");
        return;
    }
    state_ = state::pcap_record_header;
    wanted_ = PCAP_RECORD_HEADER;
}

void reader::take_pcap_record_header() {
    // Two captures joined end to end (cat a.pcap b.pcap): the second one's
    // file header stands where a record header should.
    if (is_capture_file(pending_)) {
        fail("a second capture's file header follows record " + std::to_string(count_) +
             " (two captures joined, as by cat a.pcap b.pcap? mergecap -a joins them into one)");
        return;
    }
    const std::uint32_t seconds = u32(pending_, 0);
    const std::uint32_t part = u32(pending_, 4);
    // The captured length. The original length behind it is not used.
    record_size_ = u32(pending_, 8);
    pending_.clear();
    // Checked before the size becomes wanted_, so that a damaged length cannot make pending_ grow
    // without bound.
    if (record_size_ > SNAPLEN) {
        fail("record " + std::to_string(count_ + 1) + " holds " + std::to_string(record_size_) +
             " bytes, more than the largest record (" + std::to_string(SNAPLEN) + ")");
        return;
    }
    // Widened to 64 bits before multiplying, since the seconds as microseconds do not fit in 32.
    // Nanoseconds are rounded down: 1,999 becomes 1.
    record_time_us_ = static_cast<std::int64_t>(seconds) * 1000000 + (nanoseconds_ ? part / 1000 : part);
    state_ = state::pcap_record;
    // May be 0; feed then calls take_pcap_record at once, and take_link refuses the record for
    // lacking its link header.
    wanted_ = record_size_;
}

void reader::take_pcap_record(std::vector<record> &out) {
    if (take_link(pending_, record_time_us_, out)) {
        state_ = state::pcap_record_header;
        wanted_ = PCAP_RECORD_HEADER;
    }
    pending_.clear();
}

// A block's type and length; a section header block's byte-order magic
// follows, and its length can only be read once the order is known.
void reader::take_block_header() {
    // The order may not be known yet, but the section type reads the same in both. Other types are
    // read again below in the section's own order.
    const std::uint32_t type = little_u32(pending_, 0);
    if (type == BLOCK_SECTION) {
        if (pending_.size() < MAGIC_BYTES) {
            wanted_ = MAGIC_BYTES;
            return;
        }
        const std::uint32_t order = little_u32(pending_, 8);
        if (order != BYTE_ORDER_MAGIC && order != 0x4D3C2B1A) {
            fail("a pcapng section header without its byte-order magic");
            return;
        }
        // Set anew for each section, as joined pcapng files may differ in byte order.
        big_endian_ = order != BYTE_ORDER_MAGIC;
    }
    block_type_ = u32(pending_, 0);
    const std::uint32_t length = u32(pending_, 4);
    if (length < BLOCK_OVERHEAD) {
        fail("a pcapng block of " + std::to_string(length) + " bytes, shorter than the 12 of a block's frame");
        return;
    }
    if (length % 4 != 0) {
        fail("a pcapng block of " + std::to_string(length) + " bytes, not a multiple of 4");
        return;
    }
    const bool kept = block_type_ == BLOCK_SECTION || block_type_ == BLOCK_INTERFACE ||
                      block_type_ == BLOCK_OLD_PACKET || block_type_ == BLOCK_SIMPLE_PACKET ||
                      block_type_ == BLOCK_ENHANCED_PACKET;
    if (!kept) {
        pending_.clear();
        state_ = state::skip;
        // The 8 bytes of type and length are already taken. A block of 32 leaves 24 to pass over,
        // its trailing length included, which is not compared for skipped blocks.
        skip_left_ = length - BLOCK_HEADER;
        return;
    }
    if (length > BLOCK_MAX) {
        fail("a pcapng block of " + std::to_string(length) + " bytes, more than the largest record (" +
             std::to_string(SNAPLEN) + ") needs");
        return;
    }
    state_ = state::block_body;
    // Counted from the block's first byte: pending_ keeps the header, and feed adds the rest
    // behind it.
    wanted_ = length;
}

void reader::take_block(std::vector<record> &out) {
    // The whole block: its type and length, the body, the length again.
    const std::span<const std::uint8_t> block(pending_);
    // The last four bytes repeat the length. A mismatch means that the next block's start cannot
    // be relied on.
    if (u32(block, block.size() - 4) != block.size()) {
        fail("a pcapng block whose two lengths differ");
        return;
    }
    const std::span<const std::uint8_t> body = block.subspan(BLOCK_HEADER, block.size() - BLOCK_OVERHEAD);
    switch (block_type_) {
    case BLOCK_SECTION:
        take_section_header(body);
        break;
    case BLOCK_INTERFACE:
        take_interface(body);
        break;
    // The body holds the interface at 0, the time's high half at 4 and low half at 8, the data
    // size at 12 and the data from 20. The size test comes first so that the subtraction cannot
    // wrap. Data of 5 bytes is padded to 8, so it needs a body of at least 28.
    case BLOCK_ENHANCED_PACKET:
    case BLOCK_OLD_PACKET:
        // The two differ only in the width of the interface number.
        if (body.size() < 20 || padded4(u32(body, 12)) > body.size() - 20) {
            fail("record " + std::to_string(count_ + 1) + ": a packet block shorter than its data");
            break;
        }
        take_packet(block_type_ == BLOCK_ENHANCED_PACKET ? u32(body, 0) : u16(body, 0),
                    static_cast<std::uint64_t>(u32(body, 4)) << 32 | u32(body, 8), body.subspan(20, u32(body, 12)),
                    out);
        break;
    case BLOCK_SIMPLE_PACKET: {
        // No time: it counts as the start of the epoch. The data is the
        // packet's length or the block's room, whichever is less.
        if (body.size() < 4) {
            fail("record " + std::to_string(count_ + 1) + ": a simple packet block without its length");
            break;
        }
        // With 8 bytes of room, a length of 5 drops the 3 bytes of padding, while a length of 100
        // yields the 8 that are there.
        const std::size_t size = std::min<std::size_t>(u32(body, 0), body.size() - 4);
        take_packet(0, 0, body.subspan(4, size), out);
        break;
    }
    default:
        break;
    }
    // Only now, since block and body are views into pending_.
    pending_.clear();
    if (!error_ && state_ == state::block_body) {
        state_ = state::block_header;
        wanted_ = BLOCK_HEADER;
    }
}

void reader::take_section_header(std::span<const std::uint8_t> body) {
    // The byte-order magic, two version numbers and the 8-byte section length make 16; with the 12
    // of the block's frame that is 28. The section length is not used, as a section lasts until
    // the next section header.
    if (body.size() < 16) {
        fail("a pcapng section header shorter than 28 bytes");
        return;
    }
    if (u16(body, 4) != 1) {
        fail("pcapng version " + std::to_string(u16(body, 4)) + "." + std::to_string(u16(body, 6)) + ", not 1.x");
        return;
    }
    // A new section numbers its interfaces afresh.
    interfaces_.clear();
}

void reader::take_interface(std::span<const std::uint8_t> body) {
    if (body.size() < 8) {
        fail("a pcapng interface block shorter than 20 bytes");
        return;
    }
    // A capture of a few lines names a few interfaces; far more is no
    // capture of ours and would only fill the memory.
    if (interfaces_.size() >= 4096) {
        fail("more than 4096 interfaces in one pcapng section");
        return;
    }
    interface_info i;
    i.link_type = u16(body, 0);
    // The options: code, length, value padded to 4 bytes.
    for (std::size_t at = 8; at + 4 <= body.size();) {
        const std::uint16_t code = u16(body, at);
        const std::uint16_t length = u16(body, at + 2);
        if (code == OPTION_END) break;
        // An option that claims more than the body holds ends the list without an error; the
        // interface keeps what was read before it.
        if (at + 4 + length > body.size()) break;
        if (code == OPTION_TIME_RESOLUTION && length >= 1) {
            const std::uint8_t v = body[at + 4];
            // The top bit chooses powers of two over powers of ten, and the rest is the exponent:
            // 6 means 10^6 ticks per second, 0x8A means 2^10 = 1024. The limits below keep the
            // rate within 64 bits.
            const unsigned exponent = v & 0x7F;
            if ((v & 0x80) != 0 ? exponent > 62 : exponent > 18) {
                fail("a pcapng interface whose time resolution is finer than this reader keeps");
                return;
            }
            std::uint64_t rate = 1;
            for (unsigned k = 0; k < exponent; ++k) rate *= (v & 0x80) != 0 ? 2 : 10;
            i.ticks_per_second = rate;
        }
        // The length leaves out the padding: a value of 1 byte moves on by 4 + 4 = 8.
        at += 4 + padded4(length);
    }
    // Added whatever its link type, because packets name interfaces by their position here;
    // leaving one out would shift the numbers after it. The link type is checked once a packet
    // uses it.
    interfaces_.push_back(i);
}

void reader::take_packet(std::uint32_t interface, std::uint64_t ticks, std::span<const std::uint8_t> data,
                         std::vector<record> &out) {
    // Also catches a simple packet block, which always counts as interface 0, in a section that
    // described none.
    if (interface >= interfaces_.size()) {
        fail("record " + std::to_string(count_ + 1) + ": no interface " + std::to_string(interface) +
             " was described before it");
        return;
    }
    const interface_info &i = interfaces_[interface];
    if (i.link_type < USER_LINK_FIRST || i.link_type > USER_LINK_LAST) {
        fail("record " + std::to_string(count_ + 1) + ": link type " + std::to_string(i.link_type) +
             " is not klov's: klov writes link type 147 with a 4-byte direction header");
        return;
    }
    // A time past what microseconds since 1970 hold in 63 bits (the year
    // 294247) would wrap into the past.
    if (ticks / i.ticks_per_second >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000 - 1)) {
        fail("record " + std::to_string(count_ + 1) + ": a timestamp of " + std::to_string(ticks) +
             " ticks, past the year 294247");
        return;
    }
    // The result can be ignored, as take_block looks at error_ afterwards.
    take_link(data, ticks_to_us(ticks, i.ticks_per_second), out);
}

bool reader::take_link(std::span<const std::uint8_t> data, std::int64_t time_us, std::vector<record> &out) {
    const std::string which = "record " + std::to_string(count_ + 1);
    if (data.size() < LINK_HEADER_SIZE) return fail(which + ": shorter than its 4-byte direction header");
    if (data[0] != LINK_HEADER_VERSION) {
        return fail(which + ": direction header version " + std::to_string(data[0]) + ", not 1");
    }
    record r;
    r.time_us = time_us;
    // Any code is accepted; direction_name has a text for unknown ones. Flag bits other than the
    // two below are ignored.
    r.direction = data[1];
    r.lost = (data[2] & FLAG_LOST) != 0;
    r.note = (data[2] & FLAG_NOTE) != 0;
    // Copied, because data is a view into pending_, which the caller clears next. A record of the
    // link header alone gives empty bytes and is no error.
    r.bytes.assign(data.begin() + LINK_HEADER_SIZE, data.end());
    ++count_;
    out.push_back(std::move(r));
    return true;
}

}  // namespace klov::monitor::pcap
