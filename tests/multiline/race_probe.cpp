// Two threads on one line context at once, which klov32.h forbids: the
// ThreadSanitizer build must report the race on the line's state, so that
// its clean runs of the multi-line tests mean something.
#include <klov32.h>

#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

std::int32_t KLOV32_CALL nothing(void *) { return 0; }
std::int32_t KLOV32_CALL read_nothing(void *, std::int32_t *) { return 0; }
std::int32_t KLOV32_CALL write_all(void *, const std::uint8_t *, std::int32_t count) { return count; }
std::int32_t KLOV32_CALL flush(void *, std::int32_t) { return 0; }
std::int32_t KLOV32_CALL wait(void *, std::int32_t) { return 0; }

}  // namespace

int main() {
    const klov_port_ops ops = {nothing, read_nothing, write_all, flush, wait};
    klov_line *line = klov_line_new_custom(&ops, nullptr);
    if (line == nullptr) return 2;
    auto hammer = [line] {
        for (int i = 0; i < 1000; ++i) klov_line_get_retries(line, 1);
    };
    std::thread one(hammer);
    std::thread two(hammer);
    one.join();
    two.join();
    klov_line_free(line);
    std::puts("no race reported");
    return 0;
}
