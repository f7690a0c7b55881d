// The byte stream of network lines without a socket: decoding data and
// commands, doubling 0xFF, answering option negotiation, and the COM-port
// commands and their confirmations.
#include "telnet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tty32::net {
namespace {

using bytes = std::vector<std::uint8_t>;

// Copies what waits to be sent and leaves it in the session. Only sent() removes it.
bytes pending_of(const line_session &session) {
    return bytes(session.pending(), session.pending() + session.pending_size());
}

// A telnet session whose opening offers have been sent.
line_session opened_telnet() {
    // Marking the opening offers as sent empties the pending bytes, so what a test finds there
    // later was caused by its own input.
    line_session session(line_protocol::telnet);
    session.sent(session.pending_size());
    return session;
}

// Decoding drops bytes and never adds any, so a buffer of the input's size is enough. It is then
// cut to the count that receive() returns.
bytes receive_all(line_session &session, const bytes &input) {
    bytes data(input.size());
    data.resize(session.receive(input.data(), input.size(), data.data()));
    return data;
}

// The same input handed over one byte per call.
bytes receive_bytewise(line_session &session, const bytes &input) {
    bytes data;
    for (std::uint8_t byte : input) {
        std::uint8_t out = 0;
        // A call gives 0 while the byte belongs to a command or is the first half of a doubled
        // 0xFF. The session has to remember where it stands between calls.
        if (session.receive(&byte, 1, &out) == 1) {
            data.push_back(out);
        }
    }
    return data;
}

TEST(TelnetDecode, DataAndCommandsAreSeparatedWhateverTheChunking) {
    struct Case {
        const char *name;
        bytes input;
        bytes data;
    };
    // The subtle rows are the last three. SE ends a value only straight after IAC; on its own it
    // is a value byte. In the cut subnegotiation, IAC DO 1 ends the value and is then read as a
    // negotiation itself, so the 1 is not data and 0x33 is. A stray IAC SE is dropped like other
    // two-byte commands.
    const Case cases[] = {
        {"plain bytes", {0x10, 0x02, 0x41, 0x10, 0x03}, {0x10, 0x02, 0x41, 0x10, 0x03}},
        {"doubled 0xFF is one data byte", {0x01, IAC, IAC, 0x02}, {0x01, 0xFF, 0x02}},
        {"two doubled 0xFF in a row", {IAC, IAC, IAC, IAC}, {0xFF, 0xFF}},
        {"a two-byte command is dropped", {0x01, IAC, 241, 0x02}, {0x01, 0x02}},
        {"negotiation is not data", {0x01, IAC, WILL, OPTION_BINARY, 0x02}, {0x01, 0x02}},
        {"negotiation of option 255 is not data", {IAC, DO, 255, 0x05}, {0x05}},
        {"a subnegotiation with doubled 0xFF in its value",
         {0x07, IAC, SB, OPTION_COM_PORT, 101, 0x00, IAC, IAC, IAC, IAC, 0x00, IAC, SE, 0x08},
         {0x07, 0x08}},
        {"SE inside a value is a value byte", {IAC, SB, OPTION_COM_PORT, 102, SE, 0x08, IAC, SE, 0x09}, {0x09}},
        {"a subnegotiation cut by a command ends there",
         {IAC, SB, OPTION_COM_PORT, 101, 0x00, IAC, DO, 1, 0x33},
         {0x33}},
        {"SE without SB is a command", {0x01, IAC, SE, 0x02}, {0x01, 0x02}},
    };
    // Fresh sessions for the two runs, so that neither the option state nor a half-read command
    // passes from one to the other.
    for (const Case &c : cases) {
        line_session whole = opened_telnet();
        EXPECT_EQ(receive_all(whole, c.input), c.data) << c.name;
        line_session split = opened_telnet();
        EXPECT_EQ(receive_bytewise(split, c.input), c.data) << c.name << ", byte by byte";
    }
}

TEST(TelnetDecode, LongSubnegotiationValueIsCutAndTheDataAfterItKept) {
    telnet_decoder decoder;
    // The code 100 counts as the first byte of the value. With the 40 letters that follow, 41
    // bytes are offered, more than the decoder keeps.
    bytes input = {IAC, SB, OPTION_COM_PORT, 100};
    for (int i = 0; i < 40; ++i) {
        input.push_back(static_cast<std::uint8_t>('a' + i % 26));
    }
    input.insert(input.end(), {IAC, SE, 0x42});
    int subnegotiations = 0;
    bytes data;
    for (std::uint8_t byte : input) {
        const telnet_event event = decoder.feed(byte);
        // The event comes at the closing SE, and the value is read before the next byte is fed.
        // The bytes kept are the first ones, so the code at index 0 survives the cut.
        if (event.kind == telnet_event_kind::subnegotiation) {
            ++subnegotiations;
            EXPECT_EQ(decoder.option(), OPTION_COM_PORT);
            EXPECT_EQ(decoder.value_size(), SUBNEGOTIATION_VALUE_MAX);
            EXPECT_TRUE(decoder.value_cut());
            EXPECT_EQ(decoder.value()[0], 100);
            EXPECT_EQ(decoder.value()[1], 'a');
        } else if (event.kind == telnet_event_kind::data) {
            data.push_back(event.byte);
        }
    }
    // The letters past the limit must neither turn into data nor raise a second event.
    EXPECT_EQ(subnegotiations, 1);
    EXPECT_EQ(data, bytes{0x42});
}

TEST(TelnetEncode, EveryFFIsDoubledAndNeverSplitAtTheEndOfRoom) {
    const bytes data = {0x10, 0xFF, 0x03, 0xFF, 0xFF};
    std::uint8_t out[16] = {};
    // Three of the five bytes are 0xFF and take two places each, so 5 bytes in give 8 out.
    const encode_result all = encode_data(data.data(), data.size(), out, sizeof out);
    EXPECT_EQ(all.consumed, 5u);
    EXPECT_EQ(bytes(out, out + all.produced), (bytes{0x10, 0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Room for 0x10 and half of the doubled 0xFF: the 0xFF waits whole.
    const encode_result part = encode_data(data.data(), data.size(), out, 2);
    // 0x10 fills one of the two places and the doubled 0xFF does not fit in the other. The caller
    // goes on from `consumed`, here at the 0xFF.
    EXPECT_EQ(part.consumed, 1u);
    EXPECT_EQ(part.produced, 1u);
}

TEST(TelnetEncode, ComPortCommandsAreFramedWithTheirValueDoubled) {
    struct Case {
        const char *name;
        std::uint8_t code;
        bytes value;
        bytes encoded;
    };
    // Rates go out as four bytes, highest first: 9600 is 0x00002580. 65535 is 0x0000FFFF, and its
    // two 0xFF bytes become four, or the server would take them for the start of a command.
    const Case cases[] = {
        {"rate 9600", COM_SET_BAUDRATE, {0x00, 0x00, 0x25, 0x80}, {IAC, SB, 44, 1, 0x00, 0x00, 0x25, 0x80, IAC, SE}},
        {"rate 65535 doubles two bytes",
         COM_SET_BAUDRATE,
         {0x00, 0x00, 0xFF, 0xFF},
         {IAC, SB, 44, 1, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, IAC, SE}},
        {"purge both", COM_PURGE_DATA, {3}, {IAC, SB, 44, 12, 3, IAC, SE}},
        {"empty value", COM_SIGNATURE, {}, {IAC, SB, 44, 0, IAC, SE}},
    };
    for (const Case &c : cases) {
        std::uint8_t out[32] = {};
        // A cut frame would leave the server inside a subnegotiation, swallowing the data that
        // follows, so the encoder writes the whole frame or reports 0.
        const std::size_t length = encode_com_port(c.code, c.value.data(), c.value.size(), out, sizeof out);
        EXPECT_EQ(bytes(out, out + length), c.encoded) << c.name;
        // One byte less room than needed gives nothing at all.
        EXPECT_EQ(encode_com_port(c.code, c.value.data(), c.value.size(), out, c.encoded.size() - 1), 0u) << c.name;
    }
}

TEST(TelnetSession, OpensWithItsOffersAndARawLineWithNothing) {
    line_session telnet(line_protocol::telnet);
    // Five offers of three bytes, 15 in all. Options 0 and 3 are asked for in both directions, 44
    // only for this end, which is the one that sends the COM-port commands.
    EXPECT_EQ(pending_of(telnet), (bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44}));
    line_session raw(line_protocol::raw);
    EXPECT_EQ(raw.pending_size(), 0u);
}

// An answer goes out only when a request changes the state or has to be refused. If agreements
// were answered too, two ends could acknowledge each other without end.
TEST(TelnetSession, AnswersNegotiationOnceAndNeverAnswersItsOwnOffersAnswers) {
    struct Case {
        const char *name;
        bytes from_server;
        bytes answer;
    };
    // The offers already sent decide these rows. DO 0 agrees to the earlier WILL 0 and gets
    // silence; a DONT 0 after it changes the state and gets WONT 0. The two directions are kept
    // apart: 44 is offered by this end, yet WILL 44 from the server is refused with DONT 44.
    const Case cases[] = {
        {"agreement to offers is not answered", {IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3, IAC, DO, 44}, {}},
        {"an agreed option asked again is not answered", {IAC, DO, 0, IAC, DO, 0, IAC, WILL, 0, IAC, WILL, 0}, {}},
        {"an option this end does not do is refused", {IAC, DO, 1}, {IAC, WONT, 1}},
        {"an option the server offers and this end does not want is refused", {IAC, WILL, 1}, {IAC, DONT, 1}},
        {"COM-PORT from the server's side is refused", {IAC, WILL, 44}, {IAC, DONT, 44}},
        {"a refused offer is not answered", {IAC, DONT, 0, IAC, WONT, 3}, {}},
        {"turning off an agreed option is confirmed", {IAC, DO, 0, IAC, DONT, 0}, {IAC, WONT, 0}},
        {"the server stopping an agreed option is confirmed", {IAC, WILL, 3, IAC, WONT, 3}, {IAC, DONT, 3}},
        {"an option never on turned off is not answered", {IAC, WONT, 1, IAC, DONT, 24}, {}},
    };
    for (const Case &c : cases) {
        line_session session = opened_telnet();
        // Negotiation must not leak into the data, whatever answer it causes.
        EXPECT_TRUE(receive_all(session, c.from_server).empty()) << c.name;
        EXPECT_EQ(pending_of(session), c.answer) << c.name;
    }
}

TEST(TelnetSession, AgreementAndRefusalOfTheComPortOption) {
    line_session agreed = opened_telnet();
    EXPECT_FALSE(agreed.com_port_agreed());
    // Binary transfer is agreed separately for each direction, so both DO 0 and WILL 0 are given
    // before binary_agreed() is checked.
    receive_all(agreed, {IAC, DO, 44, IAC, DO, 0, IAC, WILL, 0});
    EXPECT_TRUE(agreed.com_port_agreed());
    EXPECT_TRUE(agreed.binary_agreed());

    line_session refused = opened_telnet();
    receive_all(refused, {IAC, DONT, 44});
    EXPECT_FALSE(refused.com_port_agreed());
    // com_port_agreed() is also false before the server has answered, as checked above.
    // com_port_refused() tells a refusal from an answer still to come.
    EXPECT_TRUE(refused.com_port_refused());
}

TEST(TelnetSession, LineSettingsGoOutInOrderAndTheirConfirmationsAreRecorded) {
    line_session session = opened_telnet();
    com_line_settings settings{};
    settings.baud = 115200;
    settings.data_bits = 7;
    settings.parity = COM_PARITY_EVEN;
    settings.stop_bits = COM_STOP_TWO;
    settings.control = COM_CONTROL_RTSCTS;
    ASSERT_TRUE(session.queue_line_settings(settings));
    // The rate 115200 is 0x0001C200, sent as four bytes. The other settings take one byte each, in
    // the order of their codes 2 to 5.
    EXPECT_EQ(pending_of(session), (bytes{IAC, SB, 44, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE,  //
                                          IAC, SB, 44, 2, 7,    IAC,  SE,                   //
                                          IAC, SB, 44, 3, 3,    IAC,  SE,                   //
                                          IAC, SB, 44, 4, 2,    IAC,  SE,                   //
                                          IAC, SB, 44, 5, 3,    IAC,  SE}));
    // The settings count as awaited from the moment they are queued; sent() has not been called
    // here.
    EXPECT_TRUE(session.awaiting_any_setting());
    EXPECT_TRUE(session.awaiting(COM_SET_BAUDRATE));

    // Confirmations come with data between them, split anywhere.
    const bytes from_server = {IAC, SB,  44, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE,  0x55, IAC, SB, 44,  102, 7,   IAC,
                               SE,  IAC, SB, 44,  103,  3,    IAC,  SE,   IAC, IAC, IAC,  SB,  44, 104, 2,   IAC, SE};
    // A confirmation carries the code of its command plus 100, so 101 answers 1. Between the
    // frames stand 0x55 and a doubled 0xFF, which must come out as two data bytes.
    EXPECT_EQ(receive_bytewise(session, from_server), (bytes{0x55, 0xFF}));
    EXPECT_FALSE(session.awaiting(COM_SET_BAUDRATE));
    EXPECT_EQ(session.confirmed_value(COM_SET_BAUDRATE), 115200u);
    EXPECT_EQ(session.confirmed_value(COM_SET_DATASIZE), 7u);
    EXPECT_EQ(session.confirmed_value(COM_SET_PARITY), 3u);
    EXPECT_EQ(session.confirmed_value(COM_SET_STOPSIZE), 2u);
    // Flow control is not confirmed yet, so the settings are still awaited.
    EXPECT_TRUE(session.awaiting(COM_SET_CONTROL));
    EXPECT_TRUE(session.awaiting_any_setting());
    // 105 confirms code 5, the last one open.
    receive_all(session, {IAC, SB, 44, 105, 3, IAC, SE});
    EXPECT_FALSE(session.awaiting_any_setting());
}

TEST(TelnetSession, NotificationsAndServerRequestsConfirmNothing) {
    line_session session = opened_telnet();
    // Code 12 goes out, so only 112 under option 44 may end the wait.
    ASSERT_TRUE(session.queue_purge(COM_PURGE_BOTH));
    session.sent(session.pending_size());
    EXPECT_TRUE(session.awaiting(COM_PURGE_DATA));
    // Line state, modem state, flow suspend, a signature request, an SB of
    // another option and an empty SB: none is the purge's confirmation.
    receive_all(session, {IAC, SB,  44, 106, 0x60, IAC, SE, IAC, SB, 44, 107, 0x30, IAC, SE, IAC, SB, 44, 108, IAC,
                          SE,  IAC, SB, 44,  0,    IAC, SE, IAC, SB, 24, 112, 3,    IAC, SE, IAC, SB, 44, IAC, SE});
    // The frame for option 24 also carries 112, so the option has to be compared as well as the
    // code. The empty SB has no code byte to look at.
    EXPECT_TRUE(session.awaiting(COM_PURGE_DATA));
    // None of these frames is answered either.
    EXPECT_EQ(session.pending_size(), 0u);
    receive_all(session, {IAC, SB, 44, 112, 3, IAC, SE});
    EXPECT_FALSE(session.awaiting(COM_PURGE_DATA));
    EXPECT_EQ(session.confirmed_value(COM_PURGE_DATA), 3u);
}

TEST(TelnetSession, EveryByteValueSurvivesTheRoundTrip) {
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    bytes data;
    for (int i = 0; i < 256; ++i) {
        data.push_back(static_cast<std::uint8_t>(i));
    }
    for (int i = 0; i < 700; ++i) {
        // Mostly 0xFF and 0x10, as packets with check bytes often are.
        const unsigned pick = random() % 4;
        // One byte in four is 0x10, one in four is random, and the remaining half are 0xFF.
        data.push_back(pick == 0 ? 0x10 : pick == 1 ? static_cast<std::uint8_t>(random()) : 0xFF);
    }
    for (line_protocol protocol : {line_protocol::telnet, line_protocol::raw}) {
        line_session sender(protocol);
        // The sender's opening offers are dropped, so the receiver sees data alone. A raw session
        // has none, and the call then removes 0 bytes.
        sender.sent(sender.pending_size());
        line_session receiver(protocol);
        bytes received;
        std::size_t offered = 0;
        while (offered < data.size()) {
            // queue_data() may take only part of what it is offered. The pending bytes are cleared
            // on each turn, so there is room again and the loop moves on.
            offered += sender.queue_data(data.data() + offered, data.size() - offered);
            // Grows by the encoded size, decodes into the new space, then trims to what came out.
            // With 100 bytes received and 40 pending that decode to 30, the size goes to 140,
            // writing starts at 100, and 140 - 40 + 30 leaves 130. sent() must come last, since
            // the sums and the source pointer rely on the pending bytes.
            received.resize(received.size() + sender.pending_size());
            const std::size_t got = receiver.receive(sender.pending(), sender.pending_size(),
                                                     received.data() + received.size() - sender.pending_size());
            received.resize(received.size() - sender.pending_size() + got);
            sender.sent(sender.pending_size());
        }
        EXPECT_EQ(received, data) << (protocol == line_protocol::telnet ? "telnet" : "raw");
    }
}

TEST(TelnetSession, AFullTransmitBufferTakesPartAndNeverHalfAnFF) {
    line_session session = opened_telnet();
    const bytes ones(line_session::TRANSMIT_ROOM, 0xFF);
    const std::size_t taken = session.queue_data(ones.data(), ones.size());
    // A 0xFF takes two places, so the buffer is full after half as many bytes.
    EXPECT_EQ(taken, line_session::TRANSMIT_ROOM / 2);
    EXPECT_EQ(session.pending_size(), line_session::TRANSMIT_ROOM);
    EXPECT_EQ(session.queue_data(ones.data(), ones.size()), 0u);
    // A command that does not fit is refused, and the caller learns of it from the result.
    EXPECT_FALSE(session.queue_purge(COM_PURGE_BOTH));
    // What the network took makes room again, at the front of the buffer.
    session.sent(100);
    // The 100 places set free hold 50 doubled 0xFF.
    EXPECT_EQ(session.queue_data(ones.data(), ones.size()), 50u);
    EXPECT_EQ(session.pending_size(), line_session::TRANSMIT_ROOM);
    EXPECT_EQ(session.pending()[0], 0xFF);
}

TEST(TelnetSession, InPlaceDecodingGivesTheSameData) {
    const bytes input = {0x01, IAC, IAC, IAC, WILL, 0,   0x02, IAC,  SB,  44, 101,
                         0,    0,   IAC, IAC, 0,    IAC, SE,   0xFE, IAC, IAC};
    line_session copy = opened_telnet();
    const bytes expected = receive_all(copy, input);
    line_session in_place = opened_telnet();
    bytes buffer = input;
    // Source and destination are the same memory. This works only while the write position never
    // passes the read position, so a decoder that wrote ahead would spoil input it has not read
    // yet.
    buffer.resize(in_place.receive(buffer.data(), buffer.size(), buffer.data()));
    EXPECT_EQ(buffer, expected);
    // Compared with literal bytes too, since the two runs could agree on a wrong result. The three
    // IAC in a row are a doubled 0xFF followed by the start of WILL 0.
    EXPECT_EQ(expected, (bytes{0x01, 0xFF, 0x02, 0xFE, 0xFF}));
}

// Random streams from a server that may be hostile: the data never outgrows
// the input, the transmit buffer never overflows, and a flood of requests
// that need answers only drops answers.
TEST(TelnetSession, ArbitraryInputStaysWithinItsBounds) {
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        // The opening offers are left in place, so the transmit buffer starts with 15 bytes taken.
        line_session session(line_protocol::telnet);
        // Between 1 and 3000 bytes, so the input is never empty.
        bytes input(1 + random() % 3000);
        for (std::uint8_t &byte : input) {
            // Many IAC and command bytes, so that commands of every kind occur.
            const unsigned pick = random() % 3;
            // A third are IAC and a third lie in 240 to 255, the range of the command bytes. The
            // rest may be anything.
            byte = pick == 0   ? IAC
                   : pick == 1 ? static_cast<std::uint8_t>(240 + random() % 16)
                               : static_cast<std::uint8_t>(random());
        }
        bytes data(input.size());
        const std::size_t got = session.receive(input.data(), input.size(), data.data());
        ASSERT_LE(got, input.size());
        ASSERT_LE(session.pending_size(), line_session::TRANSMIT_ROOM);
    }
    // Requests that each need an answer, far more than the buffer holds.
    line_session flooded(line_protocol::telnet);
    bytes flood;
    for (int i = 0; i < 2000; ++i) {
        // Option 99 is refused and so never comes on. Repeating the request therefore calls for a
        // new WONT 99 each time, unlike an option already agreed.
        flood.insert(flood.end(), {IAC, DO, 99});
    }
    receive_all(flooded, flood);
    // Each request leaves either three pending bytes or one dropped answer, never part of one.
    // With the 15 bytes of offers the sum must be 15 + 6000 = 6015, wherever the buffer filled up.
    EXPECT_EQ(flooded.pending_size() + 3 * flooded.dropped_answers(), 15u + 3 * 2000u);
    // Shows that the flood really overran the buffer; without a drop the sum above would prove
    // little.
    EXPECT_GT(flooded.dropped_answers(), 0u);
}

}  // namespace
}  // namespace tty32::net
