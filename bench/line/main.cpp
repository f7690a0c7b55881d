// Exchanges between a master process and a slave process over a virtual
// serial line: klov32 beside a raw ping-pong of the same packet bytes (plain
// write/read/poll, no library), libmodbus RTU and the klov tools, on the
// unpaced line and at 9600, 115 200 and 921 600 baud, in the same run. Each
// process reports its CPU time, its system calls and the heap allocations
// made inside the library's calls.
//
// Without --role the program is the driver (driver.cpp, rows.cpp): it makes
// the lines, starts the roles (this program again, with --role) and prints
// the table rows. --smoke runs every row with tiny counts. --timeouts looks
// for the smallest response timeout per rate and payload (timeouts.cpp).
// --event-loop prints only the rows of one thread polling many lines.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "child.hpp"
#include "driver.hpp"
#include "roles.hpp"

int main(int argc, char **argv) {
    bool smoke = false;
    bool timeouts = false;
    bool event_loop = false;
    for (int i = 1; i < argc; ++i) {
        smoke = smoke || std::strcmp(argv[i], "--smoke") == 0;
        timeouts = timeouts || std::strcmp(argv[i], "--timeouts") == 0;
        event_loop = event_loop || std::strcmp(argv[i], "--event-loop") == 0;
    }
    const klov::bench::options o = klov::bench::parse_options(argc, argv);
    if (timeouts) {
        return klov::bench::find_timeouts(klov::proc::self_path(), smoke ? 20 : 1000);
    }
    if (o.role.empty() && event_loop) {
        return klov::bench::drive_event_loop(klov::proc::self_path(), smoke);
    }
    if (o.role.empty()) {
        return klov::bench::drive(klov::proc::self_path(), KLOV_TOOL, smoke);
    }
    alarm(klov::bench::ALARM_SECONDS);
    using role = int (*)(const klov::bench::options &);
    const struct {
        const char *name;
        role run;
    } roles[] = {{"klov-slave", klov::bench::klov_slave},
                 {"klov-master", klov::bench::klov_master},
                 {"klov-lines-master", klov::bench::klov_lines_master},
                 {"klov-poll-master", klov::bench::klov_poll_master},
                 {"raw-slave", klov::bench::raw_slave},
                 {"raw-master", klov::bench::raw_master},
                 {"modbus-slave", klov::bench::modbus_server},
                 {"modbus-master", klov::bench::modbus_client}};
    for (const auto &r : roles) {
        if (o.role == r.name) {
            return r.run(o);
        }
    }
    std::fprintf(stderr, "unknown role %s\n", o.role.c_str());
    return 2;
}
