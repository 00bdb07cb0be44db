// Frames through the loaded plugin for the blob tests: pictures drawn top-down with OpenCV, the ten
// spreads read back, and OpenCV's own contour list of the picture as the plugin sees it.
#pragma once

#include "built_plugin.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

namespace blobtest {

// A frame's ten spreads, held in this order and each read by its name.
enum Output { ContoursX, ContoursY, BinSize, X, Y, Width, Height, Orientation, Area, Id };
constexpr const char* kOutputNames[10] = {"Contours X", "Contours Y", "Contours BinSize", "X",    "Y",
                                          "Width",      "Height",     "Orientation",      "Area", "ID"};

const cv::Scalar kWhite = cv::Scalar::all(255);
const cv::Vec3b kRed(0, 0, 255), kGreen(0, 255, 0);

inline const velsark::hostkit::PluginFile& plugin() { return testsupport::builtPlugin(); }

using Spreads = std::array<std::vector<float>, 10>;

struct Result {
    Spreads spreads;
    cv::Mat picture;  // the returned frame, top-down, 3 or 4 channels as the instance's
};

// A black picture of the given size, to draw white shapes on.
inline cv::Mat blank(int width, int height) { return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(0)); }

// Processes a top-down 3-channel picture on the instance (a 32-bit instance gets it with opaque alpha).
inline Result process(const velsark::hostkit::Instance& instance, const cv::Mat& picture, bool bits32 = false) {
    cv::Mat input = picture;
    if (bits32) cv::cvtColor(picture, input, cv::COLOR_BGR2BGRA);
    std::vector<uint8_t> frame = velsark::hostkit::toHostFrame(input);
    if (testsupport::processAnswer(instance, frame.data()) != 0) throw std::runtime_error("process frame failed");
    Result result;
    for (size_t k = 0; k < result.spreads.size(); ++k) result.spreads[k] = instance.spread(kOutputNames[k]);
    result.picture = velsark::hostkit::fromHostFrame(frame.data(), static_cast<uint32_t>(picture.cols),
                                            static_cast<uint32_t>(picture.rows), bits32 ? FF_DEPTH_32 : FF_DEPTH_24);
    return result;
}

// The picture as the plugin addresses it: row 0 is the bottom row.
inline cv::Mat stored(const cv::Mat& picture) {
    cv::Mat flipped;
    cv::flip(picture, flipped, 0);
    return flipped;
}

inline cv::Mat storedBinary(const cv::Mat& picture) {
    cv::Mat gray;
    cv::cvtColor(stored(picture), gray, cv::COLOR_BGR2GRAY);
    return gray > 127;
}

using Contour = std::vector<cv::Point>;

// OpenCV's flat contour list of the stored picture, in its own order; shapes must stay clear of the
// frame's border (the plugin's finder clears the border, the C++ one pads it).
inline std::vector<Contour> contourList(const cv::Mat& picture) {
    std::vector<Contour> list;
    cv::findContours(storedBinary(picture), list, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    return list;
}

struct PointOrder {
    bool operator()(const cv::Point& a, const cv::Point& b) const { return a.y != b.y ? a.y < b.y : a.x < b.x; }
};
struct ContourOrder {
    bool operator()(const Contour& a, const Contour& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), PointOrder());
    }
};
using ContourSet = std::set<Contour, ContourOrder>;

// The hole borders of the stored picture, found through the two-level hierarchy.
inline ContourSet holeBorders(const cv::Mat& picture) {
    std::vector<Contour> all;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(storedBinary(picture), all, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    ContourSet holes;
    for (size_t i = 0; i < all.size(); ++i)
        if (hierarchy[i][3] >= 0) holes.insert(all[i]);
    return holes;
}

// The first `cap` contours of the list that enclose area (OpenCV's moments say so).
inline std::vector<Contour> blobContours(const cv::Mat& picture, size_t cap) {
    std::vector<Contour> list = contourList(picture), blobs;
    for (size_t i = 0; i < list.size() && i < cap; ++i)
        if (cv::moments(list[i]).m00 != 0.0) blobs.push_back(list[i]);
    return blobs;
}

// What a frame with contours shown must look like: the black-and-white picture with the first `cap`
// blobs drawn in list order, outer borders red and hole borders green.
inline cv::Mat drawnOracle(const cv::Mat& picture, size_t cap, int thickness) {
    cv::Mat canvas;
    cv::cvtColor(storedBinary(picture), canvas, cv::COLOR_GRAY2BGR);
    const ContourSet holes = holeBorders(picture);
    const std::vector<Contour> blobs = blobContours(picture, cap);
    for (size_t i = 0; i < blobs.size(); ++i) {
        const cv::Scalar colour = holes.count(blobs[i]) ? cv::Scalar(0, 255, 0) : cv::Scalar(0, 0, 255);
        cv::drawContours(canvas, blobs, int(i), colour, thickness, cv::LINE_AA);
    }
    return stored(canvas);  // back to top-down
}

inline size_t differingPixels(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat any;
    cv::transform(diff, any, cv::Matx13f(1, 1, 1));
    return size_t(cv::countNonZero(any));
}

inline size_t countColour(const cv::Mat& picture, cv::Vec3b colour) {
    size_t n = 0;
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x) n += picture.at<cv::Vec3b>(y, x) == colour;
    return n;
}

}  // namespace blobtest
