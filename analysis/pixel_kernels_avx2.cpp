// The pixel kernels' AVX2 bodies, 32 pixels a step; this file alone is built with AVX2 enabled and is
// called only when the CPU has it. It uses nothing inline from other headers, so that no AVX2 copy of
// a shared inline function can stand in for the plain one elsewhere. A row's last pixels (fewer than
// 32) go through the scalar twins.
//
// Gray sums: 8 pixels of 3 bytes (24 bytes) are read as two 16-byte loads, at 0 and at 8, one per
// 128-bit lane, so that nothing beyond the 24 bytes is read. In each lane a byte shuffle spreads four
// pixels into 16-bit (blue, green) pairs and 32-bit red words, and two multiply-adds give the exact
// sums 3735 b + 19235 g + 9798 r (at most 255 x 32768, well inside 32 bits).
#include "pixel_kernels.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>

namespace velsark {
namespace pixel_detail {
namespace {

constexpr int kBlock = 32;
constexpr int8_t Z = -1;  // a shuffle index that gives 0

inline __m256i loadPair(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// The sums of 8 pixels of 3 bytes at p: lane 0 pixels 0 to 3, lane 1 pixels 4 to 7.
inline __m256i sums24(const uint8_t* p) {
    // Lane 0 holds bytes 0..15 (pixels 0..3 at 0..11), lane 1 bytes 8..23 (pixels 4..7 at 4..15).
    const __m256i blueGreen = _mm256_setr_epi8(0, Z, 1, Z, 3, Z, 4, Z, 6, Z, 7, Z, 9, Z, 10, Z,  //
                                               4, Z, 5, Z, 7, Z, 8, Z, 10, Z, 11, Z, 13, Z, 14, Z);
    const __m256i red = _mm256_setr_epi8(2, Z, Z, Z, 5, Z, Z, Z, 8, Z, Z, Z, 11, Z, Z, Z,  //
                                         6, Z, Z, Z, 9, Z, Z, Z, 12, Z, Z, Z, 15, Z, Z, Z);
    const __m256i blueGreenWeights = _mm256_set1_epi32((kGreenWeight << 16) | kBlueWeight);
    const __m256i redWeight = _mm256_set1_epi32(kRedWeight);
    const __m256i v = loadPair(p, p + 8);
    return _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(v, blueGreen), blueGreenWeights),
                            _mm256_madd_epi16(_mm256_shuffle_epi8(v, red), redWeight));
}

// The sums of 8 pixels of 4 bytes: (blue, red) and (green, alpha) as 16-bit pairs.
inline __m256i sums32(const uint8_t* p) {
    const __m256i low = _mm256_set1_epi32(0x00FF00FF);
    const __m256i blueRedWeights = _mm256_set1_epi32((kRedWeight << 16) | kBlueWeight);
    const __m256i greenWeight = _mm256_set1_epi32(kGreenWeight);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i blueRed = _mm256_and_si256(v, low);
    const __m256i greenAlpha = _mm256_and_si256(_mm256_srli_epi32(v, 8), low);
    return _mm256_add_epi32(_mm256_madd_epi16(blueRed, blueRedWeights), _mm256_madd_epi16(greenAlpha, greenWeight));
}

// Four vectors of 32-bit pixel masks (each as sums24 orders its pixels: 0-3 | 4-7) to 32 mask bytes in
// pixel order.
inline __m256i packMasks(__m256i m0, __m256i m1, __m256i m2, __m256i m3) {
    // Dwords after the two packs: lane 0 pixels 0-3, 8-11, 16-19, 24-27; lane 1 4-7, 12-15, 20-23, 28-31.
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(m0, m1), _mm256_packs_epi32(m2, m3));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 32 mask bytes in pixel order written as 32 pixels of 3 equal bytes.
inline void storeTriples(uint8_t* out, __m256i mask) {
    // Output byte k is mask byte k / 3; each 16-byte half draws on one 16-byte half of the mask.
    const __m256i firstThird = _mm256_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5,  //
                                                5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
    const __m256i secondThird = _mm256_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15,  //
                                                 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
    const __m256i lastThird = _mm256_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10,  //
                                               10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
    const __m256i lowHalves = _mm256_permute4x64_epi64(mask, 0x44);
    const __m256i highHalves = _mm256_permute4x64_epi64(mask, 0xEE);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(lowHalves, firstThird));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_shuffle_epi8(mask, secondThird));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_shuffle_epi8(highHalves, lastThird));
}

// 32 mask bytes in pixel order written as 32 pixels of 4 bytes, alpha 255.
inline void storeQuads(uint8_t* out, __m256i mask) {
    const __m256i firstHalf = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,  //
                                               4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
    const __m256i secondHalf = _mm256_add_epi8(firstHalf, _mm256_set1_epi8(8));
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i lowHalves = _mm256_permute4x64_epi64(mask, 0x44);
    const __m256i highHalves = _mm256_permute4x64_epi64(mask, 0xEE);
    const __m256i quads[4] = {_mm256_shuffle_epi8(lowHalves, firstHalf), _mm256_shuffle_epi8(lowHalves, secondHalf),
                              _mm256_shuffle_epi8(highHalves, firstHalf), _mm256_shuffle_epi8(highHalves, secondHalf)};
    for (int k = 0; k < 4; ++k)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), _mm256_or_si256(quads[k], alpha));
}

inline uint32_t maskBits(__m256i mask) { return static_cast<uint32_t>(_mm256_movemask_epi8(mask)); }

void binarise24(const uint8_t* source, int count, ThresholdRule rule, uint8_t* target, uint8_t* mask, uint32_t* bits) {
    const __m256i limit = _mm256_set1_epi32(rule.limit);
    const __m256i invert = _mm256_set1_epi8(static_cast<char>(rule.invert));
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        const uint8_t* p = source + 3 * static_cast<size_t>(x);
        // Every load of the block comes before any store, so that target may be the source.
        const __m256i m0 = _mm256_cmpgt_epi32(sums24(p), limit);
        const __m256i m1 = _mm256_cmpgt_epi32(sums24(p + 24), limit);
        const __m256i m2 = _mm256_cmpgt_epi32(sums24(p + 48), limit);
        const __m256i m3 = _mm256_cmpgt_epi32(sums24(p + 72), limit);
        const __m256i white = _mm256_xor_si256(packMasks(m0, m1, m2, m3), invert);
        bits[x / 32] = maskBits(white);
        if (mask != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask + x), white);
        if (target != nullptr) storeTriples(target + 3 * static_cast<size_t>(x), white);
    }
    binariseRowTail(source, 3, x, count, rule, target, mask, bits);
}

void binarise32(const uint8_t* source, int count, ThresholdRule rule, uint8_t* target, uint8_t* mask, uint32_t* bits) {
    const __m256i limit = _mm256_set1_epi32(rule.limit);
    const __m256i invert = _mm256_set1_epi8(static_cast<char>(rule.invert));
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        const uint8_t* p = source + 4 * static_cast<size_t>(x);
        __m256i m[4];
        for (int k = 0; k < 4; ++k) m[k] = _mm256_xor_si256(_mm256_cmpgt_epi32(sums32(p + 32 * k), limit), invert);
        uint32_t set = 0;
        for (int k = 0; k < 4; ++k)
            set |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(m[k]))) << (8 * k);
        bits[x / 32] = set;
        // Each vector orders its pixels as sums24 does, so the packing is the same.
        if (mask != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask + x), packMasks(m[0], m[1], m[2], m[3]));
        if (target != nullptr) {
            uint8_t* out = target + 4 * static_cast<size_t>(x);
            for (int k = 0; k < 4; ++k)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), _mm256_or_si256(m[k], alpha));
        }
    }
    binariseRowTail(source, 4, x, count, rule, target, mask, bits);
}

void slideCounts(uint8_t* counts, const uint8_t* entering, const uint8_t* leaving, int count) {
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + x));
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entering + x));
        const __m256i out = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(leaving + x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + x), _mm256_add_epi8(_mm256_sub_epi8(c, in), out));
    }
    slideCountsTail(counts, entering, leaving, x, count);
}

inline __m256i windowWhite(const uint8_t* counts) {
    // Nine counts of at most 9 each: the byte sums are exact.
    __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts - kCleanseRadius));
    for (int k = 1 - kCleanseRadius; k <= kCleanseRadius; ++k)
        sum = _mm256_add_epi8(sum, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + k)));
    return _mm256_cmpgt_epi8(sum, _mm256_set1_epi8(kCleanseMajority - 1));
}

void majority24(const uint8_t* counts, int count, uint8_t* target, uint32_t* bits) {
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        const __m256i white = windowWhite(counts + x);
        bits[x / 32] = maskBits(white);
        if (target != nullptr) storeTriples(target + 3 * static_cast<size_t>(x), white);
    }
    majorityRowTail(counts, 3, x, count, target, bits);
}

void majority32(const uint8_t* counts, int count, uint8_t* target, uint32_t* bits) {
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        const __m256i white = windowWhite(counts + x);
        bits[x / 32] = maskBits(white);
        if (target != nullptr) storeQuads(target + 4 * static_cast<size_t>(x), white);
    }
    majorityRowTail(counts, 4, x, count, target, bits);
}

const PixelKernels kAvx2{"avx2", binarise24, binarise32, slideCounts, majority24, majority32};

}  // namespace

const PixelKernels* avx2Table() { return &kAvx2; }

}  // namespace pixel_detail
}  // namespace velsark

#endif
