// The per-row pixel kernels of the binarise stage: gray, threshold, "Invert" and the write-back in one
// pass, and the two steps of "Cleanse". Each kernel has a scalar twin, an SSE2 body and an AVX2 body
// that give the same bytes and bits; the table in use is chosen once, at run time, by what the CPU
// offers. Internal to the analysis library; the tests reach every table.
//
// The gray value is OpenCV's own (cvtColor BGR2GRAY and BGRA2GRAY on 8-bit pixels): with the 15-bit
// weights 3735, 19235 and 9798 (blue, green, red), gray = (3735 b + 19235 g + 9798 r + 2^14) >> 15.
// A pixel is white when gray > t for an integer t from -1 to 255, that is when
//     S = 3735 b + 19235 g + 9798 r  >  32768 (t + 1) - 16385,
// so the kernels compare the exact integer sum S with one limit and never form gray at all.
//
// Rows are addressed by pointers; pixels are 3 (blue-green-red) or 4 (blue-green-red-alpha) bytes. A
// white pixel is written 255 in every channel, a black one 0 and, with 4 channels, alpha 255 (as
// OpenCV's GRAY2BGRA does). Bit rows are arrays of 32-bit words, pixel x in bit x % 32 of word x / 32;
// a kernel writes every word that holds one of its pixels, with the bits past the last pixel zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velsark {

// What the threshold and "Invert" make of a gray value, as the kernels apply it.
struct ThresholdRule {
    int32_t limit;   // white when S > limit (before inversion)
    uint8_t invert;  // 0 or 0xFF, applied to the comparison's outcome
};

// The rule for OpenCV's integer threshold t (gray values above t are white), t from -1 to 255.
inline ThresholdRule thresholdRule(int t, bool invert) {
    return {32768 * (t + 1) - 16385, static_cast<uint8_t>(invert ? 0xFF : 0)};
}

// One row of `count` pixels through the threshold. Writes the row's bits; `target` (may equal
// `source`, else must not overlap it) gets the black-and-white pixels unless it is null; `mask`, when
// not null, gets one byte a pixel, 255 for white and 0 for black. Answers nonzero when the row has a
// white pixel.
using BinariseRow = uint32_t (*)(const uint8_t* source, int count, ThresholdRule rule, uint8_t* target, uint8_t* mask,
                                 uint32_t* bits);

// Cleanse counts the white pixels of each 9 x 9 window through per-column counts of the 9 rows
// around the current one. Adds the entering row's white pixels to the counts and takes the leaving
// row's away (both rows as 0 / 255 masks; entering may equal leaving).
using SlideCounts = void (*)(uint8_t* counts, const uint8_t* entering, const uint8_t* leaving, int count);

// One cleansed row: pixel x is white when counts[x - 4] + ... + counts[x + 4] >= 41. `counts` must
// hold the 4 columns of margin on either side. Writes the row's bits and, unless null, the pixels of
// `target`.
using MajorityRow = void (*)(const uint8_t* counts, int count, uint8_t* target, uint32_t* bits);

struct PixelKernels {
    const char* name;
    BinariseRow binarise24, binarise32;
    SlideCounts slideCounts;
    MajorityRow majority24, majority32;
};

// The table the pipeline uses: AVX2 where the CPU has it, else SSE2, else the scalar twins.
const PixelKernels& pixelKernels();

// Each table by itself, for the tests: null when not built for this machine or, for AVX2, when the
// CPU lacks it.
const PixelKernels& scalarPixelKernels();
const PixelKernels* sse2PixelKernels();
const PixelKernels* avx2PixelKernels();

// Bit-row words needed for `count` pixels.
inline size_t bitWords(int count) { return count > 0 ? (static_cast<size_t>(count) + 31) / 32 : 0; }

namespace pixel_detail {
// The weights and the scalar forms the SIMD bodies fall back on for a row's last pixels.
constexpr int32_t kBlueWeight = 3735, kGreenWeight = 19235, kRedWeight = 9798;
constexpr int kCleanseRadius = 4;
constexpr int kCleanseMajority = 41;

inline bool whitePixel(const uint8_t* p, ThresholdRule rule) {
    const int32_t s = kBlueWeight * p[0] + kGreenWeight * p[1] + kRedWeight * p[2];
    return (s > rule.limit) != (rule.invert != 0);
}

// Scalar bodies over pixels [from, count) of a row, `from` a multiple of 32.
// Answers the OR of the words it wrote.
uint32_t binariseRowTail(const uint8_t* source, int channels, int from, int count, ThresholdRule rule, uint8_t* target,
                         uint8_t* mask, uint32_t* bits);
void slideCountsTail(uint8_t* counts, const uint8_t* entering, const uint8_t* leaving, int from, int count);
void majorityRowTail(const uint8_t* counts, int channels, int from, int count, uint8_t* target, uint32_t* bits);

// The SIMD tables where their files are built (x86 with GCC or Clang), else null.
const PixelKernels* sse2Table();
const PixelKernels* avx2Table();
}  // namespace pixel_detail

}  // namespace velsark
