// The contour finder walks outer borders one way round and hole borders the other: seen in the
// published coordinates (x to the right, y up), outer borders run clockwise and hole borders
// counter-clockwise, so the sign of the points' enclosed area tells the two apart.
#include "blob_geometry.h"

#include <cmath>

namespace vhost {

cv::Point2d centreInPixels(float x, float y, bool scaledValues, cv::Size frame) {
    const double w = frame.width, h = frame.height;
    // Scaled: x / W - 0.5; otherwise (column - W/2) / H. Both: y is row / H - 0.5, rows from the bottom.
    const double column = scaledValues ? (static_cast<double>(x) + 0.5) * w : static_cast<double>(x) * h + w / 2.0;
    const double rowFromBottom = (static_cast<double>(y) + 0.5) * h;
    return {column, h - 1.0 - rowFromBottom};
}

JumpMeasure::JumpMeasure(cv::Size frame, double fractionOfDiagonal)
    : limit_(fractionOfDiagonal * std::hypot(static_cast<double>(frame.width), static_cast<double>(frame.height))) {}

bool JumpMeasure::isJump(const cv::Point2d& from, const cv::Point2d& to) const {
    return std::hypot(to.x - from.x, to.y - from.y) > limit_;
}

std::optional<bool> outlineIsHole(const float* xs, const float* ys, size_t count) {
    // Twice the signed area, positive when the points run counter-clockwise with y upwards.
    double twiceArea = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const size_t next = i + 1 == count ? 0 : i + 1;
        twiceArea += static_cast<double>(xs[i]) * ys[next] - static_cast<double>(xs[next]) * ys[i];
    }
    if (twiceArea == 0.0 || !std::isfinite(twiceArea)) return std::nullopt;
    return twiceArea > 0.0;
}

}  // namespace vhost
