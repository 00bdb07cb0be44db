// What the preparation tests share: the picture thresholded as the plugin thresholds it, its blobs
// found by OpenCV, and the walkers scene's truth to hold them against.
#pragma once

#include "inputs/walkers_scene.h"
#include "prepare/prepare.h"

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace preparetest {

namespace walkers = velsark::host::walkers;

// White where the gray of the picture exceeds 255 x threshold, the plugin's rule (the float product
// as a double; OpenCV's gray conversion, which the plugin uses).
inline cv::Mat thresholded(const cv::Mat& picture, float threshold) {
    cv::Mat gray, binary;
    cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    cv::threshold(gray, binary, static_cast<double>(255.0f * threshold), 255.0, cv::THRESH_BINARY);
    return binary;
}

// The bounding boxes of the white regions' outer outlines.
inline std::vector<cv::Rect> blobBoxes(const cv::Mat& binary) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Rect> boxes;
    for (const auto& c : contours) boxes.push_back(cv::boundingRect(c));
    return boxes;
}

inline cv::Rect grown(const cv::Rect2d& box, int margin) {
    return cv::Rect(static_cast<int>(std::floor(box.x)) - margin, static_cast<int>(std::floor(box.y)) - margin,
                    static_cast<int>(std::ceil(box.width)) + 2 * margin + 1, static_cast<int>(std::ceil(box.height)) + 2 * margin + 1);
}

// A blob lies on the walkers when its box lies within the box around the walkers' boxes (grown by
// `margin`) that it meets: one walker, or two that overlap into one blob.
inline bool onWalkers(const cv::Rect& blob, const walkers::Truth& truth, int margin) {
    cv::Rect around;
    for (const auto& w : truth.walkers) {
        const cv::Rect g = grown(w.box, margin);
        if ((g & blob).empty()) continue;
        around = around.empty() ? g : (around | g);
    }
    return !around.empty() && (around & blob) == blob;
}

// Walkers with at least `least` pixels seen that no blob meets.
inline std::vector<int> missedWalkers(const std::vector<cv::Rect>& blobs, const walkers::Truth& truth, long least) {
    std::vector<int> missed;
    for (const auto& w : truth.walkers) {
        if (w.visiblePixels < least) continue;
        bool met = false;
        for (const auto& b : blobs) met = met || !(b & w.visibleBox).empty();
        if (!met) missed.push_back(w.id);
    }
    return missed;
}

inline std::string describe(const cv::Rect& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + " at (" + std::to_string(r.x) + ", " + std::to_string(r.y) + ")";
}

inline velsark::host::PrepareOptions optionsOf(const std::vector<std::pair<std::string, std::string>>& args) {
    velsark::host::PrepareOptions options;
    for (const auto& [name, value] : args) {
        const std::string reason = velsark::host::parsePrepareOption(name, value, options);
        if (!reason.empty()) throw std::runtime_error(reason);
    }
    return options;
}

}  // namespace preparetest
