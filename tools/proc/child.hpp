// Programs as child processes: started with their standard input and
// output on pipes (standard error stays the parent's, so their complaints
// show where the parent's do), told what to do through their input, read
// line by line from their output, signalled, and waited for with a bound.
// Used by the demo, the end-to-end tests, the soak and the benchmarks.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace klov::proc {

struct spawn_options {
    bool pipe_input = true;   // false: standard input is /dev/null
    bool pipe_output = true;  // false: standard output stays the parent's
};

class child {
public:
    // Starts `program` (a path) with `args`. The child gets the default
    // action of every signal and an empty signal mask, whatever the parent
    // ignores or blocks. Throws std::system_error when it cannot start.
    child(const std::string &program, const std::vector<std::string> &args, spawn_options options = {});
    // Closes its input; a child still running then is killed and reaped.
    ~child();
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    pid_t pid() const { return pid_; }

    // Writes one line to its input; false when the input is closed or the
    // child does not take it (it ended). Never raises SIGPIPE.
    bool send_line(const std::string &line);
    // The end of its standard input tells many programs to stop.
    void close_input();
    // Sends a signal; false when the child is already reaped.
    bool signal(int number) const;

    // Takes what its output pipe holds in one read; marks the end of the
    // output. Blocks when the pipe is empty: call it after poll() said so,
    // as pump() does.
    void take();
    int out_fd() const { return out_; }
    bool ended() const { return ended_; }

    // Every complete line of output so far.
    const std::vector<std::string> &lines() const { return lines_; }
    bool said(const std::string &line) const;
    // The words after `tag` of every line that starts with "tag ".
    std::vector<std::string> values(const std::string &tag) const;
    // The next line that next_line() has not returned yet, waiting at most
    // `bound` for it; nothing when the bound passed or the output ended.
    std::optional<std::string> next_line(std::chrono::milliseconds bound);

    // Waits at most `bound` for the child to end: its exit code, -1 when a
    // signal ended it, nothing when it still runs.
    std::optional<int> wait(std::chrono::milliseconds bound);
    // The signal that ended it, 0 when it exited (valid after wait()).
    int end_signal() const { return end_signal_; }
    // The CPU time it used, user and system, in seconds (valid after wait()).
    double cpu_seconds() const;

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool ended_ = false;
    bool reaped_ = false;
    int exit_code_ = -1;
    int end_signal_ = 0;
    rusage usage_{};
    std::string partial_;
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
};

// The default guard against a hang: a scenario that has not reached its
// next step by then has failed anyway.
constexpr std::chrono::milliseconds GUARD = std::chrono::seconds(25);

// Reads the children's output until `done` holds; false when `guard` ran
// out first (or every output ended without it).
bool pump(std::initializer_list<child *> children, const std::function<bool()> &done,
          std::chrono::milliseconds guard = GUARD);

// Reads output until the child's ends, the others' meanwhile, and gives its
// exit status as wait() does; -1 when the guard ran out first (then it is
// killed).
int finish(child &main, std::initializer_list<child *> others = {}, std::chrono::milliseconds guard = GUARD);

// The path of the running program, to start it again in another role.
std::string self_path();

}  // namespace klov::proc
