/*
 * Starts a program with optional pipes on its standard input and output, gathers its output as
 * lines and reaps it within time bounds. take() does the reading: it appends to partial_ and
 * splits finished lines off into lines_, and next_line() and pump() call it once poll() reports
 * something. The end of output (ended_) and the end of the process (reaped_) are tracked apart,
 * because either can come first. finish() waits for the one and then the other.
 */
#include "child.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <system_error>

extern char **environ;

namespace klov::proc {

namespace {

using clock = std::chrono::steady_clock;

[[noreturn]] void fail(int error, const std::string &what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Gives poll() a timeout that is never negative, since a negative one would wait forever. Part
// milliseconds are cut off, so 0.9 ms left counts as 0.
int remaining_ms(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Writes all of `text` with SIGPIPE blocked, so that a child that ended
// makes the write fail with EPIPE instead of ending this process.
bool write_without_sigpipe(int fd, const std::string &text) {
    sigset_t pipe_only;
    sigset_t old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // The mask is changed for this thread only; a SIGPIPE from write() goes to the writing thread,
    // so it stays pending here instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            ok = false;
            break;
        }
        // A pipe may accept only part of the text, so the next write goes on from here.
        done += static_cast<std::size_t>(put);
    }
    if (!ok && errno == EPIPE) {
        // Take the SIGPIPE this write raised, unless one was pending before.
        sigset_t pending;
        sigpending(&pending);
        // If SIGPIPE was already blocked by the caller, a pending one may be the caller's own and
        // is left alone. Otherwise it has to be consumed before the old mask returns, or it would
        // be delivered at that moment.
        if (sigismember(&old, SIGPIPE) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec none{0, 0};
            sigtimedwait(&pipe_only, nullptr, &none);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

}  // namespace

child::child(const std::string &program, const std::vector<std::string> &args, spawn_options options) {
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other programs this process starts; a stray copy of a
    // write end would hold back the end of file. The copies that dup2 makes in the child do not
    // carry the flag.
    if ((options.pipe_input && pipe2(to_child, O_CLOEXEC) != 0) ||
        (options.pipe_output && pipe2(from_child, O_CLOEXEC) != 0)) {
        const int error = errno;
        for (int fd : {to_child[0], to_child[1]}) {
            if (fd >= 0) close(fd);
        }
        fail(error, "pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_input) {
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.pipe_output) {
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored and blocked signals survive an exec, so both are reset; the child then starts with
    // default actions and an empty mask whatever this process has set.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        // argv points into the strings of words, so words must not change until the spawn has
        // returned.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself rather than setting errno, and takes program as
    // a path without searching PATH.
    const int error = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (options.pipe_input) close(to_child[0]);
    // While this process kept its own copy of the write end, reading out_ would never reach the
    // end of file.
    if (options.pipe_output) close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (!options.pipe_output) {
        // Without an output pipe there is nothing to read, so output counts as ended from the
        // start and the pump skips this child.
        ended_ = true;
    }
    if (error != 0) {
        // A constructor that throws gets no destructor call, so the pipe ends are closed by hand
        // here.
        pid_ = -1;
        close_input();
        if (out_ >= 0) close(out_);
        out_ = -1;
        fail(error, "starting " + program);
    }
    // A descriptor of the process lets wait() sleep in poll() with a bound.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ >= 0) {
        fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
    }
}

// A child still running is killed, then reaped with a blocking wait so that no zombie stays
// behind. A caller that wants an orderly exit has to wait() before destruction.
child::~child() {
    close_input();
    if (out_ >= 0) {
        close(out_);
    }
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

bool child::send_line(const std::string &line) { return in_ >= 0 && write_without_sigpipe(in_, line + "\n"); }

void child::close_input() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

// Once the child is reaped the system may give its number to another process, so no signal is sent
// after that.
bool child::signal(int number) const { return pid_ > 0 && !reaped_ && kill(pid_, number) == 0; }

// Does one read, which blocks if nothing is there, so callers poll first. End of file and a read
// error both end the output.
void child::take() {
    if (out_ < 0) {
        ended_ = true;
        return;
    }
    std::array<char, 4096> chunk{};
    ssize_t got = 0;
    do {
        got = read(out_, chunk.data(), chunk.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        ended_ = true;
        return;
    }
    partial_.append(chunk.data(), static_cast<std::size_t>(got));
    std::size_t newline = 0;
    // Reading "ab\ncd" stores "ab" and keeps "cd"; a later "e\n" completes the line "cde".
    while ((newline = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, newline));
        partial_.erase(0, newline + 1);
    }
}

bool child::said(const std::string &line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

std::vector<std::string> child::values(const std::string &tag) const {
    std::vector<std::string> found;
    for (const std::string &line : lines_) {
        // Matches the tag only as a whole first word: for the tag "port", "port 80" gives "80" and
        // "ports 80" gives nothing.
        if (line.rfind(tag + " ", 0) == 0) {
            found.push_back(line.substr(tag.size() + 1));
        }
    }
    return found;
}

// Hands out lines in order through next_ without removing them, so said() and values() still see
// them. An empty result means either that the bound passed or that the output is used up.
std::optional<std::string> child::next_line(std::chrono::milliseconds bound) {
    const auto deadline = clock::now() + bound;
    while (next_ >= lines_.size()) {
        if (ended_) {
            // What stood after the last line feed counts as a last line.
            if (partial_.empty()) {
                return std::nullopt;
            }
            lines_.push_back(partial_);
            partial_.clear();
            break;
        }
        pollfd entry{out_, POLLIN, 0};
        // With the bound used up the timeout is 0, so output that is already waiting is still
        // taken.
        const int ready = poll(&entry, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        take();
    }
    return lines_[next_++];
}

// Returns true once the child's status has been collected, and keeps it for later calls because
// the system hands it out only once. Without block, a child still running gives false. Death by a
// signal leaves exit_code_ at -1 and the signal's number in end_signal_.
bool child::reap(bool block) {
    if (reaped_) {
        return true;
    }
    int status = 0;
    pid_t got = 0;
    do {
        got = wait4(pid_, &status, block ? 0 : WNOHANG, &usage_);
    } while (got < 0 && errno == EINTR);
    if (got != pid_) {
        return false;
    }
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return true;
}

// Sums user and system time from the usage that wait4() fills in on reaping: 1 s 500000 us and 0 s
// 250000 us give 1.75.
double child::cpu_seconds() const {
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage_.ru_utime) + seconds(usage_.ru_stime);
}

std::optional<int> child::wait(std::chrono::milliseconds bound) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto deadline = clock::now() + bound;
    // Reaping is tried before the time is checked, so a bound of 0 still notices a child that has
    // already exited.
    while (!reap(false)) {
        const int left = remaining_ms(deadline);
        if (left == 0) {
            return std::nullopt;
        }
        if (pidfd_ >= 0) {
            pollfd entry{pidfd_, POLLIN, 0};
            // The result is not needed: readiness, a timeout or an interruption all lead back to
            // reap() and the deadline.
            poll(&entry, 1, left);
        } else {
            // Without a process descriptor: look again every 5 ms.
            const timespec slice{0, 5'000'000};
            nanosleep(&slice, nullptr);
        }
    }
    return exit_code_;
}

namespace {

bool pump_all(const std::vector<child *> &children, const std::function<bool()> &done, clock::time_point deadline) {
    std::vector<pollfd> fds;
    std::vector<child *> owners;
    while (!done()) {
        if (clock::now() >= deadline) {
            return false;
        }
        fds.clear();
        owners.clear();
        for (child *c : children) {
            if (!c->ended()) {
                fds.push_back(pollfd{c->out_fd(), POLLIN, 0});
                owners.push_back(c);
            }
        }
        if (fds.empty()) {
            // No child has output left to read, so waiting longer would bring no new lines and the
            // condition gets its final say.
            return done();
        }
        // The cap of 100 ms has done() asked again even while the children are silent, so it may
        // depend on more than their output.
        if (poll(fds.data(), fds.size(), std::min(remaining_ms(deadline), 100)) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hang-up sets revents without POLLIN, and take() must run then too, to read the end
            // of file and mark the child ended.
            if (fds[i].revents != 0) {
                owners[i]->take();
            }
        }
    }
    return true;
}

}  // namespace

bool pump(std::initializer_list<child *> children, const std::function<bool()> &done, std::chrono::milliseconds guard) {
    return pump_all(std::vector<child *>(children), done, clock::now() + guard);
}

// Reads the others along with main, so that they do not block on a full pipe while main may depend
// on them. The result is main's exit code, or -1 if it ran out of time or died by a signal.
int finish(child &main, std::initializer_list<child *> others, std::chrono::milliseconds guard) {
    const auto deadline = clock::now() + guard;
    std::vector<child *> all{&main};
    all.insert(all.end(), others.begin(), others.end());
    if (!pump_all(
            all, [&] { return main.ended(); }, deadline)) {
        main.signal(SIGKILL);
        return -1;
    }
    // The end of output can come before the exit, so the process gets 5 s beyond what is left of
    // guard.
    const auto code = main.wait(std::chrono::milliseconds(remaining_ms(deadline)) + std::chrono::seconds(5));
    if (!code) {
        main.signal(SIGKILL);
        return -1;
    }
    return *code;
}

std::string self_path() {
    std::array<char, PATH_MAX> path{};
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        fail(errno, "readlink /proc/self/exe");
    }
    // readlink() adds no terminating zero, so the length comes from its result.
    return std::string(path.data(), static_cast<std::size_t>(n));
}

}  // namespace klov::proc
