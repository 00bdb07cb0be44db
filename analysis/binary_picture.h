// The black-and-white picture as the binarise stage leaves it for the contour finder: one bit a pixel,
// rows of 32-bit words in the order the pipeline takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velsark {

struct BinaryPicture {
    int width = 0, height = 0;
    // Words a row: the row's pixels and at least one zero word after them, which lets a reader take 64
    // bits from any word of the row.
    size_t stride = 0;
    std::vector<uint32_t> words;

    // Keeps the words when the size stays: the writers fill every row's pixel words, and the margin
    // words stay zero.
    void resize(int w, int h) {
        w = w > 0 ? w : 0;
        h = h > 0 ? h : 0;
        if (w == width && h == height && !words.empty()) return;
        width = w;
        height = h;
        stride = (static_cast<size_t>(width) + 31) / 32 + 1;
        words.assign(stride * static_cast<size_t>(height) + 1, 0);
    }
    uint32_t* row(int y) { return words.data() + stride * static_cast<size_t>(y); }
    const uint32_t* row(int y) const { return words.data() + stride * static_cast<size_t>(y); }
    bool white(int x, int y) const { return (row(y)[x >> 5] >> (x & 31)) & 1u; }
};

}  // namespace velsark
