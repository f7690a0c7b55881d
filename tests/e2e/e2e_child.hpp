// Programs under test as child processes: started with their standard
// input and output on pipes, told what to do through their input, and read
// line by line from their output. Shared by the end-to-end tests and the
// soak.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace klov::e2e {

// The default guard against a hang: a scenario that has not reached its
// next step by then has failed anyway.
constexpr std::chrono::milliseconds kGuard = std::chrono::seconds(25);

// A program started with its standard input and output on pipes; its
// standard error stays the test's, so its complaints show in the log.
class Child {
public:
    Child(const std::string &program, const std::vector<std::string> &args) {
        int to_child[2];
        int from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            dup2(to_child[0], STDIN_FILENO);
            dup2(from_child[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
    }

    ~Child() {
        close_input();
        if (out_ >= 0) {
            close(out_);
        }
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void send_line(const std::string &line) const {
        const std::string text = line + "\n";
        ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The end of its standard input tells a program to stop.
    void close_input() {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
    }

    void kill_hard() const { kill(pid_, SIGKILL); }

    // Exit status once its output has ended, or -1 when it did not exit
    // normally.
    int exit_code() {
        int status = 0;
        if (!reaped_) {
            waitpid(pid_, &status, 0);
            reaped_ = true;
            status_ = status;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    int out_fd() const { return out_; }
    bool ended() const { return ended_; }
    const std::vector<std::string> &lines() const { return lines_; }

    // Takes what the pipe holds; marks the end of the output.
    void take() {
        char chunk[4096];
        const ssize_t got = read(out_, chunk, sizeof chunk);
        if (got <= 0) {
            ended_ = true;
            return;
        }
        partial_.append(chunk, static_cast<std::size_t>(got));
        std::size_t newline;
        while ((newline = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, newline));
            partial_.erase(0, newline + 1);
        }
    }

    bool said(const std::string &line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

    // The words after `tag` of every line that starts with it.
    std::vector<std::string> values(const std::string &tag) const {
        std::vector<std::string> found;
        for (const std::string &line : lines_) {
            if (line.rfind(tag + " ", 0) == 0) {
                found.push_back(line.substr(tag.size() + 1));
            }
        }
        return found;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool ended_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::string partial_;
    std::vector<std::string> lines_;
};

// Reads the programs' reports until `done` holds; false when the guard ran
// out first.
inline bool pump(std::initializer_list<Child *> children, const std::function<bool()> &done,
                 std::chrono::milliseconds guard = kGuard) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        std::vector<pollfd> fds;
        std::vector<Child *> owners;
        for (Child *child : children) {
            if (!child->ended()) {
                fds.push_back(pollfd{child->out_fd(), POLLIN, 0});
                owners.push_back(child);
            }
        }
        if (fds.empty()) {
            return done();
        }
        if (poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                owners[i]->take();
            }
        }
    }
    return true;
}

// Runs until the child's output ends and gives its exit status, reading the
// others' reports meanwhile; -1 when it did not exit normally, or when the
// guard ran out first (then it is killed).
inline int finish(Child &child, std::initializer_list<Child *> others = {},
                  std::chrono::milliseconds guard = kGuard) {
    std::vector<Child *> all{&child};
    all.insert(all.end(), others.begin(), others.end());
    const auto give_up = std::chrono::steady_clock::now() + guard;
    while (!child.ended() && std::chrono::steady_clock::now() < give_up) {
        std::vector<pollfd> fds;
        std::vector<Child *> owners;
        for (Child *c : all) {
            if (!c->ended()) {
                fds.push_back(pollfd{c->out_fd(), POLLIN, 0});
                owners.push_back(c);
            }
        }
        if (poll(fds.data(), fds.size(), 50) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                owners[i]->take();
            }
        }
    }
    if (!child.ended()) {
        child.kill_hard();
        return -1;
    }
    return child.exit_code();
}

}  // namespace klov::e2e
