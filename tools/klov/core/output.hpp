// What the tool prints: result lines as text or as one JSON object per line,
// always flushed, so that a reader on a pipe sees each line as it happens;
// and the check at the end that everything written reached its file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "frame_json.hpp"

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

// The fields of one frame in JSON: frame_fields and frame_to_json
// (frame_json.hpp).

}  // namespace klov::tool
