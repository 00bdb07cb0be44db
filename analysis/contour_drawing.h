// "Show Contours": a blob's outline drawn exactly as cvDrawContours(frame, contour, colour, colour, 0,
// thickness, CV_AA) draws it, pixel for pixel, at a fraction of its cost for the usual thicknesses.
//
// cvDrawContours draws a closed contour edge by edge, each edge from a point to the next as a thick
// anti-aliased line: for thickness 1 OpenCV's anti-aliased line, for more a filled quadrilateral
// around the edge and a filled disc at its end, all anti-aliased. Two facts make that cheap to redo:
// - Each drawing step changes each pixel by a function of that pixel's own value (a blend towards the
//   colour, or the colour itself), channel by channel, the function fixed by the step's geometry.
// - The geometry is in fixed point, and away from the frame's edges moving a step by whole pixels
//   moves its pixels and nothing else.
// The contour finder's contours are made of edges along the 8 directions, so an edge is known by its
// direction, its length and the thickness. The first time such an edge is needed, OpenCV itself draws
// it on 256 patches of every gray value, with a colour of 0 in one channel and 255 in another, and what
// each pixel became in each patch is its function (a table of 256 bytes, shared between all pixels and
// edges that have the same one). From then on the edge is those tables applied where it lies.
//
// Edges that are long, near the frame's edges, of a thickness whose end discs are not whole-pixel
// polygons (5 and more), or not yet learned, are drawn by OpenCV's own calls for that one edge (the
// quadrilateral by cv::fillConvexPoly, the disc by cv::ellipse, with the corners cvDrawContours uses).
// Filled contours (thickness -1) are drawn by cvDrawContours itself. A few edges are learned per frame,
// so that no frame waits long; learned edges stay with the instance.
#pragma once

#include <opencv2/core/types_c.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace velsark {

// Rows of positive stride, as OpenCV draws on them.
struct DrawingTarget {
    uint8_t* pixels;
    size_t stride;
    int width, height, channels;  // channels 3 or 4
};

class ContourPainter {
public:
    // Draws the closed contour in `colour` (per channel 0 or 255; the fourth, if any, 255).
    void draw(const DrawingTarget& target, const CvPoint* points, int count, const uint8_t colour[4], int thickness);
    // Allows learning a few more edges (once per frame).
    void newFrame() { learnable_ = kLearnedPerFrame; }

    // The edges learned so far, for the tests and benchmarks.
    size_t learnedEdges() const { return stamps_.size(); }

private:
    static constexpr int kLearnedPerFrame = 4;

    // One pixel of an edge: where it lies from the edge's start, and its tables for colour 0 and 255.
    struct Change {
        int16_t dx, dy;
        uint32_t table[2];
    };
    struct Stamp {
        std::vector<Change> changes;
        std::vector<ptrdiff_t> offsets;  // the changes' byte offsets at `stride`
        size_t stride = 0;
        bool usable = true;
    };
    template <int channels>
    void apply(Stamp& stamp, uint8_t* origin, size_t stride, const uint8_t tableOf[4]);

    Stamp* stampFor(int direction, int length, int thickness, int channels);
    Stamp learn(int direction, int length, int thickness, int channels);
    uint32_t tableIndex(const uint8_t* values);

    int learnable_ = kLearnedPerFrame;
    std::unordered_map<uint32_t, Stamp> stamps_;
    std::vector<uint8_t> tables_;                                  // 256 bytes each
    std::unordered_multimap<uint64_t, uint32_t> tablesByHash_;
    std::vector<uint8_t> canvas_;                                  // the learning patches
};

}  // namespace velsark
