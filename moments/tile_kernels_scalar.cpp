// The tile kernels in plain scalar form (four pixels a group, running squares). The plain float kernels
// are the ones the tables use; the others are the twins of the fast kernels.
#include "moments_internal.h"

#include <cstdint>
#include <cstring>

namespace cvmod {
namespace moments_detail {
namespace {

// How a kernel reads a pixel value and which types hold its sums:
//   Value: a pixel value and the row sums x0, x1, x2 (with the group values P0..P3, g1..g3, q);
//   Wide:  x3, the products that feed it and those that feed S21, S12, S03;
//   Sum:   the ten tile sums;
//   Coord: the column, the row and their running squares.
template <class Elem, class ValueT, class WideT, class SumT, class CoordT, ValueT (*Read)(Elem)>
struct KernelShape {
    using Element = Elem;
    using Value = ValueT;
    using Wide = WideT;
    using Sum = SumT;
    using Coord = CoordT;
    static Value read(const unsigned char* p) {
        Elem e;
        std::memcpy(&e, p, sizeof e);
        return Read(e);
    }
};

template <class T, class V>
V asValue(T e) {
    return static_cast<V>(e);
}
template <class T, class V>
V nonZero(T e) {
    return static_cast<V>(e != 0 ? 1 : 0);
}
std::int32_t nonZeroFloatBits(std::uint32_t bits) { return (bits & 0x7FFFFFFFu) != 0 ? 1 : 0; }
double nonZeroDoubleBits(std::uint64_t bits) { return (bits & 0x7FFFFFFFFFFFFFFFull) != 0 ? 1.0 : 0.0; }

using i32 = std::int32_t;
using i64 = std::int64_t;

// The shape of each kernel of the family.
template <PixelValue V>
struct ShapeOf;
template <>
struct ShapeOf<PixelValue::Plain8u> : KernelShape<std::uint8_t, i32, i32, i32, i32, asValue<std::uint8_t, i32>> {};
template <>
struct ShapeOf<PixelValue::Plain16u> : KernelShape<std::uint16_t, i32, i64, i64, i32, asValue<std::uint16_t, i32>> {};
template <>
struct ShapeOf<PixelValue::Plain16s> : KernelShape<std::int16_t, i32, i64, i64, i32, asValue<std::int16_t, i32>> {};
// The plain float kernels see the whole array as one tile: 64-bit coordinates keep x and x^2 exact
// however wide the array is (below 46341 columns and rows they equal the 32-bit values).
template <>
struct ShapeOf<PixelValue::Plain32f> : KernelShape<float, double, double, double, i64, asValue<float, double>> {};
template <>
struct ShapeOf<PixelValue::Plain64f> : KernelShape<double, double, double, double, i64, asValue<double, double>> {};
template <>
struct ShapeOf<PixelValue::Binary8> : KernelShape<std::uint8_t, i32, i32, i32, i32, nonZero<std::uint8_t, i32>> {};
template <>
struct ShapeOf<PixelValue::Binary16> : KernelShape<std::uint16_t, i32, i32, i32, i32, nonZero<std::uint16_t, i32>> {};
template <>
struct ShapeOf<PixelValue::Binary32f> : KernelShape<std::uint32_t, i32, i32, i32, i32, nonZeroFloatBits> {};
template <>
struct ShapeOf<PixelValue::Binary64f> : KernelShape<std::uint64_t, double, double, double, i32, nonZeroDoubleBits> {};

}  // namespace

template <PixelValue Pixel>
int scalarTileKernel(const unsigned char* ptr, int step, int w, int h, int n, int coi, double* out) {
    using Shape = ShapeOf<Pixel>;
    using V = typename Shape::Value;
    using W = typename Shape::Wide;
    using S = typename Shape::Sum;
    using C = typename Shape::Coord;
    constexpr int elem = sizeof(typename Shape::Element);

    if (coi != 0) ptr += static_cast<std::ptrdiff_t>(coi - 1) * elem;
    const std::ptrdiff_t pixel = static_cast<std::ptrdiff_t>(n) * elem;
    const C groupEnd = static_cast<C>(w & ~3);
    const C sxStart = groupEnd * groupEnd;

    S s00 = 0, s10 = 0, s01 = 0, s20 = 0, s11 = 0, s02 = 0, s30 = 0, s21 = 0, s12 = 0, s03 = 0;
    C sy = 0;
    for (C y = 0; y < h; ++y) {
        const unsigned char* row = ptr + static_cast<std::ptrdiff_t>(y) * step;
        V x0 = 0, x1 = 0, x2 = 0;
        W x3 = 0;
        C sx = sxStart;
        C x = 0;
        for (; x < w - 3; x += 4) {
            const V p0 = Shape::read(row + x * pixel);
            const V p1 = Shape::read(row + (x + 1) * pixel);
            const V p2 = Shape::read(row + (x + 2) * pixel);
            const V p3 = Shape::read(row + (x + 3) * pixel);
            const V P0 = p0 + p1 + p2 + p3;
            const V P1 = p1 + V(2) * p2 + V(3) * p3;
            const V P2 = P1 + V(2) * p2 + V(6) * p3;
            const V P3 = V(2) * P2 - p1 + V(9) * p3;
            const V xv = static_cast<V>(x);
            const V g1 = xv * P0 + P1;
            const V g2 = xv * P1 + P2;
            const V g3 = xv * P2 + P3;
            x0 += P0;
            x1 += g1;
            const V q = g1 * xv + g2;
            x2 += q;
            x3 += static_cast<W>(q + g2) * static_cast<W>(x) + static_cast<W>(g3);
        }
        for (; x < w; ++x) {
            const V p = Shape::read(row + x * pixel);
            const V xp = static_cast<V>(x) * p;
            x0 += p;
            x1 += xp;
            x2 += static_cast<V>(sx) * p;
            x3 += static_cast<W>(sx) * static_cast<W>(xp);
            sx += 2 * x + 1;
        }
        const V yv = static_cast<V>(y);
        s00 += x0;
        s10 += x1;
        s01 += yv * x0;
        s20 += x2;
        s11 += yv * x1;
        s02 += static_cast<V>(sy) * x0;
        s30 += x3;
        s21 += static_cast<W>(y) * static_cast<W>(x2);
        s12 += static_cast<W>(sy) * static_cast<W>(x1);
        s03 += static_cast<W>(sy) * static_cast<W>(yv * x0);
        sy += 2 * y + 1;
    }
    out[0] = static_cast<double>(s00);
    out[1] = static_cast<double>(s10);
    out[2] = static_cast<double>(s01);
    out[3] = static_cast<double>(s20);
    out[4] = static_cast<double>(s11);
    out[5] = static_cast<double>(s02);
    out[6] = static_cast<double>(s30);
    out[7] = static_cast<double>(s21);
    out[8] = static_cast<double>(s12);
    out[9] = static_cast<double>(s03);
    return 0;
}

// Every member of the family, for the tables and as the twins of the fast kernels.
template TileKernelFunction scalarTileKernel<PixelValue::Plain8u>;
template TileKernelFunction scalarTileKernel<PixelValue::Plain16u>;
template TileKernelFunction scalarTileKernel<PixelValue::Plain16s>;
template TileKernelFunction scalarTileKernel<PixelValue::Plain32f>;
template TileKernelFunction scalarTileKernel<PixelValue::Plain64f>;
template TileKernelFunction scalarTileKernel<PixelValue::Binary8>;
template TileKernelFunction scalarTileKernel<PixelValue::Binary16>;
template TileKernelFunction scalarTileKernel<PixelValue::Binary32f>;
template TileKernelFunction scalarTileKernel<PixelValue::Binary64f>;

}  // namespace moments_detail
}  // namespace cvmod
