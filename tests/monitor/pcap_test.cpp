// pcap captures: the bytes the writer puts in a file, and the reader that
// takes pcap and pcapng files back apart in any pieces, and refuses what it
// cannot read with a reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "monitor_support.hpp"
#include "pcap.hpp"

namespace klov::monitor::testing {
namespace {

using namespace klov::monitor::pcap;
using std::chrono::microseconds;

using file_ptr = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

// The writers in these tests write to the descriptor under this stream, so both share one file
// offset. The flush pushes out what the stream itself holds and the rewind moves the offset back
// to the start. Reading leaves it at the end of the file.
bytes file_bytes(std::FILE *file) {
    std::fflush(file);
    std::rewind(file);
    bytes out;
    // An int, not a byte: a 0xFF in the capture has to stay distinct from EOF, or the loop would
    // stop early.
    int c = 0;
    while ((c = std::fgetc(file)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

// Lowest byte first, whatever the order of the host: 0x1A2B3C4D is appended as 4D 3C 2B 1A. The
// cast keeps the low 8 bits of the shifted value.
void le32(bytes &out, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void be32(bytes &out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void le16(bytes &out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void be16(bytes &out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The link header and a run, as a record's data.
bytes link_data(std::uint8_t direction_code, bool lost, const bytes &run) {
    // Four bytes stand before the run: version 1, the direction code, 1 or 0 for lost bytes, and a
    // zero. A run of 2 bytes thus makes a record of 6.
    return join({bytes{1, direction_code, static_cast<std::uint8_t>(lost ? 1 : 0), 0}, run});
}

// A pcapng file made by hand, in either byte order.
class pcapng_builder {
public:
    // The calls have an order: fields are gathered in body_, then block() frames them and empties
    // body_ for the next block. Fields appended after the last block() never reach bytes_out().
    explicit pcapng_builder(bool big) : big_(big) {}
    void u16(std::uint16_t v) { big_ ? be16(body_, v) : le16(body_, v); }
    void u32(std::uint32_t v) { big_ ? be32(body_, v) : le32(body_, v); }
    void raw(const bytes &b) {
        // Pads the whole body, not just b, to a multiple of 4. This equals padding the data itself
        // as long as the fields before it end on a 4-byte boundary, which holds for the callers
        // here.
        body_.insert(body_.end(), b.begin(), b.end());
        while (body_.size() % 4 != 0) body_.push_back(0);
    }
    void block(std::uint32_t type) {
        // The 12 are the frame: type, leading length and trailing length, 4 bytes apiece. The
        // section body of 16 bytes gives 28, or 0x1C.
        const auto length = static_cast<std::uint32_t>(body_.size() + 12);
        bytes head;
        big_ ? be32(head, type) : le32(head, type);
        big_ ? be32(head, length) : le32(head, length);
        out_.insert(out_.end(), head.begin(), head.end());
        out_.insert(out_.end(), body_.begin(), body_.end());
        bytes tail;
        // The length is repeated behind the body, and a reader may compare the two; the refusal
        // cases below build a block by hand to make them differ.
        big_ ? be32(tail, length) : le32(tail, length);
        out_.insert(out_.end(), tail.begin(), tail.end());
        body_.clear();
    }
    void section() {
        // The byte-order magic, written in the section's own order, is what tells a reader how to
        // take the numbers that follow.
        u32(0x1A2B3C4D);
        u16(1);
        u16(0);
        // The two words together are a 64-bit section length of -1, meaning not given, so a reader
        // has to find the section's end from the blocks.
        u32(0xFFFFFFFF);
        u32(0xFFFFFFFF);
        block(0x0A0D0D0A);
    }
    // An interface with a time resolution option (if_tsresol) when given.
    void interface(std::uint16_t link_type, int resolution = -1) {
        u16(link_type);
        u16(0);
        u32(262144);
        // A negative resolution writes no option at all, and the interface then counts in
        // microseconds, the default of the format.
        if (resolution >= 0) {
            // Option code 9 with a length of 1: the length counts the value without its padding.
            // raw() fills the single byte up to 4, and the zero code and zero length after it end
            // the options.
            u16(9);
            u16(1);
            raw({static_cast<std::uint8_t>(resolution)});
            u16(0);
            u16(0);
        }
        block(1);
    }
    void packet(std::uint32_t interface_id, std::uint64_t ticks, const bytes &data) {
        u32(interface_id);
        // The 64-bit tick count goes out as two words, the high one first in either byte order;
        // only the bytes within each word follow big_.
        u32(static_cast<std::uint32_t>(ticks >> 32));
        u32(static_cast<std::uint32_t>(ticks));
        // Captured and original length, both without the padding raw() adds. For 5 bytes of link
        // data the body holds 8, and only this number tells the reader to drop the last 3.
        u32(static_cast<std::uint32_t>(data.size()));
        u32(static_cast<std::uint32_t>(data.size()));
        raw(data);
        block(6);
    }
    // The obsolete packet block: a 16-bit interface number and drop count.
    void old_packet(std::uint16_t interface_id, std::uint64_t ticks, const bytes &data) {
        // Two 16-bit fields where the enhanced block has one of 32 bits. Interface 1 followed by a
        // zero drop count reads as 1 if taken for a little-endian word, but as 65536 in
        // big-endian, so only the big order shows up a mix-up.
        u16(interface_id);
        u16(0);
        u32(static_cast<std::uint32_t>(ticks >> 32));
        u32(static_cast<std::uint32_t>(ticks));
        u32(static_cast<std::uint32_t>(data.size()));
        u32(static_cast<std::uint32_t>(data.size()));
        raw(data);
        block(2);
    }
    void simple_packet(const bytes &data) {
        // This block carries no interface number and no timestamp, just the original length, so a
        // test can check the bytes of such a record but has no time to expect.
        u32(static_cast<std::uint32_t>(data.size()));
        raw(data);
        block(3);
    }
    // A block the reader has no use for: passed over.
    void other(std::uint32_t type, std::size_t size) {
        raw(bytes(size, 0xAB));
        block(type);
    }
    // A reference into the builder: it follows later blocks and ends with the builder, so callers
    // that go on to change the bytes take a copy.
    const bytes &bytes_out() const { return out_; }

private:
    bool big_;
    bytes body_;
    bytes out_;
};

// The error text is empty when the reader gave no reason. The records are those handed out before
// the end or the refusal, so they can be there even when finished is false.
struct read_result {
    std::vector<record> records;
    bool finished = false;
    std::string error;
};

// Feeds the file as a stream would deliver it, with a shorter last piece where needed. The piece
// must not be 0, or the loop would never advance. Feeding goes on after an error, so a reader that
// handed out records past its refusal would be caught by the record counts.
read_result read_in_pieces(const bytes &file, std::size_t piece) {
    reader r;
    read_result result;
    for (std::size_t at = 0; at < file.size(); at += piece) {
        const std::size_t n = std::min(piece, file.size() - at);
        for (record &rec : r.feed(std::span(file).subspan(at, n))) result.records.push_back(std::move(rec));
    }
    // Only finish() tells the reader that no more bytes come, so a file cut short can be known as
    // such no earlier than here. The error is read after it for that reason.
    result.finished = r.finish();
    if (r.error()) result.error = *r.error();
    return result;
}

TEST(Pcap, WriterPutsTheFileHeaderAndOneRecordPerRunWithItsWallClockTime) {
    file_ptr file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    const auto steady_start = writer::steady::now();
    // 2026-12-25 17:00:00.250000 UTC.
    const writer::wall::time_point wall_start{microseconds(1798218000250000LL)};
    // A run names its source by its index in this list: source 1 is written as b_to_a, code 1, and
    // source 0 as a_to_b, code 0. The two start points tie the steady clock of the runs to the
    // wall clock of the file.
    writer w(fileno(file.get()), {direction::a_to_b, direction::b_to_a}, steady_start, wall_start);
    const bytes data = packet(1, TYPE_DATA, 1, "abc");
    EXPECT_TRUE(w.run(steady_start + microseconds(1'750'001), 1, data, true));
    // This run is earlier than the one before it, yet is expected second in the file: records keep
    // the order of the calls and are not sorted by time.
    EXPECT_TRUE(w.run(steady_start + microseconds(20), 0, std::span(data).first(2)));
    EXPECT_TRUE(w.good());

    // The 24-byte file header in little-endian: the microsecond magic, version 2.4, two zero
    // words, the largest record size 0x00040000 (262144) and link type 0x93 (147).
    bytes expected = hex("D4 C3 B2 A1 02 00 04 00 00 00 00 00 00 00 00 00 00 00 04 00 93 00 00 00");
    // 17:00:02.000001: the anchor plus 1.750001 s, and the lost flag.
    le32(expected, 1798218002);
    le32(expected, 1);
    // The 4-byte link header plus 11 bytes of packet: the 3 of the payload and 8 of framing.
    // Captured and original length are the same, as the record is not truncated.
    le32(expected, 4 + 11);
    le32(expected, 4 + 11);
    expected = join({expected, link_data(1, true, data)});
    le32(expected, 1798218000);
    // The 250000 microseconds of the wall start plus the 20 of the run.
    le32(expected, 250020);
    le32(expected, 6);
    le32(expected, 6);
    expected = join({expected, link_data(0, false, {0x10, 0x02})});
    EXPECT_EQ(file_bytes(file.get()), expected);
}

TEST(Pcap, ARunLongerThanTheLargestRecordIsSplitIntoRecordsOfTheSameTime) {
    file_ptr file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    const auto start = writer::steady::now();
    writer w(fileno(file.get()), {direction::received, direction::sent}, start, writer::wall::now());
    bytes run(RUN_BYTES_MAX + 10);
    // A pattern that repeats only after 256 bytes, since 7 is odd, so a byte lost, doubled or
    // moved at the split changes the joined result.
    for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(w.run(start + microseconds(5), 1, run));
    const read_result back = read_in_pieces(file_bytes(file.get()), 65536);
    ASSERT_TRUE(back.finished) << back.error;
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[0].bytes.size(), RUN_BYTES_MAX);
    EXPECT_EQ(back.records[1].bytes.size(), 10u);
    EXPECT_EQ(back.records[0].time_us, back.records[1].time_us);
    EXPECT_EQ(back.records[0].direction, static_cast<std::uint8_t>(direction::sent));
    EXPECT_EQ(join({back.records[0].bytes, back.records[1].bytes}), run);
}

TEST(Pcap, AFailedWriteIsReportedWithItsReasonAndNothingMoreIsWritten) {
    // On Linux this device refuses writes with ENOSPC. The writer puts out the file header when it
    // is constructed, so it has already failed before the first run, and a caller should look at
    // good() right away.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    writer w(fd, {direction::a_to_b}, writer::steady::now(), writer::wall::now());
    EXPECT_FALSE(w.good());
    EXPECT_EQ(w.errno_value(), ENOSPC);
    EXPECT_FALSE(w.run(writer::steady::now(), 0, packet(1, TYPE_ACK, 0)));
    ::close(fd);
}

TEST(Pcap, WhatTheWriterWroteReadsBackInPiecesOfAnySize) {
    file_ptr file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    const auto start = writer::steady::now();
    const writer::wall::time_point wall{microseconds(1'700'000'000'000'000LL)};
    writer w(fileno(file.get()), {direction::device_to_link, direction::link_to_device}, start, wall);
    // The second payload holds two DLE bytes, and the third run is a lone byte that is no packet.
    // The writer takes runs as they are, so both have to come back unchanged.
    const std::vector<bytes> runs{packet(1, TYPE_DATA, 1, "x"), packet(16, TYPE_RESPONSE, 2, "\x10\x10"), {0x55}};
    for (std::size_t i = 0; i < runs.size(); ++i) w.run(start + microseconds(1000 * i + 1), i % 2, runs[i], i == 2);
    const bytes file_content = file_bytes(file.get());
    // Trying each size from one byte to the whole file moves the cuts through the file header, the
    // record headers and the data, so the reader has to keep partial input between calls.
    for (std::size_t piece = 1; piece <= file_content.size(); ++piece) {
        const read_result back = read_in_pieces(file_content, piece);
        ASSERT_TRUE(back.finished) << "pieces of " << piece << ": " << back.error;
        ASSERT_EQ(back.records.size(), runs.size()) << "pieces of " << piece;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(back.records[i].bytes, runs[i]);
            EXPECT_EQ(back.records[i].time_us, 1'700'000'000'000'000LL + static_cast<std::int64_t>(1000 * i + 1));
            EXPECT_EQ(back.records[i].direction, i % 2 == 0 ? 2 : 3);
            EXPECT_EQ(back.records[i].lost, i == 2);
        }
    }
}

TEST(Pcap, RunsOfOneDirectionWithinTheGapAreOneRecordTimedByItsFirstByte) {
    // A paced line hands its bytes on one at a time: those that follow each
    // other within the gap are one record; a pause, the other direction or
    // lost bytes begin another.
    file_ptr file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    const auto start = writer::steady::now();
    const writer::wall::time_point wall{microseconds(1'700'000'000'000'000LL)};
    writer w(fileno(file.get()), {direction::a_to_b, direction::b_to_a}, start, wall);
    run_joiner joined(w, microseconds(300));
    struct Run {
        std::int64_t at_us;
        std::size_t source;
        bool lost;
        std::uint8_t byte;
    };
    // Traced with the gap of 300: 474 is exactly 300 after 174 and still joins, while 775 is 301
    // after 474 and does not. The gap counts from the previous byte, not the first of the record.
    // At 800 the source changes. At 887 the lost flag begins a record which the byte at 900, also
    // flagged, joins; the unflagged byte at 950 begins another.
    const std::vector<Run> runs{{0, 0, false, 1},   {87, 0, false, 2},  {174, 0, false, 3},
                                {474, 0, false, 4}, {775, 0, false, 5}, {800, 1, false, 6},
                                {887, 1, true, 7},  {900, 1, true, 8},  {950, 1, false, 9}};
    for (const Run &r : runs) {
        const bytes one{r.byte};
        ASSERT_TRUE(joined.run(start + microseconds(r.at_us), r.source, one, r.lost));
    }
    // The last record waits for its gap: an idle look within it keeps it,
    // one after it writes it.
    ASSERT_TRUE(joined.due().has_value());
    // One microsecond more than the gap, because a byte exactly 300 after the last would still
    // belong to the record. From 950 this makes 1251, the time at which the second idle call below
    // writes it.
    EXPECT_EQ(*joined.due() - (start + microseconds(950)), microseconds(301));
    joined.idle(start + microseconds(1200));
    EXPECT_TRUE(joined.due().has_value());
    joined.idle(start + microseconds(1251));
    // No due time means that nothing is held. The file is read while the joiner still exists, so
    // the last record must have been written by the idle call and not by a destructor.
    EXPECT_FALSE(joined.due().has_value());
    const read_result back = read_in_pieces(file_bytes(file.get()), 4096);
    ASSERT_TRUE(back.finished) << back.error;
    struct Record {
        std::int64_t at_us;
        std::uint8_t direction;
        bool lost;
        bytes data;
    };
    const std::vector<Record> expected{{0, 0, false, {1, 2, 3, 4}},
                                       {775, 0, false, {5}},
                                       {800, 1, false, {6}},
                                       {887, 1, true, {7, 8}},
                                       {950, 1, false, {9}}};
    ASSERT_EQ(back.records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back.records[i].time_us, 1'700'000'000'000'000LL + expected[i].at_us);
        EXPECT_EQ(back.records[i].direction, expected[i].direction);
        EXPECT_EQ(back.records[i].lost, expected[i].lost);
        EXPECT_EQ(back.records[i].bytes, expected[i].data);
    }
}

TEST(Pcap, APacketHandedOnByteByByteIsOneRecordWrittenAtItsEnd) {
    // Its bytes within the gap, and the record in the file as soon as the
    // DLE ETX comes, not a gap later; the bytes after it begin the next.
    file_ptr file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    const auto start = writer::steady::now();
    writer w(fileno(file.get()), {direction::a_to_b, direction::b_to_a}, start, writer::wall::now());
    run_joiner joined(w, microseconds(1000));
    // The payload itself is DLE ETX. The joiner must not take these two bytes for the end of the
    // packet, or the record would be written early and the check in the loop would fail before the
    // last byte.
    const bytes data = packet(16, TYPE_DATA, 3, "\x10\x03");
    for (std::size_t i = 0; i < data.size(); ++i) {
        ASSERT_TRUE(joined.run(start + microseconds(87 * static_cast<std::int64_t>(i)), 0, bytes{data[i]}));
        // Something is held after each byte but the last; the byte that completes the packet
        // writes the record and leaves nothing due.
        EXPECT_EQ(joined.due().has_value(), i + 1 < data.size()) << "byte " << i;
    }
    // Comes one byte time after the packet and well within the gap of 1000, so time alone would
    // have joined it to the packet. It stays in the joiner, which is why the file below has one
    // record.
    joined.run(start + microseconds(87 * static_cast<std::int64_t>(data.size())), 0, bytes{0x10, 0x02});
    const read_result back = read_in_pieces(file_bytes(file.get()), 4096);
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].bytes, data);
    EXPECT_TRUE(joined.due().has_value()) << "the next packet's start is held";
}

TEST(Pcap, TheJoiningGapIsThreeAndAHalfCharacterTimesAndAtLeast20Milliseconds) {
    struct Case {
        std::int64_t baud;
        int bits;
        std::int64_t gap_us;
    };
    // Worked out: 3.5 characters of 11 bits at 1200 baud take 32083.3 microseconds, cut to 32083,
    // and 10 bits at 600 baud give 58333. At 9600 baud the result is about 3645, so the floor of
    // 20000 holds. A baud rate of 0 also gets the floor and must not be divided by.
    for (const Case c : {Case{1200, 11, 32083}, Case{600, 10, 58333}, Case{9600, 10, 20000}, Case{0, 10, 20000}}) {
        SCOPED_TRACE(c.baud);
        EXPECT_EQ(run_joiner::gap_for(c.baud, c.bits).count(), c.gap_us);
    }
}

// A pcap file made by hand: byte order and time unit from the magic.
bytes classic_file(bool big, bool nanoseconds, std::uint32_t link_type, std::uint32_t seconds, std::uint32_t part,
                   const bytes &data) {
    bytes out;
    auto u32 = [&](std::uint32_t v) { big ? be32(out, v) : le32(out, v); };
    auto u16 = [&](std::uint16_t v) { big ? be16(out, v) : le16(out, v); };
    // Written in the chosen byte order like the other fields, so its bytes show the order and its
    // value the unit of part: microseconds or nanoseconds.
    u32(nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(link_type);
    // The record header starts here, at byte 24, and its data at byte 40. The refusal cases cut
    // and splice files at these offsets.
    u32(seconds);
    u32(part);
    u32(static_cast<std::uint32_t>(data.size()));
    u32(static_cast<std::uint32_t>(data.size()));
    return join({out, data});
}

TEST(Pcap, ReadsPcapInBothByteOrdersWithMicrosecondsOrNanoseconds) {
    const bytes run = packet(5, TYPE_ACK, 0);
    struct Case {
        bool big;
        bool nanoseconds;
        std::uint32_t part;
        std::int64_t time_us;
    };
    // Nanoseconds are cut down to microseconds, not rounded: 999999999 becomes 999999 and stays
    // within its second.
    for (const Case &c :
         {Case{false, false, 123456, 1'000'000'123'456LL}, Case{true, false, 123456, 1'000'000'123'456LL},
          Case{false, true, 123456789, 1'000'000'123'456LL}, Case{true, true, 999999999, 1'000'000'999'999LL}}) {
        const read_result back =
            read_in_pieces(classic_file(c.big, c.nanoseconds, 147, 1'000'000, c.part, link_data(5, false, run)), 7);
        ASSERT_TRUE(back.finished) << back.error;
        ASSERT_EQ(back.records.size(), 1u);
        EXPECT_EQ(back.records[0].time_us, c.time_us) << "big " << c.big << " ns " << c.nanoseconds;
        EXPECT_EQ(back.records[0].bytes, run);
        EXPECT_EQ(back.records[0].direction, 5);
    }
    // Any user link type; another link type is refused at the header.
    EXPECT_TRUE(read_in_pieces(classic_file(false, false, 162, 1, 0, link_data(0, false, run)), 64).finished);
    // The record itself is a valid one, so the empty record list shows that the link type alone
    // decides.
    const read_result ethernet = read_in_pieces(classic_file(false, false, 1, 1, 0, link_data(0, false, run)), 64);
    EXPECT_FALSE(ethernet.finished);
    EXPECT_TRUE(ethernet.records.empty());
    EXPECT_NE(ethernet.error.find("link type 1 is not klov's"), std::string::npos) << ethernet.error;
}

TEST(Pcap, ReadsTheObsoletePacketBlockLikeTheEnhancedOne) {
    const bytes frame = packet(1, TYPE_DATA, 3, "hi");
    for (bool big : {false, true}) {
        pcapng_builder b(big);
        b.section();
        b.interface(147);
        b.interface(147, 9);
        // Interface 1 counts nanoseconds, so 5000000123 ticks are 5000000 microseconds. Taken with
        // the microseconds of interface 0, the time would come out a thousand times larger.
        b.old_packet(1, 5'000'000'123ULL, link_data(5, false, frame));
        const read_result back = read_in_pieces(b.bytes_out(), 3);
        ASSERT_TRUE(back.finished) << back.error;
        ASSERT_EQ(back.records.size(), 1u);
        EXPECT_EQ(back.records[0].bytes, frame);
        EXPECT_EQ(back.records[0].time_us, 5'000'000LL) << "the second interface counts nanoseconds";
        EXPECT_EQ(back.records[0].direction, 5);
    }
}

TEST(Pcap, ReadsPcapngInBothByteOrdersPassingOverBlocksWithoutPackets) {
    const bytes first = packet(1, TYPE_DATA, 3, "hi");
    const bytes second = packet(1, TYPE_ACK, 3);
    for (bool big : {false, true}) {
        pcapng_builder b(big);
        b.section();
        b.interface(147);     // microseconds, the default
        b.interface(147, 9);  // nanoseconds
        b.other(5, 100);      // interface statistics
        b.packet(0, 1'700'000'000'000'001ULL, link_data(4, false, first));
        // Skipping has to work on the length alone, also when the block arrives one byte at a
        // time. A size limit applied to this block would refuse the file.
        b.other(0x00000BAD, 300000);  // a custom block larger than any record: skipped, not kept
        // The last three digits are nanoseconds below a microsecond, so 2999 is cut to 2 and not
        // rounded to 3.
        b.packet(1, 1'700'000'000'000'002'999ULL, link_data(5, true, second));
        b.simple_packet(link_data(0, false, {0x42}));
        // A new section numbers its interfaces afresh, here with binary
        // fractions of a second (2^-10).
        b.section();
        b.interface(147, 0x80 | 10);
        // The high bit of the resolution makes it a power of two: 3584 ticks of 1/1024 s are 3.5
        // s. If interface 0 of the first section were still in use, the time would be 3584
        // microseconds instead of 3500000.
        b.packet(0, 1024 * 3 + 512, link_data(1, false, {0x43}));
        for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
            const read_result back = read_in_pieces(b.bytes_out(), piece);
            ASSERT_TRUE(back.finished) << back.error;
            ASSERT_EQ(back.records.size(), 4u);
            EXPECT_EQ(back.records[0].bytes, first);
            EXPECT_EQ(back.records[0].time_us, 1'700'000'000'000'001LL);
            EXPECT_EQ(back.records[0].direction, 4);
            EXPECT_EQ(back.records[1].bytes, second);
            EXPECT_EQ(back.records[1].time_us, 1'700'000'000'000'002LL);
            EXPECT_TRUE(back.records[1].lost);
            EXPECT_EQ(back.records[2].bytes, bytes{0x42});
            EXPECT_EQ(back.records[3].time_us, 3'500'000);
            EXPECT_EQ(back.records[3].direction, 1);
        }
    }
}

TEST(Pcap, RefusesWhatItCannotReadAndKeepsTheRecordsBefore) {
    const bytes good = link_data(0, false, packet(1, TYPE_ACK, 0));
    struct Case {
        const char *name;
        bytes file;
        std::size_t records_before;
        const char *reason;
    };
    std::vector<Case> cases;
    {
        bytes f = classic_file(false, false, 147, 1, 0, good);
        // Drops bytes from the end of the data, so the record header is complete and promises more
        // than the file holds.
        f.resize(f.size() - 3);
        cases.push_back({"a record cut short", f, 0, "cut short in the middle of record 1"});
    }
    {
        bytes f = classic_file(false, false, 147, 1, 0, good);
        // Leaves the 24 bytes of the file header and only 6 of the 16 bytes of the record header.
        f.resize(30);
        cases.push_back({"a record header cut short", f, 0, "cut short in the middle of record 1"});
    }
    {
        bytes f = classic_file(false, false, 147, 1, 0, good);
        const bytes second = classic_file(false, false, 147, 2, 0, link_data(0, false, {1}));
        // Takes just the two time words of the second file's record; the lengths are then put in
        // by hand. No data follows, so the refusal has to come from the length and not from
        // waiting for the bytes.
        bytes head(second.begin() + 24, second.begin() + 32);
        le32(head, static_cast<std::uint32_t>(SNAPLEN + 1));
        le32(head, static_cast<std::uint32_t>(SNAPLEN + 1));
        cases.push_back({"a record larger than the largest", join({f, head}), 1, "record 2 holds 262145 bytes"});
    }
    cases.push_back({"a record without its direction header", classic_file(false, false, 147, 1, 0, {1, 0, 0}), 0,
                     "shorter than its 4-byte direction header"});
    cases.push_back({"an unknown header version", classic_file(false, false, 147, 1, 0, hex("02 00 00 00 10 02")), 0,
                     "direction header version 2, not 1"});
    {
        pcapng_builder b(false);
        b.section();
        b.interface(147);
        b.packet(0, 1, good);
        // Interface numbers count from 0 in the order described, so with one interface 1 is
        // already out of range. The packet on interface 0 before it is kept.
        b.packet(1, 2, good);
        cases.push_back({"a packet on an interface not described", b.bytes_out(), 1, "no interface 1"});
    }
    {
        pcapng_builder b(false);
        b.section();
        b.interface(1);
        b.packet(0, 1, good);
        cases.push_back({"a pcapng packet of another link type", b.bytes_out(), 0, "link type 1 is not klov's"});
    }
    {
        pcapng_builder b(false);
        b.section();
        b.interface(147);
        bytes f = b.bytes_out();
        // An enhanced packet block whose trailing length differs.
        bytes block;
        le32(block, 6);
        // The 32 is right: 8 bytes of type and length, 20 of body and 4 for the trailing length.
        // Only the 36 at the end disagrees.
        le32(block, 32);
        for (int i = 0; i < 5; ++i) le32(block, 0);
        le32(block, 36);
        cases.push_back({"block lengths that differ", join({f, block}), 0, "two lengths differ"});
    }
    {
        pcapng_builder b(false);
        b.section();
        bytes f = b.bytes_out();
        bytes block;
        le32(block, 6);
        // The file ends after these 8 bytes, so the length has to be judged as soon as it is read;
        // otherwise the reason would be a file cut short.
        le32(block, 13);
        cases.push_back({"a block length not a multiple of 4", join({f, block}), 0, "not a multiple of 4"});
    }
    {
        pcapng_builder b(false);
        b.section();
        b.interface(147);
        bytes f = b.bytes_out();
        bytes block;
        le32(block, 6);
        // A multiple of 4, so it passes that check and meets the size limit. The limit is for
        // blocks that hold packets: a larger block of an unused type is passed over in the test
        // above.
        le32(block, static_cast<std::uint32_t>(SNAPLEN + 8192));
        cases.push_back({"a packet block larger than any record", join({f, block}), 0, "more than the largest"});
    }
    {
        pcapng_builder b(false);
        b.section();
        bytes block;
        le32(block, 6);
        // Also a multiple of 4, but too small for type and two lengths. Subtracting the 12 of the
        // frame from it without a check would wrap below zero.
        le32(block, 8);
        cases.push_back({"a block of 8 bytes", join({b.bytes_out(), block}), 0,
                         "a pcapng block of 8 bytes, shorter than the 12 of a block's frame"});
    }
    {
        // Two captures joined by cat: the second file header is no record.
        const bytes f = classic_file(false, false, 147, 1, 0, good);
        // Read as a record header, the second file header would look valid: the magic as seconds,
        // the version as 262146 microseconds, and its two zero words as lengths of 0. It would
        // pass as an empty record, so the reader has to know it by its magic.
        cases.push_back({"two captures joined", join({f, f}), 1, "a second capture's file header follows record 1"});
    }
    {
        // The largest timestamp would wrap into the past as microseconds.
        pcapng_builder b(false);
        b.section();
        b.interface(147);
        b.packet(0, 2, good);
        // As a signed 64-bit count this would be -1, a microsecond before 1970. The packet at 2
        // ticks before it shows that the records up to there are kept.
        b.packet(0, UINT64_MAX, good);
        cases.push_back({"a timestamp of 2^64 - 1 ticks", b.bytes_out(), 1, "past the year 294247"});
    }
    cases.push_back({"no magic", hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C"), 0, "no pcap or pcapng magic"});
    cases.push_back({"too short for a header", hex("D4 C3 B2 A1 02 00"), 0, "too short"});
    for (const Case &c : cases) {
        // Pieces of 3 bytes split the 4-byte fields, so the reasons and record numbers must not
        // depend on a header arriving whole.
        const read_result back = read_in_pieces(c.file, 3);
        EXPECT_FALSE(back.finished) << c.name;
        EXPECT_EQ(back.records.size(), c.records_before) << c.name;
        EXPECT_NE(back.error.find(c.reason), std::string::npos) << c.name << ": " << back.error;
    }
}

TEST(Pcap, TellsACaptureFileByItsFirstBytes) {
    struct Case {
        const char *start;
        bool capture;
    };
    // The pcapng block type reads the same in both directions and gives no byte order, so the
    // magic at byte 8 must be there as well: 12 bytes are needed, and the four type bytes alone
    // are not enough. The pcap magics are told from 8 bytes, while three bytes of one are too few.
    for (const Case &c :
         {Case{"D4 C3 B2 A1 02 00 04 00 00 00 00 00", true}, Case{"A1 B2 C3 D4 00 02 00 04", true},
          Case{"4D 3C B2 A1 02 00 04 00", true}, Case{"A1 B2 3C 4D 00 02 00 04", true},
          Case{"0A 0D 0D 0A 1C 00 00 00 4D 3C 2B 1A", true}, Case{"0A 0D 0D 0A 00 00 00 1C 1A 2B 3C 4D", true},
          // Text that starts with "\n\r\r\n" is no capture.
          Case{"0A 0D 0D 0A 31 30 20 30 32 0A 0D 0A", false}, Case{"0A 0D 0D 0A", false},
          Case{"31 30 20 30 32 20 30 31", false}, Case{"D4 C3 B2", false}}) {
        EXPECT_EQ(is_capture_file(hex(c.start)), c.capture) << c.start;
    }
}

TEST(Pcap, NamesTheDirectionsAsTheToolDoes) {
    EXPECT_EQ(direction_name(0), "a->b");
    EXPECT_EQ(direction_name(1), "b->a");
    EXPECT_EQ(direction_name(2), "dev>lnk");
    EXPECT_EQ(direction_name(3), "lnk>dev");
    EXPECT_EQ(direction_name(4), "tx");
    EXPECT_EQ(direction_name(5), "rx");
    // A code without a name is shown by its number, so a record with an unknown direction byte can
    // still be printed.
    EXPECT_EQ(direction_name(9), "direction 9");
}

}  // namespace
}  // namespace klov::monitor::testing
