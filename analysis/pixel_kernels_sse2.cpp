// The pixel kernels' SSE2 bodies (the x86-64 baseline), 32 pixels a step in two halves of 16; a row's
// last pixels go through the scalar twins.
//
// Without a byte shuffle, 16 pixels of 3 bytes are split into their blue, green and red planes by a
// fixed network of interleaving steps: one step maps (x0, x1, x2) to (low x0 with high x1, high x0
// with low x2, low x1 with high x2), byte by byte, and four steps take the 48 bytes apart into the
// three planes. The write-back builds each 8 pixels' 24 bytes from a table indexed by their 8 mask
// bits.
#include "pixel_kernels.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#if defined(__SSE2__)
#include <emmintrin.h>

namespace velsark {
namespace pixel_detail {
namespace {

constexpr int kBlock = 32;

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline void interleaveStep(__m128i& x0, __m128i& x1, __m128i& x2) {
    const __m128i y0 = _mm_unpacklo_epi8(x0, _mm_unpackhi_epi64(x1, x1));
    const __m128i y1 = _mm_unpacklo_epi8(_mm_unpackhi_epi64(x0, x0), x2);
    const __m128i y2 = _mm_unpacklo_epi8(x1, _mm_unpackhi_epi64(x2, x2));
    x0 = y0;
    x1 = y1;
    x2 = y2;
}

// The sums of 4 pixels from their 16-bit channel values (lanes 0-3 of each).
inline __m128i sums(__m128i blue16, __m128i green16, __m128i red16, bool high) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i blueGreenWeights = _mm_set1_epi32((kGreenWeight << 16) | kBlueWeight);
    const __m128i redWeight = _mm_set1_epi32(kRedWeight);
    const __m128i blueGreen = high ? _mm_unpackhi_epi16(blue16, green16) : _mm_unpacklo_epi16(blue16, green16);
    const __m128i red = high ? _mm_unpackhi_epi16(red16, zero) : _mm_unpacklo_epi16(red16, zero);
    return _mm_add_epi32(_mm_madd_epi16(blueGreen, blueGreenWeights), _mm_madd_epi16(red, redWeight));
}

// 16 pixels' masks from their three planes, in pixel order.
inline __m128i planeMask(__m128i blue, __m128i green, __m128i red, __m128i limit) {
    const __m128i zero = _mm_setzero_si128();
    __m128i m[4];
    for (int half = 0; half < 2; ++half) {
        const __m128i b = half ? _mm_unpackhi_epi8(blue, zero) : _mm_unpacklo_epi8(blue, zero);
        const __m128i g = half ? _mm_unpackhi_epi8(green, zero) : _mm_unpacklo_epi8(green, zero);
        const __m128i r = half ? _mm_unpackhi_epi8(red, zero) : _mm_unpacklo_epi8(red, zero);
        m[2 * half] = _mm_cmpgt_epi32(sums(b, g, r, false), limit);
        m[2 * half + 1] = _mm_cmpgt_epi32(sums(b, g, r, true), limit);
    }
    return _mm_packs_epi16(_mm_packs_epi32(m[0], m[1]), _mm_packs_epi32(m[2], m[3]));
}

inline __m128i mask24(const uint8_t* p, __m128i limit) {
    __m128i x0 = load(p), x1 = load(p + 16), x2 = load(p + 32);
    for (int step = 0; step < 4; ++step) interleaveStep(x0, x1, x2);
    return planeMask(x0, x1, x2, limit);
}

// (blue, red) and (green, alpha) pairs of 4 pixels of 4 bytes.
inline __m128i sums32(const uint8_t* p) {
    const __m128i low = _mm_set1_epi32(0x00FF00FF);
    const __m128i blueRedWeights = _mm_set1_epi32((kRedWeight << 16) | kBlueWeight);
    const __m128i greenWeight = _mm_set1_epi32(kGreenWeight);
    const __m128i v = load(p);
    return _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(v, low), blueRedWeights),
                         _mm_madd_epi16(_mm_and_si128(_mm_srli_epi32(v, 8), low), greenWeight));
}

// The 24 bytes of 8 pixels for each 8-bit mask (pixel k white when bit k is set), in rows of 32 bytes.
struct TripleTable {
    alignas(16) uint8_t rows[256][32];
    constexpr TripleTable() : rows{} {
        for (int m = 0; m < 256; ++m)
            for (int k = 0; k < 24; ++k) rows[m][k] = ((m >> (k / 3)) & 1) ? 255 : 0;
    }
};
constexpr TripleTable kTriples;

inline void storeTriples(uint8_t* out, uint32_t set16) {
    const uint8_t* low = kTriples.rows[set16 & 0xFF];
    const uint8_t* high = kTriples.rows[(set16 >> 8) & 0xFF];
    // 24 bytes each, in order: 16 + 8 and 16 + 8.
    store(out, load(low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), load(low + 16));
    store(out + 24, load(high));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), load(high + 16));
}

inline void storeQuads(uint8_t* out, __m128i mask) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i pairsLow = _mm_unpacklo_epi8(mask, mask), pairsHigh = _mm_unpackhi_epi8(mask, mask);
    store(out, _mm_or_si128(_mm_unpacklo_epi16(pairsLow, pairsLow), alpha));
    store(out + 16, _mm_or_si128(_mm_unpackhi_epi16(pairsLow, pairsLow), alpha));
    store(out + 32, _mm_or_si128(_mm_unpacklo_epi16(pairsHigh, pairsHigh), alpha));
    store(out + 48, _mm_or_si128(_mm_unpackhi_epi16(pairsHigh, pairsHigh), alpha));
}

inline uint32_t maskBits(__m128i mask) { return static_cast<uint32_t>(_mm_movemask_epi8(mask)); }

uint32_t binarise24(const uint8_t* source, int count, ThresholdRule rule, uint8_t* target, uint8_t* mask, uint32_t* bits) {
    uint32_t any = 0;
    const __m128i limit = _mm_set1_epi32(rule.limit);
    const __m128i invert = _mm_set1_epi8(static_cast<char>(rule.invert));
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        const uint8_t* p = source + 3 * static_cast<size_t>(x);
        // Both halves are read before anything is written, so that target may be the source.
        const __m128i white0 = _mm_xor_si128(mask24(p, limit), invert);
        const __m128i white1 = _mm_xor_si128(mask24(p + 48, limit), invert);
        const uint32_t set0 = maskBits(white0), set1 = maskBits(white1);
        bits[x / 32] = set0 | set1 << 16;
        any |= bits[x / 32];
        if (mask != nullptr) {
            store(mask + x, white0);
            store(mask + x + 16, white1);
        }
        if (target != nullptr) {
            uint8_t* out = target + 3 * static_cast<size_t>(x);
            storeTriples(out, set0);
            storeTriples(out + 48, set1);
        }
    }
    return any | binariseRowTail(source, 3, x, count, rule, target, mask, bits);
}

uint32_t binarise32(const uint8_t* source, int count, ThresholdRule rule, uint8_t* target, uint8_t* mask, uint32_t* bits) {
    uint32_t any = 0;
    const __m128i limit = _mm_set1_epi32(rule.limit);
    const __m128i invert = _mm_set1_epi8(static_cast<char>(rule.invert));
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        const uint8_t* p = source + 4 * static_cast<size_t>(x);
        __m128i m[8];
        for (int k = 0; k < 8; ++k) m[k] = _mm_cmpgt_epi32(sums32(p + 16 * k), limit);
        const __m128i white0 = _mm_xor_si128(_mm_packs_epi16(_mm_packs_epi32(m[0], m[1]), _mm_packs_epi32(m[2], m[3])), invert);
        const __m128i white1 = _mm_xor_si128(_mm_packs_epi16(_mm_packs_epi32(m[4], m[5]), _mm_packs_epi32(m[6], m[7])), invert);
        bits[x / 32] = maskBits(white0) | maskBits(white1) << 16;
        any |= bits[x / 32];
        if (mask != nullptr) {
            store(mask + x, white0);
            store(mask + x + 16, white1);
        }
        if (target != nullptr) {
            uint8_t* out = target + 4 * static_cast<size_t>(x);
            for (int k = 0; k < 8; ++k) store(out + 16 * k, _mm_or_si128(_mm_xor_si128(m[k], invert), alpha));
        }
    }
    return any | binariseRowTail(source, 4, x, count, rule, target, mask, bits);
}

void slideCounts(uint8_t* counts, const uint8_t* entering, const uint8_t* leaving, int count) {
    int x = 0;
    for (; x + 16 <= count; x += 16) {
        const __m128i in = load(entering + x), out = load(leaving + x);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(in, out), _mm_setzero_si128())) == 0xFFFF) continue;
        store(counts + x, _mm_add_epi8(_mm_sub_epi8(load(counts + x), in), out));
    }
    slideCountsTail(counts, entering, leaving, x, count);
}

inline __m128i windowWhite(const uint8_t* counts) {
    // Most of a picture lies far from any white: the block's 24 counts all 0 make it black.
    const __m128i first = load(counts - kCleanseRadius), last = load(counts + kCleanseRadius);
    const __m128i either = _mm_or_si128(first, last);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(either, _mm_setzero_si128())) == 0xFFFF) return _mm_setzero_si128();
    // Nine counts of at most 9 each: the byte sums are exact.
    __m128i sum = _mm_add_epi8(first, last);
    for (int k = 1 - kCleanseRadius; k < kCleanseRadius; ++k) sum = _mm_add_epi8(sum, load(counts + k));
    return _mm_cmpgt_epi8(sum, _mm_set1_epi8(kCleanseMajority - 1));
}

void majority24(const uint8_t* counts, int count, uint8_t* target, uint32_t* bits) {
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        const uint32_t set0 = maskBits(windowWhite(counts + x)), set1 = maskBits(windowWhite(counts + x + 16));
        bits[x / 32] = set0 | set1 << 16;
        if (target != nullptr) {
            uint8_t* out = target + 3 * static_cast<size_t>(x);
            storeTriples(out, set0);
            storeTriples(out + 48, set1);
        }
    }
    majorityRowTail(counts, 3, x, count, target, bits);
}

void majority32(const uint8_t* counts, int count, uint8_t* target, uint32_t* bits) {
    int x = 0;
    for (; x + kBlock <= count; x += kBlock) {
        const __m128i white0 = windowWhite(counts + x), white1 = windowWhite(counts + x + 16);
        bits[x / 32] = maskBits(white0) | maskBits(white1) << 16;
        if (target != nullptr) {
            uint8_t* out = target + 4 * static_cast<size_t>(x);
            storeQuads(out, white0);
            storeQuads(out + 64, white1);
        }
    }
    majorityRowTail(counts, 4, x, count, target, bits);
}

const PixelKernels kSse2{"sse2", binarise24, binarise32, slideCounts, majority24, majority32};

}  // namespace

const PixelKernels* sse2Table() { return &kSse2; }

}  // namespace pixel_detail
}  // namespace velsark

#else
namespace velsark {
namespace pixel_detail {
const PixelKernels* sse2Table() { return nullptr; }
}  // namespace pixel_detail
}  // namespace velsark
#endif
#endif
