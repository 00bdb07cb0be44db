// OpenCV's cvFindContours as the oracle for the contour finder: both run on the same black-and-white
// picture, and every difference (count, order, hole flag, point) is described in one line.
#pragma once

#include "binary_picture.h"
#include "contour_finder.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <memory>
#include <string>

namespace findertest {

// The picture (8-bit, nonzero white) as the bit picture the binarise stage leaves.
inline velsark::BinaryPicture bitPicture(const cv::Mat& binary) {
    velsark::BinaryPicture picture;
    picture.resize(binary.cols, binary.rows);
    for (int y = 0; y < binary.rows; ++y) {
        const uint8_t* in = binary.ptr<uint8_t>(y);
        uint32_t* out = picture.row(y);
        for (int x0 = 0; x0 < binary.cols; x0 += 32) {
            uint32_t word = 0;
            const int n = std::min(32, binary.cols - x0);
            for (int k = 0; k < n; ++k) word |= uint32_t(in[x0 + k] != 0) << k;
            out[x0 >> 5] = word;
        }
    }
    return picture;
}

struct StorageRelease {
    void operator()(CvMemStorage* storage) const { cvReleaseMemStorage(&storage); }
};

// Empty when the finder gives exactly OpenCV's list for the picture, else the first difference.
// `finder` is reused from picture to picture, as a frame's finder is.
inline std::string differenceFromOpenCV(const cv::Mat& binary, velsark::ContourFinder& finder) {
    velsark::BinaryPicture picture = bitPicture(binary);
    velsark::ContourList list;
    const int found = finder.find(picture, list);

    int expected = 0;
    CvSeq* first = nullptr;
    std::unique_ptr<CvMemStorage, StorageRelease> storage(cvCreateMemStorage(0));
    if (binary.cols > 0 && binary.rows > 0) {
        cv::Mat copy = binary.clone();  // the finder clears the border and marks the pixels
        CvMat header = cvMat(copy);
        expected = cvFindContours(&header, storage.get(), &first, sizeof(CvContour), CV_RETR_LIST,
                                  CV_CHAIN_APPROX_SIMPLE, cvPoint(0, 0));
        if (expected < 1) expected = 0, first = nullptr;
    }
    if (found != expected) return "count " + std::to_string(found) + " instead of " + std::to_string(expected);
    if (list.contours.size() != size_t(found)) return "a list of " + std::to_string(list.contours.size());
    size_t i = 0;
    for (const CvSeq* c = first; c != nullptr; c = c->h_next, ++i) {
        const velsark::ContourSpan& span = list.contours[i];
        const std::string which = "contour " + std::to_string(i) + ": ";
        if (span.hole != CV_IS_SEQ_HOLE(c)) return which + "hole flag " + std::to_string(span.hole);
        if (span.count != c->total) return which + std::to_string(span.count) + " points instead of " + std::to_string(c->total);
        const CvPoint* points = list.pointsOf(span);
        CvSeqReader reader;
        cvStartReadSeq(c, &reader, 0);
        for (int k = 0; k < c->total; ++k) {
            CvPoint want;
            CV_READ_SEQ_ELEM(want, reader);
            if (points[k].x != want.x || points[k].y != want.y)
                return which + "point " + std::to_string(k) + " (" + std::to_string(points[k].x) + ", " +
                       std::to_string(points[k].y) + ") instead of (" + std::to_string(want.x) + ", " +
                       std::to_string(want.y) + ")";
        }
    }
    return "";
}

}  // namespace findertest
