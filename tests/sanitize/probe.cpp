// A program with one deliberate fault of the kind named by its argument, so
// that the sanitizer build shows it still stops on each: a leak, a write past
// a heap block, and a signed overflow.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Volatile, so that the compiler can neither see the fault nor drop it.
void *volatile kept = nullptr;
volatile int index_past_end = 8;
volatile int largest = INT_MAX;

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sanitizer_probe leak|overflow|signed-overflow\n");
        return 2;
    }
    if (std::strcmp(argv[1], "leak") == 0) {
        kept = std::malloc(64);
        kept = nullptr;
    } else if (std::strcmp(argv[1], "overflow") == 0) {
        char *block = new char[8];
        block[index_past_end] = 1;
        delete[] block;
    } else if (std::strcmp(argv[1], "signed-overflow") == 0) {
        int sum = largest + 1;
        std::printf("%d\n", sum);
    } else {
        std::fprintf(stderr, "sanitizer_probe: unknown fault %s\n", argv[1]);
        return 2;
    }
    return 0;
}
