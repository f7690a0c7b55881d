// Writes traffic-log records of fuzzed frames (0 to 512 bytes) into a
// temporary directory and checks each record: its length follows
// 47 + max(30, raw text) + max(20, 5 x bytes), it reaches the file whole, and
// its byte list gives the frame back.
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_common.hpp"
#include "log/traffic_log.hpp"
#include "support/fakes.hpp"

namespace {

// The directory is made on the first call and kept in a static, so the many inputs of one process
// share it; mkdtemp fills in the X's in place, hence the mutable string.
const std::string &log_dir() {
    static const std::string dir = [] {
        std::string pattern =
            (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/klov-fuzz-log-XXXXXX");
        const char *made = mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        return std::string(made);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    klov::testing::reset_library_state();
    klov::testing::set_log_directory(log_dir());
    const std::string file = log_dir() + "/KLOV.LOG";
    // Each input starts without a file, so the size checked below is that of one record; on the
    // first input there is nothing to remove and the result is ignored.
    std::remove(file.c_str());

    klov::fuzz::Input in(data, size);
    const std::int32_t direction = in.byte() % 3;  // 0 Rx, anything else Tx
    auto &clock = klov::testing::fake_clock();
    // Braced initializers are evaluated left to right, so the bytes 14, 3, 7, 62 give
    // 14:03:07.248.
    clock.local = {in.byte() % 24, in.byte() % 60, in.byte() % 60, (in.byte() * 4) % 1000};
    std::array<std::uint8_t, 512> frame{};
    const std::size_t n = in.take(frame.data(), frame.size());

    klov::log::log_traffic(direction, frame.data(), static_cast<std::int32_t>(n));

    // The raw text counts up to the first zero byte, or all n bytes when there is none.
    const std::size_t raw = static_cast<std::size_t>(
        std::find(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n), 0) - frame.begin());
    // An empty frame still gives a record, of 47 + 30 + 20 = 97 bytes.
    const std::size_t expected = 47 + std::max<std::size_t>(30, raw) + std::max<std::size_t>(20, 5 * n);
    struct stat info {};
    KLOV_FUZZ_CHECK(stat(file.c_str(), &info) == 0);
    KLOV_FUZZ_CHECK(static_cast<std::size_t>(info.st_size) == expected);

    std::FILE *f = std::fopen(file.c_str(), "rb");
    KLOV_FUZZ_CHECK(f != nullptr);
    std::string record(expected, '\0');
    KLOV_FUZZ_CHECK(std::fread(record.data(), 1, expected, f) == expected);
    std::fclose(f);
    KLOV_FUZZ_CHECK(record.back() == '\n');
    KLOV_FUZZ_CHECK(record.compare(0, 5, "Time=") == 0);
    const char *label = direction != 0 ? " TxBytes= " : " RxBytes= ";
    // The list starts after 21 bytes of time and direction, the padded text and the 10-byte label:
    // at 61 for a text of up to 30 bytes.
    const std::size_t list = 21 + std::max<std::size_t>(30, raw) + 10;
    KLOV_FUZZ_CHECK(record.compare(list - 10, 10, label) == 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string entry = record.substr(list + 5 * i, 5);
        // Entries are signed decimals: "-004|" gives -4, which as an unsigned byte is 0xFC.
        const int value = std::atoi(entry.c_str() + 1) * (entry[0] == '-' ? -1 : 1);
        KLOV_FUZZ_CHECK(entry[4] == '|');
        KLOV_FUZZ_CHECK(static_cast<std::uint8_t>(static_cast<std::int8_t>(value)) == frame[i]);
    }
    return 0;
}
