/*
 * Turns the byte stream of a network line into data and commands, and builds the bytes that go
 * back. Received bytes go through the decoder one at a time; data is handed to the caller, while
 * negotiations and subnegotiations update the session's option tables and its record of awaited
 * confirmations. Outgoing data, answers and commands share one transmit buffer, so they leave in
 * the order they were queued. Nothing here touches a socket: the caller sends the pending bytes
 * and reports the count through sent(). reset() must run first, as it picks the protocol and
 * queues the opening telnet offers.
 */
#include "telnet.h"

#include <cstring>

namespace tty32::net {

// Takes one byte and gives at most one event. The state lives in the decoder between calls, so a
// command split over two receives is still read as one.
telnet_event telnet_decoder::feed(std::uint8_t byte) {
    telnet_event event{};
    switch (state_) {
    case state::data:
        if (byte == IAC) {
            state_ = state::iac;
        } else {
            event.kind = telnet_event_kind::data;
            event.byte = byte;
        }
        break;
    case state::iac:
        if (byte == IAC) {
            state_ = state::data;
            event.kind = telnet_event_kind::data;
            event.byte = IAC;
        } else if (byte == WILL || byte == WONT || byte == DO || byte == DONT) {
            // The verb means nothing without its option, so it is kept until the next byte brings
            // that.
            verb_ = byte;
            state_ = state::negotiation;
        } else if (byte == SB) {
            state_ = state::sb_option;
        } else {
            // SE outside a subnegotiation lands here too, as a command to skip.
            state_ = state::data;
            event.kind = telnet_event_kind::command;
            event.verb = byte;
        }
        break;
    case state::negotiation:
        state_ = state::data;
        event.kind = telnet_event_kind::negotiation;
        event.verb = verb_;
        event.option = byte;
        break;
    case state::sb_option:
        sb_option_ = byte;
        sb_size_ = 0;
        sb_cut_ = false;
        state_ = state::sb_value;
        break;
    case state::sb_value:
        if (byte == IAC) {
            state_ = state::sb_iac;
        } else if (sb_size_ < sb_value_.size()) {
            sb_value_[sb_size_++] = byte;
        } else {
            // Bytes past the end of the value buffer are dropped and the cut is marked, but
            // reading goes on, so that the closing IAC SE is still found and the value's tail is
            // not taken for data.
            sb_cut_ = true;
        }
        break;
    case state::sb_iac:
        if (byte == IAC) {
            state_ = state::sb_value;
            if (sb_size_ < sb_value_.size()) {
                sb_value_[sb_size_++] = IAC;
            } else {
                sb_cut_ = true;
            }
        } else if (byte == SE) {
            state_ = state::data;
            event.kind = telnet_event_kind::subnegotiation;
        } else {
            // A command inside a subnegotiation: the subnegotiation was never
            // finished. Read the byte as what follows an IAC.
            state_ = state::iac;
            // This goes only one level deep, since the iac state never calls feed() again.
            return feed(byte);
        }
        break;
    }
    return event;
}

// An IAC in the data is sent doubled, and the pair is never split. With room for 2 and the data
// 'A', IAC, 'B', the 'A' is written, the IAC needs 2 where 1 is left, and the result is 1
// consumed, 1 produced.
encode_result encode_data(const std::uint8_t *data, std::size_t size, std::uint8_t *out, std::size_t room) {
    encode_result result{};
    while (result.consumed < size) {
        const std::uint8_t byte = data[result.consumed];
        const std::size_t need = byte == IAC ? 2 : 1;
        if (room - result.produced < need) {
            break;
        }
        out[result.produced++] = byte;
        if (byte == IAC) {
            out[result.produced++] = IAC;
        }
        ++result.consumed;
    }
    return result;
}

std::size_t encode_com_port(std::uint8_t code, const std::uint8_t *value, std::size_t size, std::uint8_t *out,
                            std::size_t room) {
    // Six bytes frame even an empty value. The check also keeps the subtraction of the value's
    // room below from wrapping around.
    if (room < 6) {
        return 0;
    }
    std::size_t length = 0;
    out[length++] = IAC;
    out[length++] = SB;
    out[length++] = OPTION_COM_PORT;
    out[length++] = code;
    // Room left for the value with IAC SE still to come.
    const encode_result body = encode_data(value, size, out + length, room - length - 2);
    // A command goes out whole or not at all: 0 tells the caller to ignore what was already
    // written to out.
    if (body.consumed != size) {
        return 0;
    }
    length += body.produced;
    out[length++] = IAC;
    out[length++] = SE;
    return length;
}

void line_session::reset(line_protocol protocol) {
    protocol_ = protocol;
    decoder_ = telnet_decoder{};
    us_.fill(option_state::no);
    him_.fill(option_state::no);
    com_port_refused_ = false;
    awaiting_.fill(false);
    confirmed_.fill(0);
    dropped_answers_ = 0;
    head_ = 0;
    tail_ = 0;
    // The tables and the buffer are cleared before this point because each offer writes to both.
    // The offers are therefore the first bytes the connection sends.
    if (protocol == line_protocol::telnet) {
        offer(WILL, OPTION_BINARY);
        offer(DO, OPTION_BINARY);
        offer(WILL, OPTION_SUPPRESS_GO_AHEAD);
        offer(DO, OPTION_SUPPRESS_GO_AHEAD);
        offer(WILL, OPTION_COM_PORT);
    }
}

// Moves the waiting bytes to the front only when the end is too short. In a buffer of 100 with
// head_ 30 and tail_ 95, a request for 20 finds 5 free, moves 65 bytes down and then has 35.
bool line_session::room_for(std::size_t size) {
    if (transmit_.size() - tail_ >= size) {
        return true;
    }
    if (head_ > 0) {
        const std::size_t waiting = tail_ - head_;
        std::memmove(transmit_.data(), transmit_.data() + head_, waiting);
        head_ = 0;
        tail_ = waiting;
    }
    return transmit_.size() - tail_ >= size;
}

bool line_session::append(const std::uint8_t *bytes, std::size_t size) {
    if (!room_for(size)) {
        return false;
    }
    std::memcpy(transmit_.data() + tail_, bytes, size);
    tail_ += size;
    return true;
}

void line_session::sent(std::size_t count) {
    // The count is held to what is pending, so that head_ cannot pass tail_.
    head_ += count < pending_size() ? count : pending_size();
    if (head_ == tail_) {
        head_ = 0;
        tail_ = 0;
    }
}

// An answer that finds the buffer full is dropped: only a server that floods
// negotiation faster than the network takes the answers gets there, and
// telnet needs no answer to be repeated.
void line_session::answer(std::uint8_t verb, std::uint8_t option) {
    const std::uint8_t bytes[3] = {IAC, verb, option};
    if (!append(bytes, sizeof bytes)) {
        ++dropped_answers_;
    }
}

void line_session::offer(std::uint8_t verb, std::uint8_t option) {
    std::array<option_state, 256> &table = verb == WILL ? us_ : him_;
    table[option] = option_state::want_yes;
    answer(verb, option);
}

namespace {

bool wanted_here(std::uint8_t option) {
    return option == OPTION_BINARY || option == OPTION_SUPPRESS_GO_AHEAD || option == OPTION_COM_PORT;
}

// The COM-port option is wanted on our side only: a server that offers it with WILL is answered
// DONT.
bool wanted_there(std::uint8_t option) { return option == OPTION_BINARY || option == OPTION_SUPPRESS_GO_AHEAD; }

}  // namespace

// Each option is "no", "want yes" (offered, no answer yet) or "yes", on each
// side. A request that changes nothing is not answered, so that two ends
// never answer each other in a loop; an offer's answer is not answered
// either.
void line_session::on_negotiation(std::uint8_t verb, std::uint8_t option) {
    // DO and DONT speak of our side of the option, WILL and WONT of the server's.
    const bool about_us = verb == DO || verb == DONT;
    const bool enable = verb == DO || verb == WILL;
    std::array<option_state, 256> &table = about_us ? us_ : him_;
    const bool wanted = about_us ? wanted_here(option) : wanted_there(option);
    const std::uint8_t agree = about_us ? WILL : DO;
    const std::uint8_t refuse = about_us ? WONT : DONT;
    option_state &state = table[option];
    if (enable) {
        if (state == option_state::yes) {
            return;
        }
        if (!wanted) {
            answer(refuse, option);
            return;
        }
        // After our own WILL the state is "want yes", so the server's DO is the reply and only
        // moves it to "yes". From "no" the DO is a fresh request and gets a WILL.
        if (state == option_state::no) {
            answer(agree, option);
        }
        state = option_state::yes;
        return;
    }
    if (about_us && option == OPTION_COM_PORT) {
        // Lets the open stop waiting for agreement as soon as the server declines.
        com_port_refused_ = true;
    }
    if (state == option_state::yes) {
        answer(refuse, option);
    }
    state = option_state::no;
}

void line_session::on_subnegotiation() {
    if (decoder_.option() != OPTION_COM_PORT || decoder_.value_size() == 0) {
        return;
    }
    const std::uint8_t *value = decoder_.value();
    const std::uint8_t code = value[0];
    // The range check also keeps the index into confirmed_ and awaiting_ within COM_CODE_COUNT.
    if (code < COM_SERVER_OFFSET || code >= COM_SERVER_OFFSET + COM_CODE_COUNT) {
        return;  // a request of the server's own, or a notification: not used
    }
    const std::uint8_t asked = code - COM_SERVER_OFFSET;
    if (asked == COM_NOTIFY_LINESTATE || asked == COM_NOTIFY_MODEMSTATE || asked == COM_FLOWCONTROL_SUSPEND ||
        asked == COM_FLOWCONTROL_RESUME) {
        // Updates the server sends on its own. Suspend and resume are not
        // followed: TCP's own flow control holds what the server cannot take.
        return;
    }
    std::uint32_t confirmed = 0;
    const std::size_t width = asked == COM_SET_BAUDRATE || asked == COM_SIGNATURE ? 4 : 1;
    // The value follows the code, high byte first: 00 00 25 80 gives 0x2580, a rate of 9600. A
    // shorter value yields what is there.
    for (std::size_t i = 1; i <= width && i < decoder_.value_size(); ++i) {
        confirmed = confirmed << 8 | value[i];
    }
    confirmed_[asked] = confirmed;
    // Any answer ends the wait, even one whose value differs from the one requested.
    awaiting_[asked] = false;
}

// data may be the same buffer as bytes: each byte read yields at most one data byte, so writing
// never overtakes reading. Answers are only queued here, and the caller has to flush them.
std::size_t line_session::receive(const std::uint8_t *bytes, std::size_t size, std::uint8_t *data) {
    if (protocol_ == line_protocol::raw) {
        if (data != bytes) {
            std::memmove(data, bytes, size);
        }
        return size;
    }
    std::size_t produced = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const telnet_event event = decoder_.feed(bytes[i]);
        switch (event.kind) {
        case telnet_event_kind::data:
            data[produced++] = event.byte;
            break;
        case telnet_event_kind::negotiation:
            on_negotiation(event.verb, event.option);
            break;
        case telnet_event_kind::subnegotiation:
            on_subnegotiation();
            break;
        case telnet_event_kind::command:
        case telnet_event_kind::none:
            break;
        }
    }
    return produced;
}

std::size_t line_session::queue_data(const std::uint8_t *data, std::size_t size) {
    if (protocol_ == line_protocol::raw) {
        // The result is not needed: the call is made to close the gap at the front, and whatever
        // part fits is taken.
        room_for(size);
        const std::size_t room = transmit_.size() - tail_;
        const std::size_t taken = size < room ? size : room;
        std::memcpy(transmit_.data() + tail_, data, taken);
        tail_ += taken;
        return taken;
    }
    // Make all the room there is, then encode as far as it reaches.
    room_for(transmit_.size());
    const encode_result result = encode_data(data, size, transmit_.data() + tail_, transmit_.size() - tail_);
    // The buffer grows by the encoded size, but the caller is told how many of its own bytes were
    // taken: three bytes with one IAC among them add 4 and return 3.
    tail_ += result.produced;
    return result.consumed;
}

bool line_session::queue_command(std::uint8_t code, const std::uint8_t *value, std::size_t size) {
    // Sized for a value of the greatest length in which every byte is an IAC, plus the six framing
    // bytes.
    std::array<std::uint8_t, 2 * SUBNEGOTIATION_VALUE_MAX + 6> encoded{};
    const std::size_t length = encode_com_port(code, value, size, encoded.data(), encoded.size());
    return length > 0 && append(encoded.data(), length);
}

bool line_session::queue_line_settings(const com_line_settings &settings) {
    if (protocol_ == line_protocol::raw) {
        return true;
    }
    // The rate goes high byte first whatever the host's order: 115200 is sent as 00 01 C2 00.
    const std::uint8_t rate[4] = {
        static_cast<std::uint8_t>(settings.baud >> 24), static_cast<std::uint8_t>(settings.baud >> 16),
        static_cast<std::uint8_t>(settings.baud >> 8), static_cast<std::uint8_t>(settings.baud)};
    // Five commands of at most 4 + 2 * 4 + 2 bytes each.
    if (!room_for(5 * 14)) {
        // Room for all five is secured before the first is queued, so the server never gets half a
        // set, and the results below need no check.
        return false;
    }
    queue_command(COM_SET_BAUDRATE, rate, sizeof rate);
    queue_command(COM_SET_DATASIZE, &settings.data_bits, 1);
    queue_command(COM_SET_PARITY, &settings.parity, 1);
    queue_command(COM_SET_STOPSIZE, &settings.stop_bits, 1);
    queue_command(COM_SET_CONTROL, &settings.control, 1);
    for (std::uint8_t code : {COM_SET_BAUDRATE, COM_SET_DATASIZE, COM_SET_PARITY, COM_SET_STOPSIZE, COM_SET_CONTROL}) {
        awaiting_[code] = true;
    }
    return true;
}

bool line_session::queue_purge(std::uint8_t which) {
    if (protocol_ == line_protocol::raw) {
        return true;
    }
    if (!queue_command(COM_PURGE_DATA, &which, 1)) {
        return false;
    }
    // Set only once the command is queued, or a wait would expect an answer to something never
    // sent. One flag serves every purge, so the first answer clears it.
    awaiting_[COM_PURGE_DATA] = true;
    return true;
}

// The purge is left out, so open_line() asks for its confirmation separately.
bool line_session::awaiting_any_setting() const {
    return awaiting_[COM_SET_BAUDRATE] || awaiting_[COM_SET_DATASIZE] || awaiting_[COM_SET_PARITY] ||
           awaiting_[COM_SET_STOPSIZE] || awaiting_[COM_SET_CONTROL];
}

}  // namespace tty32::net
