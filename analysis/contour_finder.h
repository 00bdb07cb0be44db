// The contour finder: the outlines of the white regions of a black-and-white picture, exactly as
// OpenCV's cvFindContours(picture, ..., CV_RETR_LIST, CV_CHAIN_APPROX_SIMPLE) gives them for the same
// picture stored one byte a pixel: the same contours in the same order, the same hole flags, the same
// points.
//
// The algorithm is OpenCV's border following (Suzuki and Abe), with its raster scan and its rules for
// where a border starts, made cheaper in three ways:
// - The picture is one bit a pixel, and a pixel's 8 neighbours are read as one 8-bit code, so a step
//   along a border is two table look-ups instead of up to eight byte tests.
// - OpenCV first turns the picture into 0 / 1 bytes and then marks border pixels in it. Here the marks
//   live in a plane of their own, one bit a pixel, and the picture is never converted or changed but
//   for its border, which OpenCV also clears. A border starts only where a row changes between black
//   and white, and only the marks of such places decide whether it does: at a white pixel whose left
//   neighbour is black, whether the pixel was visited by a border already; at a black pixel whose left
//   neighbour is white, whether that neighbour was marked as a right end of a border. The first mark is
//   kept at the white pixel, the second at the black one, so a single plane holds both, and a border
//   starts at a change exactly where the plane is clear.
// - Rows are scanned 64 pixels at a time through the bit masks of their changes.
// The points of every contour go into one flat array, in the order of finding; the list of contours
// is OpenCV's, which is the reverse of that order.
//
// Cost: a few word operations per 64 pixels of the picture, and two table look-ups and up to two
// mark writes per border pixel visited. It fails only as OpenCV does, by running out of memory.
#pragma once

#include "binary_picture.h"

#include <opencv2/core/types_c.h>

#include <cstdint>
#include <vector>

namespace velsark {

struct ContourSpan {
    int32_t first;  // index of its first point in the flat array
    int32_t count;  // its points
    bool hole;      // a hole border (OpenCV's CV_SEQ_FLAG_HOLE)
};

struct ContourList {
    // Every contour's points, contour after contour as found; only the spans' points are valid (the
    // array keeps its size as room for the next picture).
    std::vector<CvPoint> points;
    std::vector<ContourSpan> contours;  // in OpenCV's list order
    const CvPoint* pointsOf(const ContourSpan& c) const { return points.data() + c.first; }
};

class ContourFinder {
public:
    // Replaces `list` with the picture's contours and answers their number. Clears the picture's
    // border pixels (the first and last row and column) first, as cvFindContours does: a contour
    // never runs along the picture's edge. Pictures narrower or lower than 3 pixels have none.
    int find(BinaryPicture& picture, ContourList& list);

private:
    void trace(const BinaryPicture& picture, int x, int y, bool hole, ContourList& list);
    CvPoint* growPoints(ContourList& list, CvPoint* at);

    size_t used_ = 0;  // points written into the list this picture

    std::vector<uint32_t> marks_;  // rows as the picture's: visited white pixels, right ends' black neighbours
    size_t marksStride_ = 0;
    int lowestMarkedRow_ = 0, highestMarkedRow_ = -1;
};

}  // namespace velsark
