// The portable part of the stop requests: the flag, the exit code, and how
// a stop is carried out during a parked wait. Where the requests come from
// (signals, console control events) is in posix/ and windows/.
#include "signals.hpp"

#include <cstdlib>
#include <mutex>

#include "errors.hpp"
#include "output.hpp"
#include "stop_core.hpp"

namespace klov::tool {

namespace {

std::atomic<bool> stop{false};
// The exit code of a clean stop after the first request; 0 before one.
std::atomic<int> stop_code{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the flag");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler sets the code");

// Held by the command's thread whenever a finisher is registered and the
// thread is not parked. Never destroyed, since the core's thread may still
// wait for it while the process exits.
std::mutex &command_lock() {
    static std::mutex *lock = new std::mutex;
    return *lock;
}
std::function<int()> *finisher = nullptr;  // guarded by command_lock
std::atomic<bool> finisher_set{false};

// The stop_waker's function; the lock keeps it from being destroyed while
// the core's thread runs it.
std::mutex &waker_lock() {
    static std::mutex *lock = new std::mutex;
    return *lock;
}
std::function<void()> *waker = nullptr;  // guarded by waker_lock

}  // namespace

const std::atomic<bool> &stop_flag() { return stop; }

int exit_code_after_stop(int code) {
    const int stopped = stop_code.load(std::memory_order_acquire);
    return stopped != 0 ? stopped : code;
}

namespace stop_core {

void note(int exit_code) noexcept {
    int none = 0;
    // The first request is the one reported; a second does not change it.
    stop_code.compare_exchange_strong(none, exit_code, std::memory_order_acq_rel);
    stop.store(true, std::memory_order_release);
}

void carry_out() {
    {
        // A call blocked in the library returns first, so that the command
        // may end in order, or park where the finisher below ends it.
        const std::lock_guard lock(waker_lock());
        if (waker != nullptr) (*waker)();
    }
    if (!finisher_set.load(std::memory_order_acquire)) return;
    // Granted only while the command's thread is parked in a wait, or
    // never once it has ended its command on its own.
    command_lock().lock();
    if (finisher != nullptr) {
        const int code = finish_output((*finisher)());
        std::_Exit(code);
    }
    command_lock().unlock();
}

}  // namespace stop_core

stop_finisher::stop_finisher(std::function<int()> finish) {
    command_lock().lock();
    finisher = new std::function<int()>(std::move(finish));
    finisher_set.store(true, std::memory_order_release);
}

stop_finisher::~stop_finisher() {
    delete finisher;
    finisher = nullptr;
    finisher_set.store(false, std::memory_order_release);
    command_lock().unlock();
}

stop_waker::stop_waker(std::function<void()> wake) {
    {
        const std::lock_guard lock(waker_lock());
        waker = new std::function<void()>(std::move(wake));
    }
    // A request that came before: the wake is kept for the next call.
    if (stop_requested()) (*waker)();
}

stop_waker::~stop_waker() {
    const std::lock_guard lock(waker_lock());
    delete waker;
    waker = nullptr;
}

bool stop_finisher::registered() { return finisher_set.load(std::memory_order_acquire); }

parked_wait::parked_wait() {
    if (finisher_set.load(std::memory_order_acquire)) {
        // A stop that came before the finisher was registered, or while the
        // command was busy outside a wait, was seen by the core's thread when
        // nobody could carry it out, or is waiting for the lock this thread
        // holds: either way it is carried out here, before the wait, rather
        // than left for the wait's whole bound or lost.
        if (stop_requested()) {
            const int code = finish_output((*finisher)());
            std::_Exit(code);
        }
        parked_ = true;
        command_lock().unlock();
    }
}

parked_wait::~parked_wait() {
    if (parked_) command_lock().lock();
}

}  // namespace klov::tool
