/*
 * Declares the options of a serial port, opens the port and owns it while it is in use. Parsing
 * fills a port_settings, with a given mode checked and normalised on the way. open_port turns the
 * settings into flags for the port layer, applies RS-485 turnaround settings as a second step and
 * translates errno into a message for a person. serial_port runs that open as a parked wait, keeps
 * the id until its destructor closes it, and reports a lost device as failure. A paced virtual
 * line gets line-time writes, and a warning when its rate or character length differs from the
 * port's.
 */
#include "port.hpp"

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "options.hpp"
#include "output.hpp"
#include "signals.hpp"
#include "tty32.h"
#include "virtual_line.hpp"

namespace klov::tool {

// Only an empty name is refused here; any other name is judged when the port is opened, where
// open_problem words the refusal.
CLI::Validator port_name() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            return text.empty() ? "an empty name is not a port (give a device such as /dev/ttyUSB0, or "
                                  "rfc2217://HOST:PORT or socket://HOST:PORT)"
                                : std::string();
        },
        "");
}

// The options write into settings while the command line is parsed, so settings must outlive the
// parse.
void add_port_options(CLI::App &sub, port_settings &settings) {
    sub.add_option("--port", settings.device,
                   "Serial device: a path such as /dev/ttyUSB0, or a network line rfc2217://HOST:PORT or "
                   "socket://HOST:PORT")
        ->required()
        ->check(port_name());
    // transform, not check, because whole_number rewrites hex: 0x2580 reaches the integer
    // conversion as 9600.
    sub.add_option("--baud", settings.baud,
                   "Baud rate, any from " + std::to_string(BAUD_MIN) + " to " + std::to_string(BAUD_MAX) +
                       " that the device takes")
        ->capture_default_str()
        ->transform(whole_number(BAUD_MIN, BAUD_MAX));
    add_line_options(sub, settings);
}

namespace {

// The usage line without the hint's positional, which is there only for its
// message: "Usage: klov master [OPTIONS]", not "... [OPTIONS] [...]".
class hint_hiding_formatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App *app, std::string name) const override {
        std::string usage = CLI::Formatter::make_usage(app, std::move(name));
        const std::string hidden = " [...]";
        // rfind takes the last match, so equal text earlier in the line stays; without a match the
        // usage is returned unchanged.
        if (const auto at = usage.rfind(hidden); at != std::string::npos) usage.erase(at, hidden.size());
        return usage;
    }
};

}  // namespace

// Collects words that belong to no option, so that a device given without --port is answered with
// the command line to type instead of a general parse error. The empty group keeps this positional
// out of the help's lists, and the formatter removes it from the usage line. sub must already have
// --port, since get_option throws for an unknown name.
void add_device_hint(CLI::App &sub, const std::string &command) {
    sub.formatter(std::make_shared<hint_hiding_formatter>());
    CLI::App *const app = &sub;
    sub.add_option_function<std::vector<std::string>>(
           "words",
           [app, command](const std::vector<std::string> &words) {
               // Option callbacks run after the whole command line has been parsed, so --port is
               // counted even when it stands behind the words.
               if (app->get_option("--port")->count() > 0) {
                   throw usage_error(command + ": unexpected argument '" + words.front() + "'");
               }
               throw usage_error(command + ": give the device with --port: klov " + command + " --port " +
                                 words.front() + " ...");
           },
           "")
        ->group("");
}

void add_line_options(CLI::App &sub, port_settings &settings) {
    sub.add_option("--mode", settings.mode,
                   "Data bits (8: the protocol uses every bit of a byte), parity (N, E, O, M, S, either case) and stop "
                   "bits (1, 2)")
        ->capture_default_str()
        ->transform(CLI::Validator(
            [](std::string &text) -> std::string {
                // mode_problem may change the parity letter in text, and that changed text is what
                // settings.mode receives. Its message lacks a subject, so the text is put in
                // front.
                const std::string problem = mode_problem(text);
                return problem.empty() ? problem : "'" + text + "' " + problem;
            },
            "MODE"));
    sub.add_flag("--rs485", settings.rs485, "Let the driver switch an RS-485 transmitter with RTS");
    sub.add_option_function<std::string>(
           "--rs485-delays",
           [&settings](const std::string &text) {
               const std::size_t comma = text.find(',');
               std::string before = text.substr(0, comma);
               // npos + 1 wraps to 0, so without this test a text with no comma would be taken
               // whole as the second delay too.
               std::string after = comma == std::string::npos ? std::string() : text.substr(comma + 1);
               const CLI::Validator delay = whole_number(0, TTY32_RS485_DELAY_MAX);
               // Each delay call also rewrites its string in decimal, which std::stoi needs below.
               // Only the first comma splits, so in "5,2,1" the second part is "2,1" and is
               // refused.
               if (comma == std::string::npos || !delay(before).empty() || !delay(after).empty()) {
                   throw CLI::ValidationError("--rs485-delays", "'" + text + "' is not BEFORE_MS,AFTER_MS (each 0 to " +
                                                                    std::to_string(TTY32_RS485_DELAY_MAX) +
                                                                    ", such as 5,2)");
               }
               // The pair alone is enough for open_port to switch RS-485 mode on; --rs485 need not
               // be given as well.
               settings.rs485_delays = std::make_pair(std::stoi(before), std::stoi(after));
           },
           "RS-485 mode with RTS raised BEFORE_MS before sending and dropped AFTER_MS after the last bit (Linux "
           "TIOCSRS485; Windows has no such setting)")
        ->type_name("BEFORE_MS,AFTER_MS");
    sub.add_flag("--rs485-rx-during-tx", settings.rs485_rx_during_tx,
                 "RS-485 mode with the receiver kept on while sending, so that the port hears its own bytes");
    sub.add_flag("--low-latency", settings.low_latency,
                 "Ask the driver to hand over received bytes at once (USB adapters: latency timer 1 ms)");
}

// Refuses in two steps: first text that is no mode or one the port layer does not take, then a
// mode with fewer than 8 data bits, which gets a longer explanation. The result is empty for a
// good mode.
std::string mode_problem(std::string &mode) {
    tty32::line_mode parsed;
    if (!tty32::parse_line_mode(mode, parsed) || !tty32::port_takes(parsed)) {
        return "is not a line mode (8 data bits, parity N, E, O, M or S, stop bits 1 or 2, as in 8E1 or 8e1)";
    }
    // The parity letter is written back as parse_line_mode returned it, even when the data bits
    // are refused next.
    mode[1] = parsed.parity;
    return data_bits_problem(parsed.data_bits, tty32::character_bits(parsed));
}

std::string data_bits_problem(int data_bits, int character_bits) {
    if (data_bits >= 8) return {};
    // Start bit, 8 data bits, then parity and stop bits to make up the time.
    static const char *const SAME_TIME[] = {"8N1", "8E1 or 8N2", "8E2"};
    // What is left for parity and stop bits beside 8 data bits. 7E1 has 1 + 7 + 1 + 1 = 10 bits,
    // so rest is 1 and 8N1 is suggested; 7E2 has 11, which gives 8E1 or 8N2. 7N1 has 9, so rest is
    // 0 and nothing is suggested, as no mode with 8 data bits is that short.
    const int rest = character_bits - 9;
    const std::string same = rest >= 1 && rest <= 3
                                 ? "; " + std::string(SAME_TIME[rest - 1]) + " has the same character time"
                                 : std::string();
    return "has " + std::to_string(data_bits) +
           " data bits: the protocol needs 8 (each byte of a packet uses all 8 bits, and a line of " +
           std::to_string(data_bits) + " loses the top " +
           (data_bits == 7 ? std::string("bit") : std::to_string(8 - data_bits) + " bits") + ")" + same;
}

namespace {

// Goes by the prefix alone, in lower case; whether host and port make sense shows at the open.
bool is_network_line(const std::string &device) {
    return device.starts_with("rfc2217://") || device.starts_with("socket://");
}

// Why the open of a device failed, for a person.
std::string open_problem(const port_settings &settings, int error) {
    const std::string head = "cannot open " + settings.device + ": ";
    const bool network = is_network_line(settings.device);
    // These two values speak of the host name only for a network line; for a local device they
    // reach the default case with the system's own text.
    if (network && (error == ENXIO || error == EAGAIN)) {
        const std::string_view rest = std::string_view(settings.device).substr(settings.device.find("://") + 3);
        // The host ends at the last colon, so a host with colons of its own stays whole.
        const std::string host(rest.substr(0, rest.rfind(':')));
        return head + (error == ENXIO ? "the host name " + host + " does not resolve (no address is known for it)"
                                      : "the host name " + host + " could not be looked up (no name server answered)");
    }
    switch (error) {
    case EINVAL:
        if (network) {
            return head + "not a network line name (rfc2217://HOST:PORT or socket://HOST:PORT, port 1 to 65535)";
        }
        return head + "baud rate " + std::to_string(settings.baud) + " is not supported in mode " + settings.mode +
               " (the port layer takes " + std::to_string(BAUD_MIN) + " to " + std::to_string(BAUD_MAX) +
               "; the device or system refused this one or could not come within 2 % of it)";
    case ENOTTY:
        // ENOTTY does not tell which request was refused, so the message goes by what was asked
        // for: both features, one of them, or neither.
        if (settings.rs485 && settings.low_latency) {
            return head + "the device cannot do RS-485 mode or low latency, or is not a serial device";
        }
        if (settings.rs485) return head + "the device cannot do RS-485 mode (" + error_text(error) + ")";
        if (settings.low_latency) return head + "the device cannot do low latency (" + error_text(error) + ")";
        return head + "not a serial device (" + error_text(error) + ")";
    case EBUSY:
        return head + "another program holds it (" + error_text(error) + ")";
    case ENOSPC:
        return head + "too many ports open, the limit is " + std::to_string(TTY32_PORT_MAX);
    default:
        return head + error_text(error);
    }
}

}  // namespace

// Nothing for a network line, for a device without a known pace, and for a pace with rate 0; the
// last two are also how paced_line_mismatch decides to stay silent.
std::optional<std::int64_t> paced_line_baud(const port_settings &settings) {
    if (is_network_line(settings.device)) return std::nullopt;
    const auto pace = virtual_line_pace_of(settings.device);
    if (!pace || pace->baud == 0) return std::nullopt;
    return pace->baud;
}

std::string paced_line_mismatch(const port_settings &settings) {
    if (is_network_line(settings.device)) return {};
    const auto pace = virtual_line_pace_of(settings.device);
    if (!pace || pace->baud == 0) return {};
    tty32::line_mode mode;
    // A mode that does not parse counts as 0 bits. Equal rates are not enough: a line paced at
    // 9600 baud with 10 bits a character does not match a port at 9600 baud in 8E1, which has 11.
    const int bits = tty32::parse_line_mode(settings.mode, mode) ? tty32::character_bits(mode) : 0;
    if (pace->baud == settings.baud && pace->character_bits == bits) return {};
    return "warning: " + settings.device + " is a virtual line at " + std::to_string(pace->baud) + " baud, " +
           std::to_string(pace->character_bits) + " bits a character, and this port runs at " +
           std::to_string(settings.baud) + " baud, " + std::to_string(bits) +
           " bits a character: on a real line the two ends would not understand each other";
}

// Returns the port's id, or a negative value with problem and error filled in. error is also
// assigned when the open succeeds, so it has a meaning only beside a negative id.
std::int32_t open_port(const port_settings &settings, std::string &problem, int &error) {
    std::int32_t flags = 0;
    if (paced_line_baud(settings)) flags |= TTY32_LINE_TIME;
    // Turnaround settings switch RS-485 mode on after the open, with them.
    const bool turnaround = settings.rs485_delays || settings.rs485_rx_during_tx;
    if (settings.rs485 && !turnaround) flags |= TTY32_RS485;
    if (settings.low_latency) flags |= TTY32_LOW_LATENCY;
    errno = 0;
    std::int32_t id = ttyOpenPortEx(settings.device.c_str(), settings.baud, settings.mode.c_str(), flags);
    error = errno;
    if (id < 0) {
        problem = open_problem(settings, error);
        return id;
    }
    if (turnaround) {
        // With only the receiver kept on while sending, both delays are 0.
        const auto [before, after] = settings.rs485_delays.value_or(std::make_pair(0, 0));
        errno = 0;
        if (ttySetRs485(id, before, after, settings.rs485_rx_during_tx ? TTY32_RS485_RX_DURING_TX : 0) != 0) {
            // errno is saved before ttyClosePort can change it. The port has to be closed here:
            // the caller gets -1 instead of the id and could not close it.
            error = errno;
            ttyClosePort(id);
            id = -1;
            const std::string head = "cannot open " + settings.device + ": ";
            problem = error == ENOTSUP ? head +
                                             "this system's serial driver settings have no RS-485 turnaround delays or "
                                             "receiver-while-sending setting (" +
                                             error_text(error) + "); --rs485 alone toggles RTS"
                                       : head + "the device cannot do RS-485 mode (" + error_text(error) + ")";
        }
    }
    return id;
}

// The open is a parked wait: a network line's connect and negotiation take
// up to seconds, and a stop request during them, or one that came just
// before they began, ends the command at once. A command that has no
// finisher of its own yet ends as after an open that a signal cut short.
serial_port::serial_port(const port_settings &settings) : device_(settings.device) {
    std::optional<stop_finisher> on_stop;
    // The finisher has to exist before the parked wait begins, because a stop request during the
    // wait ends the command through it. One that is already registered is left in place.
    if (!stop_finisher::registered()) on_stop.emplace([] { return exit_code_after_stop(EXIT_USAGE); });
    std::string problem;
    int error = 0;
    {
        // The block ends the parked wait as soon as the open returns, so the error and the warning
        // below are handled outside it.
        const parked_wait parked;
        id_ = open_port(settings, problem, error);
    }
    // Throwing here skips the destructor, which is right because open_port leaves no port open
    // when it returns a negative id.
    if (id_ < 0) throw open_failed(problem, error);
    line_baud_ = paced_line_baud(settings);
    if (line_baud_) {
        // A mismatch is only a warning on stderr; the port stays open and usable.
        const std::string mismatch = paced_line_mismatch(settings);
        if (!mismatch.empty()) complain(mismatch);
    }
}

// Silent unless the open found a paced virtual line, so it can be called for any port.
void serial_port::note_line_time() const {
    if (!line_baud_) return;
    complain(device_ + " is a virtual line paced at " + std::to_string(*line_baud_) +
             " baud: each write waits until a real line would have sent the bytes");
}

serial_port::~serial_port() { ttyClosePort(id_); }

// Waits as a parked wait, so that a stop request can end it even when no input comes.
std::int32_t serial_port::wait_input(std::int32_t timeout_ms) const {
    return parked([this, timeout_ms] { return ttyWaitInQue(id_, timeout_ms); });
}

// An error of 0 means that the failed call left no errno; EIO takes its place so that the message
// does not end in "unknown error".
void serial_port::throw_lost(int error) const {
    throw failure(device_ + ": device lost (" + error_text(error != 0 ? error : EIO) + ")");
}

}  // namespace klov::tool
