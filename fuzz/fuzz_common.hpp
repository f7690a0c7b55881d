// Reads typed values from a fuzz input, yielding zeros once it runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace klov::fuzz {

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::int32_t int32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return static_cast<std::int32_t>(v);
    }
    // A length that is usually small but reaches the edges: 0, negative,
    // around 512 and far beyond.
    std::int32_t length(std::int32_t typical_max) {
        const std::uint8_t kind = byte();
        switch (kind % 8) {
        case 0:
            return 0;
        case 1:
            return -static_cast<std::int32_t>(byte()) - 1;
        case 2:
            return 512 + (byte() % 16) - 8;
        case 3:
            return int32();
        default:
            return static_cast<std::int32_t>(((kind << 8) | byte()) % (typical_max + 1));
        }
    }
    // Up to n bytes of what is left.
    std::size_t take(std::uint8_t *out, std::size_t n) {
        const std::size_t k = n < size_ - pos_ ? n : size_ - pos_;
        if (k > 0) std::memcpy(out, data_ + pos_, k);
        pos_ += k;
        return k;
    }
    bool empty() const { return pos_ >= size_; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A failed check is a crash, so that libFuzzer keeps the input.
#define KLOV_FUZZ_CHECK(condition)                                                              \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

}  // namespace klov::fuzz
