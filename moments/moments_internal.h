// Internal routines of cvmoments_mod, declared so the module's tests can reach the kernels, the
// kernel tables and the contour and tile steps one by one. Not part of the module's interface.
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
using TileKernel = int (*)(const unsigned char* ptr, int step, int width, int height, int channels, int coi,
                           double* out);

inline constexpr int kKernelTableSize = 8;
inline constexpr int kTileSize = 32;

// The table fillings: write slots 0 to 6 of an eight-slot table, slot 7 is left alone.
void fillPlainKernelTable(TileKernel* table);
void fillBinaryKernelTable(TileKernel* table);

// The process-wide tables, filled exactly once (thread-safe) by ensureKernelTables().
void ensureKernelTables();
bool kernelTablesFilled();
TileKernel plainKernel(int depth);
TileKernel binaryKernel(int depth);

// The tile kernels used in the tables. The integer ones and the binary double one are the fast (SSE2
// where available) forms; their results are exact integers, the same in any order of summation.
int tileKernel8u(const unsigned char*, int, int, int, int, int, double*);
int tileKernel16u(const unsigned char*, int, int, int, int, int, double*);
int tileKernel16s(const unsigned char*, int, int, int, int, int, double*);
int tileKernel32f(const unsigned char*, int, int, int, int, int, double*);
int tileKernel64f(const unsigned char*, int, int, int, int, int, double*);
int binaryTileKernel8(const unsigned char*, int, int, int, int, int, double*);
int binaryTileKernel16(const unsigned char*, int, int, int, int, int, double*);
int binaryTileKernel32f(const unsigned char*, int, int, int, int, int, double*);
int binaryTileKernel64f(const unsigned char*, int, int, int, int, int, double*);

// Plain scalar twins of the fast kernels, step for step with four pixels a group; the fast kernels
// must give byte-for-byte the same ten doubles.
int scalarTileKernel8u(const unsigned char*, int, int, int, int, int, double*);
int scalarTileKernel16u(const unsigned char*, int, int, int, int, int, double*);
int scalarTileKernel16s(const unsigned char*, int, int, int, int, int, double*);
int scalarBinaryTileKernel8(const unsigned char*, int, int, int, int, int, double*);
int scalarBinaryTileKernel16(const unsigned char*, int, int, int, int, int, double*);
int scalarBinaryTileKernel32f(const unsigned char*, int, int, int, int, int, double*);
int scalarBinaryTileKernel64f(const unsigned char*, int, int, int, int, int, double*);

// Contour moments of a closed point sequence (element type 12 or 13) into an all-zero record; the
// integer points are mapped to the unit frame when width and height are both nonzero.
void contourMomentsScaled(const CvSeq* contour, CvMoments* moments, float width, float height);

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

// Steps 5 to 8 of the raster path with a chosen kernel and tile size: allocates the tile array into
// `tiles`, runs the kernel on every tile, and accumulates into the all-zero record; reports failures.
void momentsByTiles(const CvMat& mat, int coi, TileKernel kernel, int tileWidth, int tileHeight, CvMoments* moments,
                    TileArray& tiles);

}  // namespace moments_detail
}  // namespace cvmod
