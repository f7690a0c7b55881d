// The soak: a master process and a slave process over a virtual line with
// faults, one CTest test per fault setting. Each runs the exchanges asked
// for or until its time is up, whichever comes first, prints one row of
// figures and checks what the protocol promises at that setting.
//
//   klov_soak_tests --gtest_filter=Soak.<Setting> [--exchanges N] [--seconds S] [--seed X]
//
// The master (soak_master) checks every answer against the payload it sent;
// the slave (the end-to-end slave) reports every payload handed to its
// application. A payload of 2 bytes or more carries its exchange number
// (soak_common.hpp), so a payload delivered twice and a delivered payload
// that the master never sent (one damaged on the line and still accepted)
// are told apart exactly. Payloads of 0 or 1 byte share their contents with
// other exchanges; one of them counts as delivered more than once only when
// its content reached the slave more often than the master sent it.
#include "child.hpp"
#include "relay.hpp"
#include "soak_common.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using klov::line::virtual_line;
using klov::proc::child;
using klov::proc::finish;
using klov::proc::pump;
using Clock = std::chrono::steady_clock;

// Set from the command line by main().
long g_exchanges = 10000;
double g_seconds = 60;
std::uint64_t g_seed = 1;

// What may happen at a setting, and how the master is tuned for it.
struct Setting {
    const char *name;
    klov::line::faults faults;
    std::uint32_t timeout_ms;  // the master's response timeout
    std::int32_t retries;
    long reinit_after;   // failed exchanges in a row before an initialize; 0 never
    bool restart_slave;  // the slave is killed half-way and started again
};

struct Figures {
    long exchanges = 0;
    long succeeded = 0;
    long failed = 0;
    long wrong_answers = 0;
    long retries = 0;
    long longest_ms = 0;
    long delivered = 0;
    long delivered_twice = 0;    // deliveries beyond the first of one payload
    long delivered_damaged = 0;  // payloads the master never sent: damaged on the line
    long stale_answers = 0;      // wrong answers that are the answer to another payload
    long initializes = 0;
    long initializes_answered = 0;
    bool stopped_by_time = false;
    double wall_s = 0;
};

long value_of(const child &program, const std::string &tag) {
    const std::vector<std::string> found = program.values(tag);
    return found.size() == 1 ? std::stol(found[0]) : -1;
}

// Compares what the slaves were handed, and the wrong answers the master
// accepted, with what the master sent.
void count_deliveries(const child &master, const std::vector<const child *> &slaves, Figures &figures) {
    std::map<std::string, long> sent;
    klov::e2e::Payloads payloads(g_seed);
    for (long k = 0; k < figures.exchanges; ++k) {
        ++sent[klov::e2e::payload_hash(klov::soak::payload_of(payloads, static_cast<std::uint32_t>(k)))];
    }
    std::map<std::string, long> delivered;
    for (const child *slave : slaves) {
        for (const std::string &hash : slave->values("delivered")) {
            ++delivered[hash];
            ++figures.delivered;
        }
    }
    for (const auto &[hash, times] : delivered) {
        const auto found = sent.find(hash);
        if (found == sent.end()) {
            figures.delivered_damaged += times;
        } else if (times > found->second) {
            figures.delivered_twice += times - found->second;
        }
    }
    // A wrong answer that answers a payload the master sent is stale: the
    // slave took the packet for a repeat and sent its stored answer.
    for (const std::string &value : master.values("wrong")) {
        figures.stale_answers += sent.count(value.substr(value.find(' ') + 1)) != 0 ? 1 : 0;
    }
}

void print_row(const Setting &setting, const Figures &f) {
    std::printf("| setting | exchanges | succeeded | failed | retransmissions | delivered twice | "
                "wrong answers (stale) | damaged deliveries | initializes | wall s |\n");
    std::printf("| %s | %ld%s | %ld | %ld | %ld | %ld | %ld (%ld) | %ld | %ld/%ld | %.1f |\n", setting.name,
                f.exchanges, f.stopped_by_time ? " (time)" : "", f.succeeded, f.failed, f.retries, f.delivered_twice,
                f.wrong_answers, f.stale_answers, f.delivered_damaged, f.initializes_answered, f.initializes, f.wall_s);
    std::printf("longest exchange %ld ms (budget %u ms)\n", f.longest_ms,
                (static_cast<unsigned>(setting.retries) + 1) * setting.timeout_ms);
    std::fflush(stdout);
}

// Runs one setting and checks what holds at every setting.
Figures run(const Setting &setting) {
    Figures figures;
    klov::line::faults faults = setting.faults;
    faults.seed = g_seed;
    const auto began = Clock::now();
    virtual_line line(faults);
    line.start();

    // Beyond the run's own time: an initialize begun just before the end
    // may block for its full 12 s, and the processes need a moment to start.
    const auto guard =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(g_seconds + 30));

    std::optional<child> first_slave;
    first_slave.emplace(SOAK_SLAVE_PROGRAM, std::vector<std::string>{line.device_b()});
    EXPECT_TRUE(pump({&*first_slave}, [&] { return first_slave->said("ready") || first_slave->ended(); }));
    EXPECT_TRUE(first_slave->said("ready"));
    if (!first_slave->said("ready")) {
        return figures;
    }

    const long kill_after = g_exchanges / 2;
    std::vector<std::string> args{"--device",       line.device_a(),
                                  "--exchanges",    std::to_string(g_exchanges),
                                  "--seconds",      std::to_string(g_seconds),
                                  "--seed",         std::to_string(g_seed),
                                  "--timeout",      std::to_string(setting.timeout_ms),
                                  "--retries",      std::to_string(setting.retries),
                                  "--reinit-after", std::to_string(setting.reinit_after)};
    if (setting.restart_slave) {
        args.insert(args.end(), {"--report-after", std::to_string(kill_after)});
    }
    child master(SOAK_MASTER_PROGRAM, args);

    std::optional<child> second_slave;
    if (setting.restart_slave) {
        const std::string progress = "progress " + std::to_string(kill_after);
        EXPECT_TRUE(pump(
            {&master, &*first_slave}, [&] { return master.said(progress) || master.ended(); }, guard));
        EXPECT_TRUE(master.said(progress)) << "the run ended before the slave was to be killed";
        // Killed while the master goes on, so an exchange may be cut at any
        // point; its terminal is left exclusive, which would keep the new
        // slave out.
        first_slave->signal(SIGKILL);
        EXPECT_EQ(finish(*first_slave, {&master}), -1);
        // Down for longer than two exchanges' retry budgets, so that the
        // master sees exchanges fail and initializes.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(3 * (setting.retries + 1L) * setting.timeout_ms * setting.reinit_after));
        line.clear_exclusive();
        second_slave.emplace(SOAK_SLAVE_PROGRAM, std::vector<std::string>{line.device_b()});
        EXPECT_TRUE(pump(
            {&master, &*second_slave}, [&] { return second_slave->said("ready") || second_slave->ended(); }, guard));
        EXPECT_TRUE(second_slave->said("ready")) << "the new slave could not open its device";
    }
    child &slave = second_slave ? *second_slave : *first_slave;

    // No crash and no hang: the master ends by itself, within its time and
    // the guard, and so does the slave when told to stop.
    EXPECT_EQ(finish(master, {&slave}, guard), 0) << "the master crashed, failed or hung";
    figures.wall_s = std::chrono::duration<double>(Clock::now() - began).count();
    slave.close_input();
    EXPECT_EQ(finish(slave), 0) << "the slave crashed or hung";
    line.stop();

    figures.exchanges = value_of(master, "exchanges");
    figures.succeeded = value_of(master, "succeeded");
    figures.failed = value_of(master, "failed");
    figures.wrong_answers = value_of(master, "wrong-answers");
    figures.retries = value_of(master, "retries");
    figures.longest_ms = value_of(master, "longest-ms");
    figures.stopped_by_time = master.said("stopped-by time");
    for (const std::string &result : master.values("init")) {
        ++figures.initializes;
        figures.initializes_answered += result == "1" ? 1 : 0;
    }
    std::vector<const child *> slaves{&*first_slave};
    if (second_slave) {
        slaves.push_back(&*second_slave);
    }
    count_deliveries(master, slaves, figures);
    print_row(setting, figures);

    EXPECT_GT(figures.exchanges, 0);
    EXPECT_LE(figures.exchanges, g_exchanges);
    EXPECT_TRUE(master.said("stopped-by count") || figures.stopped_by_time);
    EXPECT_EQ(figures.stopped_by_time, figures.exchanges < g_exchanges);
    EXPECT_EQ(figures.succeeded + figures.failed + figures.wrong_answers, figures.exchanges);
    EXPECT_EQ(static_cast<long>(master.values("wrong").size()), figures.wrong_answers);
    EXPECT_GE(figures.retries, 0);
    // Every exchange ended within its retry budget: (retries + 1) expiries
    // of the timeout. The slack covers a poll that notices an expiry late
    // on a loaded machine; a lost exchange would stand far above it.
    const long budget_ms = (setting.retries + 1L) * setting.timeout_ms;
    EXPECT_LE(figures.longest_ms, budget_ms + 1000) << "an exchange outlived its retry budget";
    // Every accepted answer is a delivery (a repeat of one included).
    EXPECT_LE(figures.succeeded, figures.delivered);
    return figures;
}

// On a clean line nothing is damaged, so nothing may go wrong: no damaged
// payload reaches the slave, none is handed over twice, and no wrong answer
// is accepted.
void expect_exact(const Figures &f) {
    EXPECT_EQ(f.delivered_damaged, 0) << "a damaged payload reached the slave's application";
    EXPECT_EQ(f.delivered_twice, 0) << "a payload reached the slave's application twice";
    EXPECT_EQ(f.wrong_answers, 0) << "an answer with the wrong content was accepted";
}

constexpr Setting kClean{"clean", {}, 20, 4, 0, false};
constexpr Setting kFlips1{"flips 1 %", {.corrupt = 0.01}, 5, 4, 0, false};
constexpr Setting kFlips5{"flips 5 %", {.corrupt = 0.05}, 5, 4, 0, false};
constexpr Setting kDrops1{"drops 1 %", {.drop = 0.01}, 5, 4, 0, false};
// A reply takes 40 ms at least: 20 ms each way.
constexpr Setting kDrops5Delay{"drops 5 %, delay 20 ms", {.drop = 0.05, .delay_ms = 20}, 50, 2, 0, false};
constexpr Setting kRestart{"slave restarted", {}, 20, 4, 2, true};

class Soak : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(Soak, CleanLine) {
    const Figures f = run(kClean);
    expect_exact(f);
    EXPECT_EQ(f.failed, 0);
    EXPECT_EQ(f.succeeded, f.exchanges);
    EXPECT_EQ(f.delivered, f.exchanges) << "every payload reaches the slave once";
}

// The receiver refuses a body unless both Fletcher sums are multiples of
// 255, so damage passes only when it leaves both as they were: about 1 in
// 65 000 bodies with two or more damaged bytes, well under one such body in
// a run of 10 000 exchanges at these rates (a single flipped bit never
// passes). So at most a few damaged payloads may reach the slave, and at
// most a few answers may be wrong other than stale ones: the 4-bit sequence
// number still lets a run of 15 failed exchanges end in a new packet taken
// for a repeat, whose stored answer the master accepts, and those are
// counted but not bounded.
void expect_damage_refused(const Figures &f) {
    EXPECT_LE(f.delivered_damaged, 3) << "damaged payloads reached the slave's application";
    EXPECT_LE(f.wrong_answers - f.stale_answers, 3) << "damaged answers were accepted";
}

TEST_F(Soak, FlipsOnePercent) { expect_damage_refused(run(kFlips1)); }

TEST_F(Soak, FlipsFivePercent) { expect_damage_refused(run(kFlips5)); }

TEST_F(Soak, DropsOnePercent) { expect_damage_refused(run(kDrops1)); }

TEST_F(Soak, DropsFivePercentDelay20ms) { expect_damage_refused(run(kDrops5Delay)); }

TEST_F(Soak, SlaveKilledAndRestarted) {
    const Figures f = run(kRestart);
    // The master noticed the lost slave and brought the new one in step.
    EXPECT_GE(f.initializes_answered, 1);
    EXPECT_GE(f.failed, 1);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--exchanges") {
            g_exchanges = std::stol(argv[i + 1]);
        } else if (flag == "--seconds") {
            g_seconds = std::stod(argv[i + 1]);
        } else if (flag == "--seed") {
            g_seed = std::stoull(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
