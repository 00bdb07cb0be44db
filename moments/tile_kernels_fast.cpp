// The integer tile kernels in their fast form: SSE2 row sums by multiply-add against column weights
// (x, x^2, x^3 fit in 16 bits for a 32-wide tile); without SSE2 the scalar twins serve instead.
// Integer sums are exact in any order, so both forms give the same doubles.
#include "moments_internal.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cvmod {
namespace moments_detail {

#if defined(__SSE2__)
namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;

// Pixel readers: turn eight pixels into eight signed 16-bit lanes. `offset` is what was subtracted
// from every value to make it fit (16-bit unsigned input is shifted down by 32768).
template <PixelValue V>
struct LaneReader;

template <>
struct LaneReader<PixelValue::Plain8u> {
    using Elem = std::uint8_t;
    static constexpr bool wide = false;
    static constexpr i32 offset = 0;
    static __m128i lanes(const unsigned char* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
};
template <>
struct LaneReader<PixelValue::Binary8> {
    using Elem = std::uint8_t;
    static constexpr bool wide = false;
    static constexpr i32 offset = 0;
    static __m128i lanes(const unsigned char* p) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const __m128i isZero = _mm_cmpeq_epi8(v, _mm_setzero_si128());
        return _mm_unpacklo_epi8(_mm_andnot_si128(isZero, _mm_set1_epi8(1)), _mm_setzero_si128());
    }
};
template <>
struct LaneReader<PixelValue::Plain16u> {
    using Elem = std::uint16_t;
    static constexpr bool wide = true;
    static constexpr i32 offset = 32768;
    static __m128i lanes(const unsigned char* p) {
        return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi16(-32768));
    }
};
template <>
struct LaneReader<PixelValue::Plain16s> {
    using Elem = std::int16_t;
    static constexpr bool wide = true;
    static constexpr i32 offset = 0;
    static __m128i lanes(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
};
template <>
struct LaneReader<PixelValue::Binary16> {
    using Elem = std::uint16_t;
    static constexpr bool wide = false;
    static constexpr i32 offset = 0;
    static __m128i lanes(const unsigned char* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm_andnot_si128(_mm_cmpeq_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(1));
    }
};
template <>
struct LaneReader<PixelValue::Binary32f> {
    using Elem = std::uint32_t;
    static constexpr bool wide = false;
    static constexpr i32 offset = 0;
    static __m128i lanes(const unsigned char* p) {
        const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF), one = _mm_set1_epi32(1), zero = _mm_setzero_si128();
        const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), magnitude);
        const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), magnitude);
        return _mm_packs_epi32(_mm_andnot_si128(_mm_cmpeq_epi32(a, zero), one),
                               _mm_andnot_si128(_mm_cmpeq_epi32(b, zero), one));
    }
};

// Binary doubles: within a tile every sum of the double kernel is a small integer and thus exact, so
// counting in integers gives the very same doubles.
template <>
struct LaneReader<PixelValue::Binary64f> {
    using Elem = std::uint64_t;
    static constexpr bool wide = false;
    static constexpr i32 offset = 0;
    // -1 in 32-bit lanes 0 and 2 where the double (sign bit left out) is all zero bits.
    static __m128i zeroMask(const unsigned char* p) {
        const __m128i magnitude = _mm_set_epi32(0x7FFFFFFF, -1, 0x7FFFFFFF, -1);
        const __m128i eq = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), magnitude),
                                           _mm_setzero_si128());
        return _mm_shuffle_epi32(_mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1))),
                                 _MM_SHUFFLE(2, 0, 2, 0));
    }
    static __m128i lanes(const unsigned char* p) {
        const __m128i ab = _mm_unpacklo_epi64(zeroMask(p), zeroMask(p + 16));
        const __m128i cd = _mm_unpacklo_epi64(zeroMask(p + 32), zeroMask(p + 48));
        return _mm_andnot_si128(_mm_packs_epi32(ab, cd), _mm_set1_epi16(1));
    }
};

alignas(16) constexpr std::int16_t kColumn[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                  11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                  22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Column weights 1, x, x^2, x^3 of the four groups of eight columns, zero beyond the tile's width so
// that whatever sits in those lanes adds nothing.
struct ColumnWeights {
    __m128i w[4][4];
    int groups;
    i64 columnSums[4];  // sums of x^k over the tile's columns, for the offset correction

    ColumnWeights(int width, bool withColumnSums) : groups((width + 7) / 8), columnSums{0, 0, 0, 0} {
        const __m128i limit = _mm_set1_epi16(static_cast<short>(width));
        for (int g = 0; g < 4; ++g) {
            const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(kColumn + 8 * g));
            const __m128i inside = _mm_cmplt_epi16(x, limit);
            const __m128i x2 = _mm_mullo_epi16(x, x);
            w[g][0] = _mm_and_si128(_mm_set1_epi16(1), inside);
            w[g][1] = _mm_and_si128(x, inside);
            w[g][2] = _mm_and_si128(x2, inside);
            w[g][3] = _mm_and_si128(_mm_mullo_epi16(x2, x), inside);
        }
        for (i64 x = 0; withColumnSums && x < width; ++x) {
            columnSums[0] += 1;
            columnSums[1] += x;
            columnSums[2] += x * x;
            columnSums[3] += x * x * x;
        }
    }
};

// Eight pixels of a row, from column x on, as 16-bit lanes. Whole groups of a one-channel row are
// loaded in place; a clipped group or interleaved channels go through a small buffer, so nothing
// beyond the tile's last pixel is ever read.
template <class Reader>
__m128i loadGroup(const unsigned char* row, int x, int width, int channels) {
    using Elem = typename Reader::Elem;
    constexpr int elem = sizeof(Elem);
    if (channels == 1 && x + 8 <= width) return Reader::lanes(row + static_cast<std::ptrdiff_t>(x) * elem);
    alignas(16) unsigned char buffer[8 * elem] = {};
    const int count = width - x < 8 ? width - x : 8;
    const std::ptrdiff_t pixel = static_cast<std::ptrdiff_t>(channels) * elem;
    for (int i = 0; i < count; ++i) std::memcpy(buffer + i * elem, row + (x + i) * pixel, elem);
    return Reader::lanes(buffer);
}

// The four horizontal sums of a0..a3, in one vector.
inline __m128i sumLanes4(__m128i a0, __m128i a1, __m128i a2, __m128i a3) {
    const __m128i u0 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
    const __m128i u1 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
    return _mm_add_epi32(_mm_unpacklo_epi64(u0, u1), _mm_unpackhi_epi64(u0, u1));
}

inline __m128i widenAdd(__m128i acc, __m128i lanes32, bool high) {
    const __m128i sign = _mm_srai_epi32(lanes32, 31);
    return _mm_add_epi64(acc, high ? _mm_unpackhi_epi32(lanes32, sign) : _mm_unpacklo_epi32(lanes32, sign));
}

inline i64 sumLanes64(__m128i a) {
    alignas(16) i64 v[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(v), a);
    return v[0] + v[1];
}

// [sum p, sum x p, sum x^2 p, sum x^3 p] of one row of 8-bit or binary values, in 32-bit lanes.
template <class Reader>
__m128i rowSumVector(const unsigned char* row, const ColumnWeights& cw, int width, int channels) {
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (int g = 0; g < cw.groups; ++g) {
        const __m128i v = loadGroup<Reader>(row, 8 * g, width, channels);
        a0 = _mm_add_epi32(a0, _mm_madd_epi16(v, cw.w[g][0]));
        a1 = _mm_add_epi32(a1, _mm_madd_epi16(v, cw.w[g][1]));
        a2 = _mm_add_epi32(a2, _mm_madd_epi16(v, cw.w[g][2]));
        a3 = _mm_add_epi32(a3, _mm_madd_epi16(v, cw.w[g][3]));
    }
    return sumLanes4(a0, a1, a2, a3);
}

struct RowSums {
    i64 r0, r1, r2, r3;
};

// Sums of p, x p, x^2 p and x^3 p over one row of 16-bit values: the x^3 terms are widened to 64 bits
// before they are added, the others stay far inside 32 bits.
template <class Reader>
RowSums rowSums(const unsigned char* row, const ColumnWeights& cw, int width, int channels) {
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3lo = a0, a3hi = a0;
    for (int g = 0; g < cw.groups; ++g) {
        const __m128i v = loadGroup<Reader>(row, 8 * g, width, channels);
        a0 = _mm_add_epi32(a0, _mm_madd_epi16(v, cw.w[g][0]));
        a1 = _mm_add_epi32(a1, _mm_madd_epi16(v, cw.w[g][1]));
        a2 = _mm_add_epi32(a2, _mm_madd_epi16(v, cw.w[g][2]));
        const __m128i t3 = _mm_madd_epi16(v, cw.w[g][3]);
        a3lo = widenAdd(a3lo, t3, false);
        a3hi = widenAdd(a3hi, t3, true);
    }
    alignas(16) i32 s[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), sumLanes4(a0, a1, a2, _mm_setzero_si128()));
    RowSums r{s[0], s[1], s[2], sumLanes64(_mm_add_epi64(a3lo, a3hi))};
    if (Reader::offset != 0) {
        r.r0 += Reader::offset * cw.columnSums[0];
        r.r1 += Reader::offset * cw.columnSums[1];
        r.r2 += Reader::offset * cw.columnSums[2];
        r.r3 += Reader::offset * cw.columnSums[3];
    }
    return r;
}

// 16-bit values: the row sums go into 64-bit tile sums with their powers of y, row by row.
template <class Reader>
int wideTileKernel(const unsigned char* ptr, int step, int width, int height, int channels, double* out) {
    const ColumnWeights cw(width, Reader::offset != 0);
    i64 s00 = 0, s10 = 0, s01 = 0, s20 = 0, s11 = 0, s02 = 0, s30 = 0, s21 = 0, s12 = 0, s03 = 0;
    for (i64 y = 0; y < height; ++y) {
        const RowSums r = rowSums<Reader>(ptr + static_cast<std::ptrdiff_t>(y) * step, cw, width, channels);
        const i64 yy = y * y;
        s00 += r.r0;
        s10 += r.r1;
        s20 += r.r2;
        s30 += r.r3;
        s01 += y * r.r0;
        s11 += y * r.r1;
        s21 += y * r.r2;
        s02 += yy * r.r0;
        s12 += yy * r.r1;
        s03 += yy * y * r.r0;
    }
    const i64 sums[10] = {s00, s10, s01, s20, s11, s02, s30, s21, s12, s03};
    for (int k = 0; k < 10; ++k) out[k] = static_cast<double>(sums[k]);
    return 0;
}

// 8-bit and binary values: every tile sum fits in 32 bits, so the rows' sums [r0, r1, r2, r3] stay in
// one vector and the powers of y come from running sums of running sums (P, Q, Z, U) instead of
// products: with m = h - y, Q = sum m R, Z = sum C(m + 1, 2) R, U = sum C(m + 2, 3) R, and y = h - m
// expands into integer combinations of them. Wrapping 32-bit arithmetic is exact for results that
// fit in 32 bits.
template <class Reader>
int narrowTileKernel(const unsigned char* ptr, int step, int width, int height, int channels, double* out) {
    const ColumnWeights cw(width, false);
    __m128i p = _mm_setzero_si128(), q = p, z = p, u = p;
    for (int y = 0; y < height; ++y) {
        p = _mm_add_epi32(p, rowSumVector<Reader>(ptr + static_cast<std::ptrdiff_t>(y) * step, cw, width, channels));
        q = _mm_add_epi32(q, p);
        z = _mm_add_epi32(z, q);
        u = _mm_add_epi32(u, z);
    }
    // After the last row: p = sum R, q = sum (m) R, z = sum C(m+1,2) R, u = sum C(m+2,3) R, m = h - y.
    alignas(16) std::uint32_t P[4], Q[4], Z[4], U[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(P), p);
    _mm_store_si128(reinterpret_cast<__m128i*>(Q), q);
    _mm_store_si128(reinterpret_cast<__m128i*>(Z), z);
    _mm_store_si128(reinterpret_cast<__m128i*>(U), u);
    const std::uint32_t h = static_cast<std::uint32_t>(height);
    auto m2 = [&](int k) { return 2 * Z[k] - Q[k]; };              // sum m^2 R
    auto m3 = [&](int k) { return 6 * U[k] - 6 * Z[k] + Q[k]; };   // sum m^3 R
    auto y1 = [&](int k) { return h * P[k] - Q[k]; };
    auto y2 = [&](int k) { return h * h * P[k] - 2 * h * Q[k] + m2(k); };
    auto y3 = [&](int k) { return h * h * h * P[k] - 3 * h * h * Q[k] + 3 * h * m2(k) - m3(k); };
    const std::uint32_t sums[10] = {P[0], P[1], y1(0), P[2], y1(1), y2(0), P[3], y1(2), y2(1), y3(0)};
    for (int k = 0; k < 10; ++k) {
        std::int32_t v;
        std::memcpy(&v, &sums[k], sizeof v);
        out[k] = static_cast<double>(v);
    }
    return 0;
}

}  // namespace

template <PixelValue Pixel>
int fastTileKernel(const unsigned char* ptr, int step, int width, int height, int channels, int coi, double* out) {
    using Reader = LaneReader<Pixel>;
    if (coi != 0) ptr += static_cast<std::ptrdiff_t>(coi - 1) * sizeof(typename Reader::Elem);
    if (Reader::wide) return wideTileKernel<Reader>(ptr, step, width, height, channels, out);
    return narrowTileKernel<Reader>(ptr, step, width, height, channels, out);
}

template TileKernelFunction fastTileKernel<PixelValue::Plain8u>;
template TileKernelFunction fastTileKernel<PixelValue::Plain16u>;
template TileKernelFunction fastTileKernel<PixelValue::Plain16s>;
template TileKernelFunction fastTileKernel<PixelValue::Binary8>;
template TileKernelFunction fastTileKernel<PixelValue::Binary16>;
template TileKernelFunction fastTileKernel<PixelValue::Binary32f>;
template TileKernelFunction fastTileKernel<PixelValue::Binary64f>;

#endif

}  // namespace moments_detail
}  // namespace cvmod
