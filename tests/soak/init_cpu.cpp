// The CPU that the master's initialize costs while it waits on a silent
// line, measured with the process's own CPU time (getrusage), with the real
// clock and sleep of the platform and a port that never receives a byte.
//
//   klov_init_cpu [--full]   the initialize exchange with 200 ms timeouts;
//                            --full: klov_master_initialize itself (3 x 3 s)
//
// Prints the figure and fails when the wait used 5 % of a core or more
// (polling without a sleep uses all of one).
#include <klov32.h>
#include <tty32.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "master/master.hpp"
#include "state.hpp"

namespace {

long polls = 0;
long writes = 0;

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

// A silent line in place of tty32.
extern "C" {
int32_t ttyComStatInQue(int32_t) {
    ++polls;
    return 0;
}
int32_t ttyReadCommByte(int32_t, int32_t *) { return 0; }
// Not called by the initialize, which sleeps between polls.
int32_t ttyWaitInQue(int32_t, int32_t) { return 0; }
int32_t ttyWaitInQueEx(int32_t, int32_t, intptr_t) { return 0; }
int32_t ttyGetWaitHandle(int32_t, intptr_t *) { return -1; }
int32_t ttyQueueCommBlock(int32_t, const uint8_t *, int32_t count, int32_t *) { return count; }
int32_t ttyFlushComm(int32_t, int32_t) { return 0; }
int32_t ttyWriteCommBlock(int32_t, const uint8_t *, int32_t count) {
    ++writes;
    return count;
}
}

int main(int argc, char **argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const double cpu_before = cpu_ms();
    const auto wall_before = std::chrono::steady_clock::now();
    // The shorter exchange runs on the default context, on port 0 as the
    // export would.
    klov::state.port = klov::link::line_port::tty32(0);
    const std::int32_t result =
        full ? klov_master_initialize(0) : klov::master::master_init_exchange(klov::state, 1, 200, 2);
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_before).count();
    const double cpu = cpu_ms() - cpu_before;
    const double share = 100.0 * cpu / wall;
    std::printf("initialize on a silent line (%s): result %d, %ld transmissions, %ld polls in %.0f ms, "
                "CPU %.1f ms = %.2f %% of a core\n",
                full ? "klov_master_initialize, 3 x 3000 ms" : "3 x 200 ms", result, writes, polls, wall, cpu, share);
    if (result != 0 || writes != 3) {
        std::printf("unexpected: a silent line gives 0 after 3 transmissions\n");
        return 1;
    }
    if (share >= 5.0) {
        std::printf("the wait used %.2f %% of a core: it spins\n", share);
        return 1;
    }
    return 0;
}
