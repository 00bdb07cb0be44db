// The byte reader that every fuzz target decodes its input with: front to back, zeros once exhausted,
// so that a seed written by hand reads the way it looks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzing {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Fills n bytes from a 32-bit seed (xorshift), so that large buffers cost the input four bytes.
inline void fillNoise(uint8_t* p, size_t n, uint32_t seed) {
    uint32_t state = seed | 1u;
    for (size_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        p[i] = static_cast<uint8_t>(state >> 24);
    }
}

}  // namespace fuzzing
