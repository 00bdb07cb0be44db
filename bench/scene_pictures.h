// The benchmarks' synthetic pictures: ten bright ellipses sized with the frame, or a 40 x 25 grid of
// 1000 small discs, on a darker shaded background. Shared with the tests that prove the pipeline exact
// on the very pictures the benchmarks time.
#pragma once

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace benchscene {

inline cv::Mat background(int width, int height) {
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(30 + 40 * x / width), uint8_t(40 + 30 * y / height), 50);
    return picture;
}

constexpr int kDiscColumns = 40, kDiscRows = 25;

// Disc k of the 1000-disc grid in frame f: a cell each, the centre moving a little from frame to frame.
inline cv::Point discCentre(int width, int height, int k, int f) {
    const double cellW = double(width) / kDiscColumns, cellH = double(height) / kDiscRows;
    const int r = k / kDiscColumns, c = k % kDiscColumns;
    return cv::Point(int((c + 0.5) * cellW + 2 * std::sin(0.7 * f + k)), int((r + 0.5) * cellH + 2 * std::cos(0.5 * f + k)));
}
inline int discRadius(int k) { return 5 + k % 4; }

// Frame f of the scene with `blobs` blobs (10, or the 1000-disc grid), top-down.
inline cv::Mat scenePicture(int width, int height, size_t blobs, int f) {
    cv::Mat picture = background(width, height);
    if (blobs != 1000) {
        const double unit = height / 480.0;
        for (int b = 0; b < 10; ++b) {
            const double angle = 2 * M_PI * b / 10 + 0.05 * f;
            const cv::Point centre(int(width / 2 + 0.35 * width * std::cos(angle)), int(height / 2 + 0.35 * height * std::sin(angle)));
            const cv::Size axes(int(unit * (20 + 4 * b)), int(unit * (10 + 2 * (b % 4))));
            cv::ellipse(picture, centre, axes, 18.0 * b + 3 * f, 0, 360, cv::Scalar(200, 210, 190), cv::FILLED, cv::LINE_8);
        }
        return picture;
    }
    for (int k = 0; k < kDiscColumns * kDiscRows; ++k)
        cv::circle(picture, discCentre(width, height, k, f), discRadius(k), cv::Scalar(220, 220, 220), cv::FILLED, cv::LINE_8);
    return picture;
}

}  // namespace benchscene
