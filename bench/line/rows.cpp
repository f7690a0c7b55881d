// The rows and notes of the line benchmark, from the driver's runs. Rows of
// the first table are "| workload | klov32 | reference | ratio |"; rows of
// the paced table start with "P|" and bench/run puts them under their own
// header.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "driver.hpp"
#include "report.hpp"
#include "roles.hpp"

namespace klov::bench {

namespace {

// The round with the median time per exchange; CPU time, system calls and
// turnaround are medians of their own.
run_figures median(std::vector<run_figures> runs) {
    // Takes the middle value of one field over all rounds, sorting a copy so that the order of
    // runs does not matter. Index size / 2 is the true middle for the odd round counts used here:
    // 2 of 5, 1 of 3, 0 of 1. An empty list is not allowed.
    const auto middle = [&runs](auto field) {
        std::vector<double> values;
        for (const run_figures &r : runs) values.push_back(r.*field);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    run_figures m = runs.front();
    std::sort(runs.begin(), runs.end(), [](const run_figures &a, const run_figures &b) {
        return a.seconds_per_exchange < b.seconds_per_exchange;
    });
    // Fields not replaced below, such as retries, failures and resident memory, stay those of this
    // one round. Sums over all rounds therefore have to be taken before the median, as the callers
    // do.
    m = runs[runs.size() / 2];
    m.cpu_per_exchange = middle(&run_figures::cpu_per_exchange);
    m.syscalls = middle(&run_figures::syscalls);
    m.turnaround_us = middle(&run_figures::turnaround_us);
    return m;
}

// A single failed exchange ends the whole benchmark with status 1, so no row is computed from a
// run that lost exchanges. Rows printed earlier remain.
void check_clean(const run_figures &run, const char *what) {
    if (run.failures != 0) {
        std::fprintf(stderr, "%s: %d exchanges failed\n", what, run.failures);
        std::exit(1);
    }
}

std::string met(bool ok) { return ok ? "met" : "missed"; }

// The bus row's rate and payload; the paced rows measure raw ping-pong there.
constexpr std::int64_t BUS_BAUD = 115200;
// This pair has to match one of the rows in paced_rows, which has {115200, 16}; otherwise
// raw_bus_row_efficiency keeps its 0 and the bus row prints that as its floor.
constexpr int BUS_PAYLOAD = 16;

// Sums that outlive a single row, handed by reference from one row function to the next.
// Allocations and their exchanges come from the unpaced klov runs alone, while retries are added
// by the paced, lines and event loop rows as well.
struct totals {
    double allocations = 0;
    int alloc_exchanges = 0;
    int retries = 0;
    // Raw ping-pong's efficiency on one line at the bus's rate and payload,
    // the bus row's floor (0 until the paced rows have run).
    double raw_bus_row_efficiency = 0;
};

// The unpaced line: the overhead per exchange.
void unpaced_rows(const std::string &self, bool smoke, totals &t, std::vector<std::string> &notes) {
    // A smoke run keeps every row and every comparison but shrinks the work, so its ratios and
    // "met" verdicts rest on a single short round.
    const int count = smoke ? 50 : 10000;
    const int warmup = smoke ? 5 : 200;
    const int rounds = smoke ? 1 : 5;
    std::vector<std::string> behind;
    // Echoed payloads, then a Modbus-like read: a 4-byte request (what a
    // Modbus read request carries) answered with 250 bytes, the data of the
    // 125 registers that libmodbus reads in the same run.
    const workload workloads[] = {{16, -1}, {253, -1}, {4, 2 * MAX_MODBUS_REGISTERS}};
    // Each round runs all three protocols before the next round starts, so a machine that slows
    // down midway affects them alike. The position in protocols is also the index into runs: 0 is
    // klov, 1 raw, 2 modbus.
    for (const workload &w : workloads) {
        std::array<std::vector<run_figures>, 3> runs;
        const char *const protocols[] = {"klov", "raw", "modbus"};
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t p = 0; p < runs.size(); ++p) {
                // The last argument is the line rate; 0 selects the unpaced line, where paced_rows
                // passes a real baud rate.
                const run_figures run = run_pair(self, protocols[p], w, count, warmup, 0);
                check_clean(run, protocols[p]);
                // Only the klov runs feed the totals, and they do so for every round, because
                // median() would keep the counts of just one.
                if (p == 0) {
                    t.allocations += run.allocations;
                    t.alloc_exchanges += run.exchanges;
                    t.retries += run.retries;
                }
                runs[p].push_back(run);
            }
        }
        const run_figures ours = median(runs[0]);
        const run_figures raw = median(runs[1]);
        const run_figures modbus = median(runs[2]);
        // The 16-byte echo is set against 8 registers, while the 253-byte echo and the 250-byte
        // answer both come to 125. The row text names the register count because the bytes read
        // can differ from the payload.
        const int registers = modbus_registers(w.payload, w.answer);
        const std::string what =
            w.answer < 0 ? format("%.0f-byte payload", w.payload)
                         : format("%.0f-byte request", w.payload) + format(" and %.0f-byte answer", w.answer);
        const std::string raw_what =
            w.answer < 0 ? "raw ping-pong of the same bytes: " : "raw exchange of the same bytes: ";
        // Exchanges per second are the inverse of the time per exchange: 50 us gives 20000 /s. A
        // ratio of two rates above 1 means klov32 is the faster one.
        const auto rate = [](const run_figures &r) { return 1.0 / r.seconds_per_exchange; };
        print_row("Exchanges per second, " + what + ", master and slave processes over an unpaced pty line",
                  format("%.0f /s", rate(ours)), raw_what + format("%.0f /s", rate(raw)),
                  format("%.3f", rate(ours) / rate(raw)));
        print_row("Exchanges per second, " + what + ", unpaced, against libmodbus", format("%.0f /s", rate(ours)),
                  format("libmodbus RTU, %.0f holding registers", registers) +
                      format(" (%.0f bytes): ", 2.0 * registers) + format("%.0f /s", rate(modbus)),
                  format("%.3f", rate(ours) / rate(modbus)));
        // Here the ratios are costs, so lower is better, the reverse of the two rows above. The
        // last column holds two of them, first against raw and then against libmodbus.
        print_row("CPU microseconds per exchange (master + slave), " + what + ", unpaced",
                  format("%.1f us", ours.cpu_per_exchange * 1e6),
                  "raw: " + format("%.1f us", raw.cpu_per_exchange * 1e6) +
                      ", libmodbus: " + format("%.1f us", modbus.cpu_per_exchange * 1e6),
                  format("%.2f", ours.cpu_per_exchange / raw.cpu_per_exchange) + " / " +
                      format("%.2f", ours.cpu_per_exchange / modbus.cpu_per_exchange));
        // The goal is checked on the unrounded median: 8.04 calls are printed as 8.0 and still
        // count as missed.
        print_row("System calls per exchange (master + slave), " + what + ", unpaced (goal: at most 8)",
                  format("%.1f", ours.syscalls),
                  "raw: " + format("%.1f", raw.syscalls) + ", libmodbus: " + format("%.1f", modbus.syscalls),
                  met(ours.syscalls <= 8.0));
        // A tie counts as behind; the note claims to be ahead only where klov32 is strictly
        // faster.
        if (rate(ours) <= rate(modbus)) {
            behind.push_back(what);
        }
    }
    // With two workloads behind, the text becomes "missed on the 16-byte payload, the 253-byte
    // payload".
    std::string ahead = behind.empty() ? "met on every unpaced row" : "missed on";
    for (std::size_t i = 0; i < behind.size(); ++i) {
        ahead += (i == 0 ? " the " : ", the ") + behind[i];
    }
    notes.push_back(format("- Unpaced figures are medians of %.0f rounds", rounds) +
                    format(" of %.0f exchanges. ", count) + "Ahead of libmodbus RTU unpaced: " + ahead + ".");
}

// Counts shrink as the exchange gets longer, to bound the run time. At ten bits a character, the 2
// * 253 payload bytes alone take about 0.53 s at 9600 baud, so that row makes 10 exchanges a
// round, while 16 bytes at 921600 baud make 2000.
struct paced_row {
    std::int64_t baud;
    int payload;
    int count;   // full run
    int warmup;  // full run
    int rounds;  // full run
};

// The first figure is the share of the exchange time in which the wire was busy: 40 ms of wire
// time in a 50 ms exchange gives 0.800. The caller passes the wire time of that protocol's own
// bytes, so the cells of one row may be based on different byte counts.
std::string cell(const run_figures &r, double wire) {
    std::string text = format("%.3f", wire / r.seconds_per_exchange) + format(", %.0f us", r.turnaround_us) +
                       format(", %.0f us CPU", r.cpu_per_exchange * 1e6);
    // Only the tools can show failures here, since the other runs have already passed check_clean.
    // The count is that of the round median() picked.
    if (r.failures != 0) {
        text += format(", %.0f failed", r.failures) + format(" of %.0f", r.exchanges);
    }
    return text;
}

// The paced line: how close each gets to the wire.
void paced_rows(const std::string &self, const std::string &tool, bool smoke, totals &t,
                std::vector<std::string> &notes) {
    // The 9600-baud 16-byte row has more rounds: its CPU goal compares
    // figures that vary by a tenth between runs of a few seconds.
    const paced_row rows[] = {{9600, 16, 80, 3, 5},    {9600, 253, 10, 2, 3},     {115200, 16, 400, 10, 3},
                              {115200, 253, 60, 5, 3}, {921600, 16, 2000, 50, 3}, {921600, 253, 300, 10, 3}};
    // Each list collects the names of the rows that miss one goal; verdict below turns it into
    // text, and an empty list means the goal was met throughout.
    std::vector<std::string> library_behind_raw;
    std::vector<std::string> behind_modbus;
    std::vector<std::string> tools_behind;
    std::vector<std::string> cpu_over;
    std::string syscalls;
    for (const paced_row &row : rows) {
        // In a smoke run the 9600-baud rows make one exchange instead of three, as each takes
        // twelve times as long on the wire as at 115200 baud.
        const int count = smoke ? (row.baud == 9600 ? 1 : 3) : row.count;
        const int warmup = smoke ? 1 : row.warmup;
        const int rounds = smoke ? 1 : row.rounds;
        const workload w{row.payload, -1};
        std::array<std::vector<run_figures>, 4> runs;
        const char *const protocols[] = {"klov", "raw", "modbus"};
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t p = 0; p < 3; ++p) {
                const run_figures run = run_pair(self, protocols[p], w, count, warmup, row.baud);
                check_clean(run, protocols[p]);
                if (p == 0) t.retries += run.retries;
                runs[p].push_back(run);
            }
            // The tools run in the same round as the other three but take no warm-up, and their
            // result skips check_clean: failed exchanges are reported in the cell instead of
            // ending the benchmark.
            runs[3].push_back(run_tools(tool, w, count, row.baud));
        }
        const run_figures ours = median(runs[0]);
        const run_figures raw = median(runs[1]);
        const run_figures modbus = median(runs[2]);
        const run_figures tools = median(runs[3]);
        // An echo sends the same payload both ways, so the wire carries two packets of equal
        // length. Raw ping-pong and the tools are measured against this same time.
        const double wire = wire_seconds(2 * packet_length(row.payload), row.baud);
        // For 16 bytes, 8 registers make 8 + 5 + 16 = 29 bytes on the wire; for 253 bytes, 125
        // registers make 8 + 5 + 250 = 263.
        const int registers = modbus_registers(row.payload, -1);
        // Request: address, function, start, count, CRC; answer: address,
        // function, byte count, the registers, CRC.
        const double modbus_wire = wire_seconds(8 + 5 + 2 * static_cast<std::size_t>(registers), row.baud);
        const std::string name = format("%.0f baud", static_cast<double>(row.baud)) + format(" / %.0f B", row.payload);
        std::printf("P| %s | %s | %s | %s | %s | %s |\n", name.c_str(), format("%.2f ms", wire * 1e3).c_str(),
                    cell(ours, wire).c_str(), cell(raw, wire).c_str(),
                    (cell(modbus, modbus_wire) + format(" (%.0f registers)", registers)).c_str(),
                    cell(tools, wire).c_str());
        // Pushes each finished row out at once, as the slow rates leave long gaps between rows.
        std::fflush(stdout);
        // Both divide the same wire time, so comparing the two efficiencies is the same as
        // comparing the times per exchange.
        const double ours_eff = wire / ours.seconds_per_exchange;
        const double raw_eff = wire / raw.seconds_per_exchange;
        // Kept for the bus row, which drive prints later.
        if (row.baud == BUS_BAUD && row.payload == BUS_PAYLOAD) t.raw_bus_row_efficiency = raw_eff;
        // The margin is relative to raw, not to the wire: with raw at 0.960 the library has to
        // reach 0.9504.
        if (ours_eff < 0.99 * raw_eff) library_behind_raw.push_back(name);
        // Each side is judged by the wire time of its own bytes, so the shorter Modbus exchange
        // gains nothing from carrying less data. Equal efficiencies count as behind.
        if (ours_eff <= modbus_wire / modbus.seconds_per_exchange) behind_modbus.push_back(name);
        // A wider margin than the library's: with raw at 0.960 the tools need 0.9408.
        if (wire / tools.seconds_per_exchange < 0.98 * raw_eff) tools_behind.push_back(name);
        // Applies to both 9600-baud rows, whatever their payload. If raw uses 500 us of CPU per
        // exchange, up to 550 us passes.
        if (row.baud == 9600 && ours.cpu_per_exchange > 1.1 * raw.cpu_per_exchange) cpu_over.push_back(name);
        // Builds one entry per row for the note on system calls, the klov32 median first and raw's
        // in brackets; no goal is checked on them.
        syscalls += (syscalls.empty() ? "" : ", ") + name + format(" %.0f", ours.syscalls) +
                    format(" (raw %.0f)", raw.syscalls);
    }
    // Two missed rows read "missed at 9600 baud / 16 B, 921600 baud / 16 B".
    const auto verdict = [](const std::vector<std::string> &missed) {
        if (missed.empty()) return std::string("met on every row");
        std::string text = "missed at";
        for (std::size_t i = 0; i < missed.size(); ++i) text += (i == 0 ? " " : ", ") + missed[i];
        return text;
    };
    notes.push_back("- Paced goals: the library at least 0.99 of raw: " + verdict(library_behind_raw) +
                    "; ahead of libmodbus RTU: " + verdict(behind_modbus) +
                    "; the tools at least 0.98 of raw: " + verdict(tools_behind) +
                    "; CPU per exchange at 9600 baud at most 1.1 times raw: " + verdict(cpu_over) + ".");
    // Bytes arrive one character time apart, and every waiting side wakes
    // for each: the count grows with the bytes, not with the exchanges. The
    // goal of at most 8 calls is for the unpaced rows.
    notes.push_back("- System calls per exchange on the paced line, both processes (one wake-up per byte or so, "
                    "as on a UART without a receive FIFO): " +
                    syscalls + ".");
    notes.push_back("- Paced figures are medians of 3 rounds (5 at 9600 baud / 16 B); "
                    "each round is a fresh line. The tools' CPU time is that of the whole processes, their start "
                    "included, and their system calls are not counted.");
}

// Many lines in one process against as many processes of one line each:
// paced 115 200-baud lines, 16-byte payloads echoed, a klov-slave process
// on every line in both cases, so that only the masters differ.
void lines_rows(const std::string &self, bool smoke, totals &t, std::vector<std::string> &notes) {
    // The row and note texts spell out this rate and the 16-byte payload, so a change here has to
    // be made in them too.
    constexpr std::int64_t baud = 115200;
    const int count = smoke ? 3 : 400;
    const int warmup = smoke ? 1 : 10;
    const int rounds = smoke ? 1 : 3;
    std::string goal;
    // The 32-line case has to stay in this list, since it alone fills goal, which the note quotes.
    for (const std::size_t lines : {std::size_t{1}, std::size_t{8}, std::size_t{32}}) {
        std::vector<run_figures> together;
        std::vector<run_figures> apart;
        for (int round = 0; round < rounds; ++round) {
            // Both layouts run in every round with the same count and warm-up per line, and either
            // one failing ends the program before its figures are used.
            together.push_back(run_lines(self, lines, lines_layout::threads, count, warmup, baud));
            check_clean(together.back(), "one process of many lines");
            apart.push_back(run_lines(self, lines, lines_layout::processes, count, warmup, baud));
            check_clean(apart.back(), "single-line processes");
            t.retries += together.back().retries + apart.back().retries;
        }
        // Here "one" is the single process that serves all the lines and "many" the separate
        // processes together, whatever the number of lines.
        const run_figures one = median(together);
        const run_figures many = median(apart);
        const double n = static_cast<double>(lines);
        // The times are swapped to give a ratio of rates: 200 us per exchange for the one process
        // against 190 us for the many gives 0.950, which just meets the goal.
        const double rate_ratio = many.seconds_per_exchange / one.seconds_per_exchange;
        // The CPU ratio has the one process on top, so below 1 it spends less per exchange than
        // the separate processes do.
        const double cpu_ratio = one.cpu_per_exchange / many.cpu_per_exchange;
        print_row(
            format("Lines in one process: %.0f paced 115 200-baud line", n) + (lines == 1 ? "" : "s") +
                ", 16-byte payload echoed, one master process with a thread and a line context per line "
                "against as many single-line master processes: exchanges per second of all lines, the "
                "masters' CPU microseconds per exchange",
            format("%.0f /s", 1.0 / one.seconds_per_exchange) + format(", %.0f us CPU", one.cpu_per_exchange * 1e6),
            format("%.0f processes: ", n) + format("%.0f /s", 1.0 / many.seconds_per_exchange) +
                format(", %.0f us CPU", many.cpu_per_exchange * 1e6),
            format("%.3f", rate_ratio) + " / CPU " + format("%.2f", cpu_ratio));
        if (lines == 32) {
            goal = format("%.3f", rate_ratio) +
                   " of 32 processes' exchanges per second (goal: at least 0.95): " + met(rate_ratio >= 0.95) +
                   format("; CPU per exchange %.2f times theirs", cpu_ratio) +
                   " (goal: no higher): " + met(cpu_ratio <= 1.0);
        }
    }
    notes.push_back(format("- Lines in one process: medians of %.0f rounds", rounds) +
                    format(" of %.0f exchanges per line", count) +
                    " after a warm-up, each round on fresh lines with a klov-slave process per line. One process "
                    "with 32 lines: " +
                    goal +
                    ". Exchanges per second count from a go given to every master at once, after all have "
                    "warmed up, until the last line is done; the CPU time is the masters' over that stretch.");
}

// One thread polling many lines (epoll, sends that do not wait) against a
// thread per line and a process per line: paced lines, 16-byte payloads
// echoed, a klov-slave process on every line, the relays threads of this
// driver process. 1 and 32 lines at 115 200 baud; 256 at 9600 baud, where the
// relays' and the slaves' wake-ups per byte (256 of each) leave the machine
// room, so that the masters are what the row compares.
void event_loop_rows(const std::string &self, bool smoke, totals &t, std::vector<std::string> &notes) {
    // count is per line, so a full round makes 400, 32 * 400 = 12800 and 256 * 40 = 10240
    // exchanges in the three cases.
    struct size_case {
        std::size_t lines;
        std::int64_t baud;
        int count;
    };
    const int rounds = smoke ? 1 : 3;
    std::string goals;
    std::string retransmissions;
    for (const size_case c : {size_case{1, 115200, smoke ? 3 : 400}, size_case{32, 115200, smoke ? 3 : 400},
                              size_case{256, 9600, smoke ? 2 : 40}}) {
        const int warmup = smoke ? 1 : 5;
        // One list per layout: a polling thread, a thread per line, a process per line. All three
        // run in each round, so they share the state of the machine.
        std::vector<run_figures> polled, threaded, apart;
        for (int round = 0; round < rounds; ++round) {
            polled.push_back(run_lines(self, c.lines, lines_layout::poll, c.count, warmup, c.baud));
            check_clean(polled.back(), "one thread polling many lines");
            threaded.push_back(run_lines(self, c.lines, lines_layout::threads, c.count, warmup, c.baud));
            check_clean(threaded.back(), "a thread per line");
            apart.push_back(run_lines(self, c.lines, lines_layout::processes, c.count, warmup, c.baud));
            check_clean(apart.back(), "a process per line");
            t.retries += polled.back().retries + threaded.back().retries + apart.back().retries;
        }
        const run_figures poll = median(polled);
        const run_figures threads = median(threaded);
        const run_figures processes = median(apart);
        // Adds up every round, as the median carries the retries of only one.
        const auto retries = [](const std::vector<run_figures> &runs) {
            int sum = 0;
            for (const run_figures &r : runs) sum += r.retries;
            return sum;
        };
        retransmissions += (retransmissions.empty() ? "" : ", ") + std::to_string(c.lines) + " lines " +
                           std::to_string(retries(polled)) + " / " + std::to_string(retries(threaded)) + " / " +
                           std::to_string(retries(apart));
        const double n = static_cast<double>(c.lines);
        // The resident memory is that of all masters of the layout together, so 8192 KiB over 32
        // lines prints as 256 KiB a line. It comes from the round with the median time.
        const auto figures = [n](const run_figures &f) {
            return format("%.0f /s", 1.0 / f.seconds_per_exchange) + format(", %.0f us CPU", f.cpu_per_exchange * 1e6) +
                   format(", %.0f KiB a line", f.resident_kib / n);
        };
        // Every rate other than 115200 is labelled 9600 here, so a case at a third rate needs its
        // own text.
        const std::string what = format("One thread driving %.0f paced ", n) +
                                 (c.baud == 115200 ? std::string("115 200") : std::string("9600")) + "-baud line" +
                                 (c.lines == 1 ? "" : "s") +
                                 " (epoll, sends that do not wait), 16-byte payload echoed, against ";
        // Rates are inverse times, so the polling thread's time goes below the line: above 1 it
        // makes more exchanges per second than the processes.
        const double rate_vs_processes = processes.seconds_per_exchange / poll.seconds_per_exchange;
        // CPU is compared directly, so below 1 the polling thread is the cheaper one.
        const double cpu_vs_processes = poll.cpu_per_exchange / processes.cpu_per_exchange;
        const double rate_vs_threads = threads.seconds_per_exchange / poll.seconds_per_exchange;
        const double cpu_vs_threads = poll.cpu_per_exchange / threads.cpu_per_exchange;
        print_row(what + "a process per line: exchanges per second of all lines, the masters' CPU per exchange, "
                         "their memory per line",
                  figures(poll), format("%.0f processes: ", n) + figures(processes),
                  format("%.3f", rate_vs_processes) + " / CPU " + format("%.2f", cpu_vs_processes));
        print_row(what + "a thread per line in one process (klov_line_exchange): the same figures", figures(poll),
                  format("%.0f threads: ", n) + figures(threads),
                  format("%.3f", rate_vs_threads) + " / CPU " + format("%.2f", cpu_vs_threads));
        // The single line is printed as a row but has no goal. The rate is judged against the
        // processes and the CPU time against the threads, so the two verdicts have different
        // references.
        if (c.lines > 1) {
            // Each piece starts with a semicolon because the note appends goals straight to the
            // end of a sentence about memory.
            goals += format("; %.0f lines: ", n) + format("%.3f of the processes' rate", rate_vs_processes) +
                     " (goal: at least 0.95): " + met(rate_vs_processes >= 0.95) +
                     format(", CPU per exchange %.2f times a thread per line's", cpu_vs_threads) +
                     " (goal: no higher): " + met(cpu_vs_threads <= 1.0);
        }
    }
    notes.push_back(format("- One thread driving many lines: medians of %.0f rounds", rounds) +
                    " after a warm-up, each round on fresh lines with a klov-slave process per line; the relays "
                    "are threads of the driver process (256 of them at 9600 baud for the largest row). Memory is the "
                    "masters' resident memory at the end over the lines (a process per line carries the program "
                    "and its libraries each)" +
                    goals + ". Retransmissions in all rounds, one thread / threads / processes: " + retransmissions +
                    ".");
}

}  // namespace

// Table rows are printed as they are measured, while the notes are held back to the end so that
// they do not break up the table. Missed goals change only the text: the return value is 0 unless
// a failed exchange has already ended the program.
int drive(const std::string &self, const std::string &tool, bool smoke) {
    totals t;
    std::vector<std::string> notes;
    unpaced_rows(self, smoke, t, notes);

    // The pacing of the line itself.
    const std::int64_t pacing_baud = smoke ? 115200 : 9600;
    // At ten bits a character, 10000 bytes at 9600 baud take about 10.4 s, and the smoke run's
    // 1000 bytes at 115200 baud about 87 ms.
    const std::size_t pacing_bytes = smoke ? 1000 : 10000;
    const pacing_figures pacing = measure_pacing(pacing_baud, pacing_bytes);
    // The goal runs both ways, as a line that is too fast is as wrong as one that is too slow. At
    // 9600 baud a character takes about 1041.7 us, so 1045 us per byte gives 1.0032 and is met.
    const double pacing_ratio = pacing.per_byte_us / pacing.character_us;
    print_row(format("Paced line: time per byte over %.0f bytes", static_cast<double>(pacing_bytes)) +
                  format(" at %.0f baud (goal: within 1 %% of the character time)", static_cast<double>(pacing_baud)),
              format("%.3f us", pacing.per_byte_us), format("character time %.3f us", pacing.character_us),
              format("%.4f", pacing_ratio) + " (" + met(pacing_ratio >= 0.99 && pacing_ratio <= 1.01) + ")");

    // The relay's own lateness and what it costs: at 115 200 baud against
    // the goals; at 921 600 baud, where a character takes less time than one
    // wake-up of the relay, each wake-up hands on several bytes.
    struct lateness_case {
        std::int64_t baud;
        const char *rate;
        const char *goal;
        // The share of one core the relay may use while bytes flow; 0 marks a rate without a goal,
        // and its row then prints "(no goal)" instead of a verdict.
        double busy_goal;
    };
    for (const lateness_case c : {lateness_case{115200, "115 200",
                                                "goal: at most 20 / 100 us, at most 10 % of a core "
                                                "while the bytes flow, about 0 idle",
                                                0.10},
                                  lateness_case{921600, "921 600",
                                                "no goal of its own: one wake-up per 80 us at the most, so "
                                                "bytes go in groups",
                                                0}}) {
        // About four seconds of traffic at ten bits a character: 46080 bytes at 115200 baud,
        // 368640 at 921600.
        const std::size_t late_bytes = smoke ? 2000 : static_cast<std::size_t>(c.baud / 10 * 4);
        const lateness_run late = measure_lateness(c.baud, late_bytes, std::chrono::milliseconds(smoke ? 200 : 1000));
        // All four limits have to hold together. Below 0.005, half a percent of a core, counts as
        // "about 0 idle". For the rate without a goal the result is computed but not shown.
        const bool goals = late.late.median_us <= 20 && late.late.p99_us <= 100 && late.busy_core <= c.busy_goal &&
                           late.idle_core < 0.005;
        print_row(
            format("Paced line: lateness of each of %.0f bytes against its due time", static_cast<double>(late_bytes)) +
                " at " + c.rate + " baud, median / p99 (" + c.goal + ")",
            format("%.0f", late.late.median_us) + format(" / %.0f us", late.late.p99_us),
            format("relay thread: %.1f %% of a core while the bytes flow", 100.0 * late.busy_core) +
                format(", %.2f %% idle", 100.0 * late.idle_core),
            c.busy_goal > 0 ? met(goals) : std::string("(no goal)"));
    }

    // Has to run before the bus row below, which prints the raw efficiency stored here as its
    // floor.
    paced_rows(self, tool, smoke, t, notes);

    // A bus: one master, three slaves, echo. Its floor is what the raw
    // ping-pong reaches on one line at the same rate (the paced rows).
    const int bus_count = smoke ? 30 : 600;
    const run_figures bus = run_bus(self, {BUS_PAYLOAD, -1}, bus_count, smoke ? 3 : 30, BUS_BAUD);
    check_clean(bus, "bus");
    // One exchange on the bus is a request and an echoed answer of equal length. Dividing this
    // time by the measured one gives the share of the wire limit reached: 400 /s against a limit
    // of 500 /s would print 0.800.
    const double bus_wire = wire_seconds(2 * packet_length(BUS_PAYLOAD), BUS_BAUD);
    print_row("Bus: exchanges per second, a master and three slaves (addresses 1, 2, 7) on a 115 200-baud bus with "
              "echo, 16-byte payload",
              format("%.0f /s", 1.0 / bus.seconds_per_exchange),
              format("wire limit %.0f /s", 1.0 / bus_wire) +
                  format(" (raw ping-pong on one line at this rate and payload: %.3f of its wire limit)",
                         t.raw_bus_row_efficiency),
              format("%.3f", bus_wire / bus.seconds_per_exchange));

    lines_rows(self, smoke, t, notes);
    event_loop_rows(self, smoke, t, notes);

    // The sums were complete after unpaced_rows: three workloads of five rounds with 10000
    // exchanges each make 150000 in a full run. A single allocation in all of them misses the
    // target.
    print_row(format("Heap allocations inside the library's calls during %.0f exchanges", t.alloc_exchanges) +
                  " (the unpaced rows, master + slave)",
              format("%.0f", t.allocations), "target: 0", met(t.allocations == 0));
    for (const std::string &note : notes) {
        std::printf("%s\n", note.c_str());
    }
    std::printf("- klov32 retransmitted %d packets in all the rows. libmodbus reads at most %d registers, so its "
                "253-byte rows read %d bytes. A Modbus read carries its data one way; in the echo rows the klov32 "
                "slave (and the raw ping-pong) answers with the payload it received, so they carry it both ways. "
                "Each efficiency is that protocol's own bytes on the wire over its time per exchange.\n",
                t.retries, MAX_MODBUS_REGISTERS, 2 * MAX_MODBUS_REGISTERS);
    return 0;
}

// Prints the same event loop rows and notes as the full run, without the other measurements. The
// totals exist only because event_loop_rows needs them; its note already gives the retransmissions
// per layout.
int drive_event_loop(const std::string &self, bool smoke) {
    totals t;
    std::vector<std::string> notes;
    event_loop_rows(self, smoke, t, notes);
    for (const std::string &note : notes) std::printf("%s\n", note.c_str());
    return 0;
}

}  // namespace klov::bench
