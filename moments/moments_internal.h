// Internal routines of cvmoments_mod, declared so the module's tests can reach the kernels and the
// contour and tile steps one by one. Not part of the module's interface.
#pragma once

#include <opencv2/core/types_c.h>
#include <opencv2/imgproc/types_c.h>

#include <memory>

namespace cvmod {
namespace moments_detail {

// The source name that every report of the module carries.
inline constexpr const char* kSourceFile = "moments/cvmoments_mod.cpp";

// A tile kernel: the ten moments m00, m10, m01, m20, m11, m02, m30, m21, m12, m03 of one tile, in the
// tile's own coordinates. Arguments: top-left pixel (its first channel), row step in bytes, tile width
// and height (>= 1), channel count, channel of interest (0 none, else counted from 1), ten doubles out.
// Returns 0 on success, negative on failure.
using TileKernelFunction = int(const unsigned char* ptr, int step, int width, int height, int channels, int coi,
                               double* out);
using TileKernel = TileKernelFunction*;

// How a kernel takes a pixel's value (its element type, and in binary mode nonzero as 1); each reading
// also fixes the width of the kernel's sums.
enum class PixelValue { Plain8u, Plain16u, Plain16s, Plain32f, Plain64f, Binary8, Binary16, Binary32f, Binary64f };

// Every kernel in plain scalar form, four pixels a group with running squares (tile_kernels_scalar.cpp).
template <PixelValue V>
int scalarTileKernel(const unsigned char* ptr, int step, int width, int height, int channels, int coi, double* out);

// The integer kernels and the binary ones in SSE2 form (tile_kernels_fast.cpp): byte for byte the same
// ten doubles as their scalar twins, their integer sums being exact in any order.
template <PixelValue V>
int fastTileKernel(const unsigned char* ptr, int step, int width, int height, int channels, int coi, double* out);

#if defined(__SSE2__)
template <PixelValue V>
inline constexpr TileKernel integerTileKernel = fastTileKernel<V>;
#else
template <PixelValue V>
inline constexpr TileKernel integerTileKernel = scalarTileKernel<V>;
#endif

// The kernels of the raster path's tables.
inline constexpr TileKernel tileKernel8u = integerTileKernel<PixelValue::Plain8u>;
inline constexpr TileKernel tileKernel16u = integerTileKernel<PixelValue::Plain16u>;
inline constexpr TileKernel tileKernel16s = integerTileKernel<PixelValue::Plain16s>;
inline constexpr TileKernel tileKernel32f = scalarTileKernel<PixelValue::Plain32f>;
inline constexpr TileKernel tileKernel64f = scalarTileKernel<PixelValue::Plain64f>;
inline constexpr TileKernel binaryTileKernel8 = integerTileKernel<PixelValue::Binary8>;
inline constexpr TileKernel binaryTileKernel16 = integerTileKernel<PixelValue::Binary16>;
inline constexpr TileKernel binaryTileKernel32f = integerTileKernel<PixelValue::Binary32f>;
inline constexpr TileKernel binaryTileKernel64f = integerTileKernel<PixelValue::Binary64f>;

// Contour moments of a closed point sequence (element type 12 or 13) into an all-zero record; the
// integer points are mapped to the unit frame when width and height are both nonzero.
void contourMomentsScaled(const CvSeq* contour, CvMoments* moments, float width, float height);
// The same on an array of integer points, read in order and closed back to the first.
void contourMomentsScaled(const CvPoint* points, int count, CvMoments* moments, float width, float height);

// Fills mu20 .. mu03 and inv_sqrt_m00 from m00 .. m03.
void completeMomentState(CvMoments* moments);

// Adds the tiles' moments, shifted to the array's origin, into an all-zero record, then completes it.
void accumulateTileMoments(const double* tiles, int width, int height, int tileWidth, int tileHeight,
                           CvMoments* moments);

// The tile array of one call, released with cvFree_.
struct CvFreeDeleter {
    void operator()(void* p) const noexcept;
};
using TileArray = std::unique_ptr<double, CvFreeDeleter>;

// The raster path once its kernel and tile size are chosen: allocates the tile array into
// `tiles`, runs the kernel on every tile, and accumulates into the all-zero record; reports failures.
void momentsByTiles(const CvMat& mat, int coi, TileKernel kernel, int tileWidth, int tileHeight, CvMoments* moments,
                    TileArray& tiles);

}  // namespace moments_detail
}  // namespace cvmod
