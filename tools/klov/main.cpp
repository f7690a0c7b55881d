// klov: a master, a slave, a virtual serial line and packet and log
// decoders for the klov32 protocol, on the command line.
//
// Exit codes: 0 done; 1 an exchange failed or an input was read only in
// part; 2 bad arguments, files or devices, with one line on stderr.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "tool_error.hpp"

namespace {

using namespace klov::tool;

constexpr std::string_view kSubcommands[] = {"line", "slave", "master", "encode", "decode", "log", "demo"};

void add_payload_options(CLI::App &sub, PayloadOption &payload, const char *what) {
    auto *data = sub.add_option("--data", payload.hex, std::string(what) + " as hex bytes, such as \"61 62 63\"");
    auto *text = sub.add_option("--text", payload.text, std::string(what) + " as text");
    data->excludes(text);
}

constexpr long long kMaxInt = 2147483647;

// A whole number from low to high, with a message that says so for any
// other text.
CLI::Validator whole_number(long long low, long long high) {
    return CLI::Validator(
        [low, high](std::string &text) -> std::string {
            std::size_t used = 0;
            long long value = 0;
            try {
                value = std::stoll(text, &used, 10);
            } catch (const std::exception &) {
                used = 0;
            }
            if (used == 0 || used != text.size() || value < low || value > high) {
                return "'" + text + "' is not a whole number from " + std::to_string(low) + " to " + std::to_string(high);
            }
            return {};
        },
        high == kMaxInt ? std::string() : std::to_string(low) + ".." + std::to_string(high));
}

// A probability from 0 to 1.
CLI::Validator probability() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            std::size_t used = 0;
            double value = -1;
            try {
                value = std::stod(text, &used);
            } catch (const std::exception &) {
                used = 0;
            }
            if (used == 0 || used != text.size() || !(value >= 0.0 && value <= 1.0)) {
                return "'" + text + "' is not a probability from 0 to 1";
            }
            return {};
        },
        "0..1");
}

int fail(const std::string &message) {
    std::fprintf(stderr, "klov: error: %s\n", message.c_str());
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"klov: talk to klov32 slaves, play a slave, simulate a serial line, look inside captures and logs",
                 "klov"};
    app.require_subcommand(1);
    int exit_code = kExitOk;
    std::function<int()> command;

    LineOptions line;
    auto *line_cmd = app.add_subcommand("line", "A virtual serial line: two pseudo-terminals with bytes relayed between "
                                                "them, with seeded faults");
    line_cmd->add_option("--drop", line.drop, "Probability that a byte is dropped")
        ->capture_default_str()->check(probability());
    line_cmd->add_option("--corrupt", line.corrupt, "Probability that one bit of a byte is flipped")
        ->capture_default_str()
        ->check(probability());
    line_cmd->add_option("--delay", line.delay_ms, "Milliseconds each byte is held back")
        ->capture_default_str()->check(whole_number(0, 60000));
    line_cmd->add_option("--seed", line.seed, "Seed of the fault generator, for repeatable runs")
        ->capture_default_str();
    line_cmd->add_option("--link", line.link, "Also make the symlinks PREFIX-a and PREFIX-b to the two devices");
    line_cmd->callback([&] { command = [&] { return run_line(line); }; });

    SlaveOptions slave;
    auto *slave_cmd = app.add_subcommand("slave", "Serve as a slave on a port: print each delivered payload and answer it");
    slave_cmd->add_option("--port", slave.port, "Serial device")->required();
    slave_cmd->add_option("--address", slave.address, "This slave's address")->required()->check(whole_number(0, 255));
    slave_cmd->add_option("--baud", slave.baud, "Baud rate")
        ->capture_default_str()->check(whole_number(1, kMaxInt));
    auto *echo = slave_cmd->add_flag("--echo", slave.echo, "Answer with the payload itself");
    auto *reverse = slave_cmd->add_flag("--reverse", slave.reverse, "Answer with the payload reversed");
    auto *reply = slave_cmd->add_option("--reply", slave.reply, "Answer every payload with this text");
    echo->excludes(reverse)->excludes(reply);
    reverse->excludes(reply);
    slave_cmd->add_option("--count", slave.count, "Stop after this many deliveries (0: until SIGINT or SIGTERM)")
        ->capture_default_str()
        ->check(whole_number(0, kMaxInt));
    slave_cmd->callback([&] {
        if (!slave.echo && !slave.reverse && !slave.reply) throw UsageError("slave: give one of --echo, --reverse or --reply");
        command = [&] { return run_slave(slave); };
    });

    MasterOptions master;
    auto *master_cmd = app.add_subcommand("master", "Run exchanges with a slave on a port and print the answers");
    master_cmd->add_option("--port", master.port, "Serial device")->required();
    master_cmd->add_option("--address", master.address, "The slave's address")->required()->check(whole_number(0, 255));
    master_cmd->add_option("--baud", master.baud, "Baud rate")
        ->capture_default_str()->check(whole_number(1, kMaxInt));
    master_cmd->add_option("--timeout", master.timeout_ms, "Milliseconds to wait for an answer before sending again")
        ->capture_default_str()
        ->check(whole_number(0, 3600000));
    master_cmd->add_option("--retries", master.retries, "Retransmissions before an exchange fails")
        ->capture_default_str()
        ->check(whole_number(0, 1000000));
    master_cmd->add_flag("--init", master.init, "Reset the slave at address 1 first (the reset always goes to address 1)");
    auto *count = master_cmd->add_option("--count", master.count, "Number of exchanges with the same payload")
        ->capture_default_str()
                      ->check(whole_number(1, kMaxInt));
    master_cmd->add_flag("--stats", master.stats, "End with exchanges per second, retransmissions and failures");
    add_payload_options(*master_cmd, master.payload, "Payload");
    auto *from_stdin = master_cmd->add_flag("--stdin", master.from_stdin, "One exchange per line of standard input, "
                                                                          "the line (without its line feed) as payload");
    from_stdin->excludes("--data")->excludes("--text")->excludes(count);
    master_cmd->callback([&] {
        if (!master.payload.hex && !master.payload.text && !master.from_stdin) {
            throw UsageError("master: give one of --data, --text or --stdin");
        }
        command = [&] { return run_master(master); };
    });

    EncodeOptions encode;
    auto *encode_cmd = app.add_subcommand("encode", "Print the packet for an address, type, sequence number and payload");
    encode_cmd->add_option("--address", encode.address, "Address byte")->required()->check(whole_number(0, 255));
    encode_cmd->add_option("--type", encode.type, "Packet type: init, data, ack, response or 0 to 15")->required();
    encode_cmd->add_option("--seq", encode.sequence, "Sequence number")->required()->check(whole_number(0, 15));
    add_payload_options(*encode_cmd, encode.payload, "Payload (none when neither is given)");
    encode_cmd->callback([&] { command = [&] { return run_encode(encode); }; });

    DecodeOptions decode;
    auto *decode_cmd = app.add_subcommand("decode", "Print every packet found in a capture, and the bytes skipped");
    decode_cmd->add_option("FILE", decode.file, "Capture file, '-' for standard input")
        ->capture_default_str();
    decode_cmd->add_flag("--binary", decode.binary, "The capture holds raw bytes, not hex text");
    decode_cmd->callback([&] { command = [&] { return run_decode(decode); }; });

    LogOptions log;
    log.file = default_log_file();
    auto *log_cmd = app.add_subcommand("log", "Print each record of a traffic log, its frame decoded");
    log_cmd->add_option("FILE", log.file, "Traffic log; '-' for standard input")
        ->capture_default_str();
    log_cmd->callback([&] { command = [&] { return run_log(log); }; });

    DemoOptions demo;
    auto *demo_cmd = app.add_subcommand("demo", "A master and a slave over a virtual line with a lost byte: a short "
                                                "transcript, exit 0 when every exchange ends as expected");
    demo_cmd->add_option("--timeout", demo.timeout_ms, "The master's wait for an answer, in milliseconds")
        ->capture_default_str()
        ->check(whole_number(20, 10000));
    demo_cmd->callback([&] { command = [&] { return run_demo(demo); }; });

    if (argc > 1) {
        const std::string_view first(argv[1]);
        if (first.starts_with("-") && first != "-h" && first != "--help") {
            return fail("unknown option '" + std::string(first) + "' (run klov --help)");
        }
        bool known = first.starts_with("-");
        for (std::string_view name : kSubcommands) known = known || first == name;
        if (!known) {
            return fail("unknown subcommand '" + std::string(first) +
                        "' (one of: line, slave, master, encode, decode, log, demo)");
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        std::string message = e.what();
        if (message == "A subcommand is required") message = "no subcommand given (run klov --help)";
        return fail(message);
    } catch (const UsageError &e) {
        return fail(e.what());
    }

    try {
        exit_code = command();
    } catch (const UsageError &e) {
        return fail(e.what());
    } catch (const std::exception &e) {
        return fail(e.what());
    }
    return exit_code;
}
