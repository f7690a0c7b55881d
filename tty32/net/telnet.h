// The byte stream of a network line, both kinds:
//
//  - raw TCP ("socket://"): the stream is the line, byte for byte;
//  - telnet with the COM-port option ("rfc2217://"): data bytes 0xFF travel
//    doubled, commands start with IAC, and the line settings and purges go to
//    the server as COM-port subnegotiations that it confirms.
//
// `line_session` is the whole client side of that stream, with no socket in
// it: the caller hands it the bytes that came from the network and sends what
// it has queued. It decodes data out of the stream, answers option
// negotiation, records the server's confirmations and encodes outgoing data
// and commands into one fixed transmit buffer, in the order they were queued.
// Nothing is allocated; every input, however malformed, is bounded.
#ifndef TTY32_NET_TELNET_H
#define TTY32_NET_TELNET_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace tty32::net {

// Telnet commands.
constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t SE = 240;

// Telnet options this client uses.
constexpr std::uint8_t OPTION_BINARY = 0;
constexpr std::uint8_t OPTION_SUPPRESS_GO_AHEAD = 3;
constexpr std::uint8_t OPTION_COM_PORT = 44;

// COM-port commands from the client; the server confirms each with the same
// code plus COM_SERVER_OFFSET.
constexpr std::uint8_t COM_SIGNATURE = 0;
constexpr std::uint8_t COM_SET_BAUDRATE = 1;
constexpr std::uint8_t COM_SET_DATASIZE = 2;
constexpr std::uint8_t COM_SET_PARITY = 3;
constexpr std::uint8_t COM_SET_STOPSIZE = 4;
constexpr std::uint8_t COM_SET_CONTROL = 5;
constexpr std::uint8_t COM_NOTIFY_LINESTATE = 6;
constexpr std::uint8_t COM_NOTIFY_MODEMSTATE = 7;
constexpr std::uint8_t COM_FLOWCONTROL_SUSPEND = 8;
constexpr std::uint8_t COM_FLOWCONTROL_RESUME = 9;
constexpr std::uint8_t COM_SET_LINESTATE_MASK = 10;
constexpr std::uint8_t COM_SET_MODEMSTATE_MASK = 11;
constexpr std::uint8_t COM_PURGE_DATA = 12;
constexpr std::uint8_t COM_CODE_COUNT = 13;
constexpr std::uint8_t COM_SERVER_OFFSET = 100;

// Values of the line-setting commands.
constexpr std::uint8_t COM_PARITY_NONE = 1;
constexpr std::uint8_t COM_PARITY_ODD = 2;
constexpr std::uint8_t COM_PARITY_EVEN = 3;
constexpr std::uint8_t COM_PARITY_MARK = 4;
constexpr std::uint8_t COM_PARITY_SPACE = 5;
constexpr std::uint8_t COM_STOP_ONE = 1;
constexpr std::uint8_t COM_STOP_TWO = 2;
constexpr std::uint8_t COM_CONTROL_NONE = 1;
constexpr std::uint8_t COM_CONTROL_RTSCTS = 3;
constexpr std::uint8_t COM_PURGE_RECEIVE = 1;   // what the server holds from the device
constexpr std::uint8_t COM_PURGE_TRANSMIT = 2;  // what the server holds for the device
constexpr std::uint8_t COM_PURGE_BOTH = 3;

// The longest subnegotiation value kept; longer ones (a signature text) are
// cut, and the rest is skipped up to IAC SE.
constexpr std::size_t SUBNEGOTIATION_VALUE_MAX = 16;

// One step of the telnet decoder.
enum class telnet_event_kind {
    none,            // the byte was part of a command still being read
    data,            // `byte` is a data byte
    negotiation,     // `verb` (WILL WONT DO DONT) for `option`
    command,         // a two-byte command `verb` (NOP, GA, ...)
    subnegotiation,  // a complete IAC SB ... IAC SE; see value()
};

struct telnet_event {
    telnet_event_kind kind = telnet_event_kind::none;
    std::uint8_t byte = 0;
    std::uint8_t verb = 0;
    std::uint8_t option = 0;
};

// Splits a telnet byte stream into data and commands, one byte at a time.
// IAC IAC is one data byte 0xFF, also inside a subnegotiation's value. An
// IAC followed by anything but SE or IAC inside a subnegotiation ends it
// unfinished: the subnegotiation is dropped and the byte read as a command.
class telnet_decoder {
public:
    telnet_event feed(std::uint8_t byte);

    // Valid after a subnegotiation event until the next feed().
    std::uint8_t option() const { return sb_option_; }
    const std::uint8_t *value() const { return sb_value_.data(); }
    std::size_t value_size() const { return sb_size_; }
    bool value_cut() const { return sb_cut_; }

private:
    enum class state { data, iac, negotiation, sb_option, sb_value, sb_iac };
    state state_ = state::data;
    std::uint8_t verb_ = 0;
    std::uint8_t sb_option_ = 0;
    std::size_t sb_size_ = 0;
    bool sb_cut_ = false;
    std::array<std::uint8_t, SUBNEGOTIATION_VALUE_MAX> sb_value_{};
};

// Copies data into out with every 0xFF doubled, as far as out has room for
// whole encoded bytes.
struct encode_result {
    std::size_t consumed = 0;  // data bytes taken
    std::size_t produced = 0;  // bytes written to out
};
encode_result encode_data(const std::uint8_t *data, std::size_t size, std::uint8_t *out, std::size_t room);

// IAC SB COM-PORT code value IAC SE, with 0xFF in the value doubled. Its
// length, or 0 when it does not fit into room.
std::size_t encode_com_port(std::uint8_t code, const std::uint8_t *value, std::size_t size, std::uint8_t *out,
                            std::size_t room);

// Line settings as they go to a COM-port server.
struct com_line_settings {
    std::uint32_t baud = 9600;
    std::uint8_t data_bits = 8;
    std::uint8_t parity = COM_PARITY_NONE;
    std::uint8_t stop_bits = COM_STOP_ONE;
    std::uint8_t control = COM_CONTROL_NONE;
};

enum class line_protocol { raw, telnet };

// The client side of one network line's byte stream.
class line_session {
public:
    // Room of the transmit buffer: a packet of the largest size with every
    // byte doubled, and the commands that may come with it.
    static constexpr std::size_t TRANSMIT_ROOM = 2048;

    explicit line_session(line_protocol protocol = line_protocol::raw) { reset(protocol); }

    // Forgets everything: an empty transmit buffer, no option agreed. A
    // telnet session then queues its opening offers: WILL and DO BINARY,
    // WILL and DO SUPPRESS-GO-AHEAD, WILL COM-PORT-OPTION.
    void reset(line_protocol protocol);

    line_protocol protocol() const { return protocol_; }

    // Decodes `size` bytes from the network; the data bytes among them go to
    // `data` (which has room for `size` bytes, as data never outgrows its
    // encoding) and their number is returned; `data` may be `bytes` itself,
    // for decoding in place. Answers to negotiation are queued for
    // transmission; confirmations are recorded.
    std::size_t receive(const std::uint8_t *bytes, std::size_t size, std::uint8_t *data);

    // Queues data for transmission (0xFF doubled on a telnet line), as much as
    // fits: the number of data bytes taken.
    std::size_t queue_data(const std::uint8_t *data, std::size_t size);

    // Queues the four line settings and the flow control, and marks each as
    // awaiting its confirmation. False (nothing queued) without room.
    bool queue_line_settings(const com_line_settings &settings);

    // Queues a purge (COM_PURGE_RECEIVE, _TRANSMIT or _BOTH). False without
    // room. A raw line has no purge to send and always succeeds.
    bool queue_purge(std::uint8_t which);

    // The bytes waiting to be sent, and how many of them the network took.
    const std::uint8_t *pending() const { return transmit_.data() + head_; }
    std::size_t pending_size() const { return tail_ - head_; }
    void sent(std::size_t count);
    // Drops what waits to be sent (on a raw line, where it is all data).
    void discard_pending() {
        head_ = 0;
        tail_ = 0;
    }

    // The server has agreed to the COM-port option (IAC DO COM-PORT-OPTION),
    // or has refused it.
    bool com_port_agreed() const { return us_[OPTION_COM_PORT] == option_state::yes; }
    bool com_port_refused() const { return com_port_refused_; }
    // Both ends have agreed to send binary data.
    bool binary_agreed() const {
        return us_[OPTION_BINARY] == option_state::yes && him_[OPTION_BINARY] == option_state::yes;
    }

    // A command of this client code was queued and its confirmation has not
    // come yet.
    bool awaiting(std::uint8_t code) const { return code < COM_CODE_COUNT && awaiting_[code]; }
    bool awaiting_any_setting() const;
    // The value of the last confirmation of this code (the first byte, or the
    // rate in network order for SET-BAUDRATE); 0 before any.
    std::uint32_t confirmed_value(std::uint8_t code) const { return code < COM_CODE_COUNT ? confirmed_[code] : 0; }

    // Answers that did not fit into the transmit buffer and were dropped.
    std::size_t dropped_answers() const { return dropped_answers_; }

private:
    enum class option_state : std::uint8_t { no, want_yes, yes };

    bool room_for(std::size_t size);
    bool append(const std::uint8_t *bytes, std::size_t size);
    void answer(std::uint8_t verb, std::uint8_t option);
    void offer(std::uint8_t verb, std::uint8_t option);
    void on_negotiation(std::uint8_t verb, std::uint8_t option);
    void on_subnegotiation();
    bool queue_command(std::uint8_t code, const std::uint8_t *value, std::size_t size);

    line_protocol protocol_ = line_protocol::raw;
    telnet_decoder decoder_{};
    // What this end does (WILL/WONT) and what it wants the server to do
    // (DO/DONT), per option, as in the usual telnet option table.
    std::array<option_state, 256> us_{};
    std::array<option_state, 256> him_{};
    bool com_port_refused_ = false;
    std::array<bool, COM_CODE_COUNT> awaiting_{};
    std::array<std::uint32_t, COM_CODE_COUNT> confirmed_{};
    std::size_t dropped_answers_ = 0;
    // Bytes to send are transmit_[head_, tail_).
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::array<std::uint8_t, TRANSMIT_ROOM> transmit_{};
};

}  // namespace tty32::net

#endif  // TTY32_NET_TELNET_H
