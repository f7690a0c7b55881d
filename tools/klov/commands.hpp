// The subcommands of klov: what each takes and the function that runs it.
// main.cpp binds the options to the command line; each run_* returns the
// process exit code and throws UsageError for bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace klov::tool {

struct PayloadOption {
    std::optional<std::string> hex;   // --data
    std::optional<std::string> text;  // --text
};

// The payload given by --data or --text; empty when neither was given.
// Throws UsageError for bad hex.
std::vector<std::uint8_t> payload_bytes(const PayloadOption &payload);

// The message for a payload of size bytes that no packet can hold.
std::string payload_too_long(std::size_t size);

struct EncodeOptions {
    int address = 0;
    std::string type;
    int sequence = 0;
    PayloadOption payload;
};
int run_encode(const EncodeOptions &options);

struct DecodeOptions {
    std::string file = "-";
    bool binary = false;
};
int run_decode(const DecodeOptions &options);

struct LogOptions {
    std::string file;
};
int run_log(const LogOptions &options);

// The traffic log this build of the library writes.
std::string default_log_file();

struct LineOptions {
    double drop = 0.0;
    double corrupt = 0.0;
    int delay_ms = 0;
    std::uint64_t seed = 1;
    std::string link;
};
int run_line(const LineOptions &options);

struct SlaveOptions {
    std::string port;
    int address = 1;
    int baud = 9600;
    bool echo = false;
    bool reverse = false;
    std::optional<std::string> reply;
    int count = 0;  // 0: until stopped
};
int run_slave(const SlaveOptions &options);

struct MasterOptions {
    std::string port;
    int address = 1;
    int baud = 9600;
    int timeout_ms = 1000;
    int retries = 3;
    bool init = false;
    int count = 1;
    bool stats = false;
    PayloadOption payload;
    bool from_stdin = false;
};
int run_master(const MasterOptions &options);

struct DemoOptions {
    // The master's wait for an answer; the lost exchange costs one such wait.
    int timeout_ms = 300;
};
int run_demo(const DemoOptions &options);

// A packet type given by name (init, data, ack, response) or code (0 to
// 15). Throws UsageError otherwise.
int parse_packet_type(const std::string &text);

}  // namespace klov::tool
