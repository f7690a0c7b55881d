// What the tool prints: result lines as text or as one JSON object per line,
// always flushed, so that a reader on a pipe sees each line as it happens;
// and the check at the end that everything written reached its file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace klov::tool {

// How much a command prints and in which form. Commands without --json or
// -v/-q keep the default.
enum class verbosity { quiet, normal, verbose };

struct output_options {
    bool json = false;
    verbosity level = verbosity::normal;
};

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, before anything else is opened: otherwise the next file the tool
// opens (a port, a pipe of its own) would take that number and be read or
// written as a standard stream. A closed stdin then reads as an empty input,
// and what goes to a closed stdout or stderr is dropped.
void open_closed_standard_streams();

// Writes one line to stdout and flushes it.
void say(const std::string &line);

// Writes text as it is (whole lines, each with its line feed) and flushes.
void print(const std::string &text);

// Writes one JSON object as one line to stdout and flushes it.
void say_json(const nlohmann::json &object);

// Writes one line to stderr ("klov: " in front).
void complain(const std::string &line);

// Notes that a write to stdout failed with errno error. The first failure
// is said at once, one line on stderr, and asks the command to stop
// (request_stop) with exit 1; a reader that has gone (EPIPE) is left to
// finish_output. For writers of stdout other than say, print and say_json.
void stdout_failed(int error);

// The exit code once a command has returned code: EXIT_FAILED when stdout
// could not take everything written to it (a full disk, /dev/full, a closed
// descriptor; said on stderr when it happened), otherwise code. Also EXIT_FAILED
// when stderr failed, since then nothing else can report it. A write that
// failed because stdout is a pipe whose reader has gone ends the process by
// SIGPIPE instead (end_by_sigpipe).
int finish_output(int code);

// A closed pipe on stdout (`klov master ... | head -1`) ends the tool as it
// ends other Unix tools: at once, quietly, by SIGPIPE (status 141 in the
// shell). The tool takes SIGPIPE's default action whatever it inherited
// (restore_sigpipe, first thing in main); a command that holds SIGPIPE back
// to finish its work first (the demo, which must stop its children) calls
// end_by_sigpipe when it is done.
void restore_sigpipe();
[[noreturn]] void end_by_sigpipe();
// True when stdout is a pipe or socket whose reading end has gone.
bool stdout_reader_gone();

// The fields of one frame on the wire, named as every command that shows
// frames in JSON (master and slave traces, decode, log, monitor) names them:
//   "address": 1, "type": "data", "sequence": 1, "length": 3,
//   "payload": "61 62 63", "text": "abc", "check": "ok"
// type is the name of the packet type ("init", "data", "ack", "response",
// or "type N" for the other codes); check is "ok" or what failed ("short",
// "bad sum", "bad second sum"). A caller adds its own fields beside them:
// "kind" ("frame", "stray", ...), "direction" ("tx"/"rx" seen from the
// command's side of the port, "a->b"/"b->a" on a line), "time_us"
// (microseconds since the command started), "wire" (the bytes as sent, in
// hex), "marks" (a list: "repeat", "retransmission", "stored answer", ...).
struct frame_fields {
    int address = 0;
    int type = 0;
    int sequence = 0;
    std::span<const std::uint8_t> payload;
    std::string check = "ok";
};

nlohmann::json frame_to_json(const frame_fields &frame);

struct capture_item;
// The fields of a decoded frame. A body too short for an address and a
// control byte gives address, type and sequence 0, as klov decode and klov
// log have always written them.
frame_fields frame_fields_of(const capture_item &frame);

}  // namespace klov::tool
