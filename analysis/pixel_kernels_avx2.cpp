// The pixel kernels' AVX2 bodies, 32 pixels a step; this file alone is built with AVX2 enabled and is
// called only when the CPU has it. It uses nothing inline from other headers, so that no AVX2 copy of
// a shared inline function can stand in for the plain one elsewhere. A row's last pixels (fewer than
// 32) go through the scalar twins.
//
// Gray sums of 3-byte pixels, 4 to a 128-bit lane: a lane's 16-byte load holds its 4 pixels in 12 of
// its bytes; a byte shuffle spreads them into 16-bit (blue, green) pairs and 32-bit red words, and two
// multiply-adds give the exact sums 3735 b + 19235 g + 9798 r (at most 255 x 32768). The lanes of one
// vector take pixels 16 apart, so that the packs of four such vectors come out in pixel order, and
// each lane is loaded by a broadcast and a blend, sparing the shuffle unit, which the rest keeps busy.
// No load reaches beyond the 96 bytes of the 32 pixels.
#include "pixel_kernels.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>

namespace velsark {
namespace pixel_detail {
namespace {

constexpr int kBlock = 32;
constexpr int8_t Z = -1;  // a shuffle index that gives 0

// The 16 bytes at low in lane 0 and those at high in lane 1.
inline __m256i loadLanes(const uint8_t* low, const uint8_t* high) {
    const __m256i a = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
    const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)));
    return _mm256_blend_epi32(a, b, 0xF0);
}

// The sums of pixels 4k .. 4k + 3 (lane 0) and 16 + 4k .. 16 + 4k + 3 (lane 1) of the 32 pixels at p.
// The last lane is loaded 4 bytes early to stay within the block, its pixels 4 bytes into it.
template <int k>
inline __m256i sums24(const uint8_t* p) {
    constexpr int8_t o = k == 3 ? 4 : 0;  // where lane 1's pixels start in its load
    const __m256i blueGreen = _mm256_setr_epi8(0, Z, 1, Z, 3, Z, 4, Z, 6, Z, 7, Z, 9, Z, 10, Z,  //
                                               o, Z, o + 1, Z, o + 3, Z, o + 4, Z, o + 6, Z, o + 7, Z, o + 9, Z,
                                               o + 10, Z);
    const __m256i red = _mm256_setr_epi8(2, Z, Z, Z, 5, Z, Z, Z, 8, Z, Z, Z, 11, Z, Z, Z,  //
                                         o + 2, Z, Z, Z, o + 5, Z, Z, Z, o + 8, Z, Z, Z, o + 11, Z, Z, Z);
    const __m256i blueGreenWeights = _mm256_set1_epi32((kGreenWeight << 16) | kBlueWeight);
    const __m256i redWeight = _mm256_set1_epi32(kRedWeight);
    const __m256i v = loadLanes(p + 12 * k, p + 48 + 12 * k - o);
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

// Four vectors of 32-bit pixel masks, vector k holding pixels 4k .. 4k + 3 and 16 + 4k .. 16 + 4k + 3,
// to 32 mask bytes in pixel order.
inline __m256i packInOrder(__m256i m0, __m256i m1, __m256i m2, __m256i m3) {
    return _mm256_packs_epi16(_mm256_packs_epi32(m0, m1), _mm256_packs_epi32(m2, m3));
}

// The same for vectors of 8 consecutive pixels each (lane 0 pixels 0-3, lane 1 4-7): after the packs
// the dwords hold pixels 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31.
inline __m256i packConsecutive(__m256i m0, __m256i m1, __m256i m2, __m256i m3) {
    return _mm256_permutevar8x32_epi32(packInOrder(m0, m1, m2, m3), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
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

uint32_t binarise24(const uint8_t* source, int count, ThresholdRule rule, uint8_t* target, uint8_t* mask, uint32_t* bits) {
    uint32_t any = 0;
    const __m256i limit = _mm256_set1_epi32(rule.limit);
    const __m256i invert = _mm256_set1_epi8(static_cast<char>(rule.invert));
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        const uint8_t* p = source + 3 * static_cast<size_t>(x);
        // Every load of the block comes before any store, so that target may be the source.
        const __m256i m0 = _mm256_cmpgt_epi32(sums24<0>(p), limit);
        const __m256i m1 = _mm256_cmpgt_epi32(sums24<1>(p), limit);
        const __m256i m2 = _mm256_cmpgt_epi32(sums24<2>(p), limit);
        const __m256i m3 = _mm256_cmpgt_epi32(sums24<3>(p), limit);
        const __m256i white = _mm256_xor_si256(packInOrder(m0, m1, m2, m3), invert);
        bits[x / 32] = maskBits(white);
        any |= bits[x / 32];
        if (mask != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask + x), white);
        if (target != nullptr) storeTriples(target + 3 * static_cast<size_t>(x), white);
    }
    return any | binariseRowTail(source, 3, x, count, rule, target, mask, bits);
}

uint32_t binarise32(const uint8_t* source, int count, ThresholdRule rule, uint8_t* target, uint8_t* mask, uint32_t* bits) {
    uint32_t any = 0;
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
        any |= set;
        if (mask != nullptr)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask + x), packConsecutive(m[0], m[1], m[2], m[3]));
        if (target != nullptr) {
            uint8_t* out = target + 4 * static_cast<size_t>(x);
            for (int k = 0; k < 4; ++k)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), _mm256_or_si256(m[k], alpha));
        }
    }
    return any | binariseRowTail(source, 4, x, count, rule, target, mask, bits);
}

void slideCounts(uint8_t* counts, const uint8_t* entering, const uint8_t* leaving, int count) {
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entering + x));
        const __m256i out = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(leaving + x));
        if (_mm256_testz_si256(_mm256_or_si256(in, out), _mm256_or_si256(in, out))) continue;  // no change here
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + x), _mm256_add_epi8(_mm256_sub_epi8(c, in), out));
    }
    slideCountsTail(counts, entering, leaving, x, count);
}

// Most of a picture lies far from any white: a block whose 40 counts are all 0 is black.
inline bool blackBlock(const uint8_t* counts) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts - kCleanseRadius));
    const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + kCleanseRadius));
    return _mm256_testz_si256(_mm256_or_si256(first, last), _mm256_or_si256(first, last)) != 0;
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
    const __m256i zero = _mm256_setzero_si256();
    for (; x + kBlock <= count; x += kBlock) {
        uint8_t* out = target == nullptr ? nullptr : target + 3 * static_cast<size_t>(x);
        if (blackBlock(counts + x)) {
            bits[x / 32] = 0;
            if (out != nullptr)
                for (int k = 0; k < 3; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), zero);
            continue;
        }
        const __m256i white = windowWhite(counts + x);
        bits[x / 32] = maskBits(white);
        if (out != nullptr) storeTriples(out, white);
    }
    majorityRowTail(counts, 3, x, count, target, bits);
}

void majority32(const uint8_t* counts, int count, uint8_t* target, uint32_t* bits) {
    int x = 0;
    const __m256i opaqueBlack = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    for (; x + kBlock <= count; x += kBlock) {
        uint8_t* out = target == nullptr ? nullptr : target + 4 * static_cast<size_t>(x);
        if (blackBlock(counts + x)) {
            bits[x / 32] = 0;
            if (out != nullptr)
                for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), opaqueBlack);
            continue;
        }
        const __m256i white = windowWhite(counts + x);
        bits[x / 32] = maskBits(white);
        if (out != nullptr) storeQuads(out, white);
    }
    majorityRowTail(counts, 4, x, count, target, bits);
}

const PixelKernels kAvx2{"avx2", binarise24, binarise32, slideCounts, majority24, majority32};

}  // namespace

const PixelKernels* avx2Table() { return &kAvx2; }

}  // namespace pixel_detail
}  // namespace velsark

#endif
