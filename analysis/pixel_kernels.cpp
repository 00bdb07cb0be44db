// The pixel kernels' scalar twins, which the SIMD bodies also use for a row's last pixels, and the
// choice of the table at run time.
#include "pixel_kernels.h"

namespace velsark {
namespace pixel_detail {

// Thresholds, counts and cleanses pixel rows one pixel at a time, and picks the kernel table for
// the running CPU. The Tail functions start at a given pixel, so the same code serves as a whole
// scalar kernel from 0 and as the end of a SIMD row. In the two that write bits, the start must be
// a multiple of 32, because each word is stored whole and would wipe bits set earlier. With no
// pixels left they write nothing.
uint32_t binariseRowTail(const uint8_t* source, int channels, int from, int count, ThresholdRule rule, uint8_t* target,
                         uint8_t* mask, uint32_t* bits) {
    uint32_t any = 0;
    for (int word = from; word < count; word += 32) {
        uint32_t set = 0;
        const int end = count - word < 32 ? count : word + 32;
        for (int x = word; x < end; ++x) {
            const size_t at = static_cast<size_t>(x) * static_cast<size_t>(channels);
            // The pixel is read before its own bytes are overwritten, which lets target be the
            // same row as source.
            const bool white = whitePixel(source + at, rule);
            const uint8_t value = white ? 255 : 0;
            set |= static_cast<uint32_t>(white) << (x - word);
            if (mask != nullptr) mask[x] = value;
            if (target != nullptr) {
                target[at] = target[at + 1] = target[at + 2] = value;
                if (channels == 4) target[at + 3] = 255;
            }
        }
        bits[word / 32] = set;
        any |= set;
    }
    return any;
}

// A count of 5 with 255 entering becomes 5 - 255 = -250, which is 6 modulo 256; with 255 leaving
// it becomes 260, which is 4. A row may leave only after it has entered, or the count wraps below
// zero.
void slideCountsTail(uint8_t* counts, const uint8_t* entering, const uint8_t* leaving, int from, int count) {
    // Masks are 0 or 255, and 255 is -1 modulo 256: subtracting it adds one.
    for (int x = from; x < count; ++x) counts[x] = static_cast<uint8_t>(counts[x] - entering[x] + leaving[x]);
}

void majorityRowTail(const uint8_t* counts, int channels, int from, int count, uint8_t* target, uint32_t* bits) {
    for (int word = from; word < count; word += 32) {
        uint32_t set = 0;
        const int end = count - word < 32 ? count : word + 32;
        for (int x = word; x < end; ++x) {
            int sum = 0;
            // Each window is summed afresh, so the tail needs no state from the SIMD part. Column
            // counts of five 5s and four 4s give 41 of 81, just white; 40 is black.
            for (int k = -kCleanseRadius; k <= kCleanseRadius; ++k) sum += counts[x + k];
            const bool white = sum >= kCleanseMajority;
            set |= static_cast<uint32_t>(white) << (x - word);
            if (target != nullptr) {
                const size_t at = static_cast<size_t>(x) * static_cast<size_t>(channels);
                const uint8_t value = white ? 255 : 0;
                target[at] = target[at + 1] = target[at + 2] = value;
                if (channels == 4) target[at + 3] = 255;
            }
        }
        bits[word / 32] = set;
    }
}

}  // namespace pixel_detail

namespace {

using namespace pixel_detail;

uint32_t binarise24(const uint8_t* source, int count, ThresholdRule rule, uint8_t* target, uint8_t* mask, uint32_t* bits) {
    return binariseRowTail(source, 3, 0, count, rule, target, mask, bits);
}
uint32_t binarise32(const uint8_t* source, int count, ThresholdRule rule, uint8_t* target, uint8_t* mask, uint32_t* bits) {
    return binariseRowTail(source, 4, 0, count, rule, target, mask, bits);
}
void slideCounts(uint8_t* counts, const uint8_t* entering, const uint8_t* leaving, int count) {
    slideCountsTail(counts, entering, leaving, 0, count);
}
void majority24(const uint8_t* counts, int count, uint8_t* target, uint32_t* bits) {
    majorityRowTail(counts, 3, 0, count, target, bits);
}
void majority32(const uint8_t* counts, int count, uint8_t* target, uint32_t* bits) {
    majorityRowTail(counts, 4, 0, count, target, bits);
}

// Filled by position: the 24 and 32 variants share a type, so swapping them would still compile.
const PixelKernels kScalar{"scalar", binarise24, binarise32, slideCounts, majority24, majority32};

bool cpuHasAvx2() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

#if !(defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)))
// This condition must stay the exact opposite of the guard around the AVX2 bodies, or avx2Table is
// defined twice or not at all.
const PixelKernels* pixel_detail::sse2Table() { return nullptr; }
const PixelKernels* pixel_detail::avx2Table() { return nullptr; }
#endif

const PixelKernels& scalarPixelKernels() { return kScalar; }
const PixelKernels* sse2PixelKernels() { return sse2Table(); }
// avx2Table is non-null wherever it is built, even on a CPU without AVX2, so the CPU test must
// come first.
const PixelKernels* avx2PixelKernels() { return cpuHasAvx2() ? avx2Table() : nullptr; }

const PixelKernels& pixelKernels() {
    // A local static is initialised once, even with concurrent first calls, so later calls skip
    // the CPU test.
    static const PixelKernels* const chosen = [] {
        if (const PixelKernels* avx2 = avx2PixelKernels()) return avx2;
        if (const PixelKernels* sse2 = sse2PixelKernels()) return sse2;
        return &kScalar;
    }();
    return *chosen;
}

}  // namespace velsark
