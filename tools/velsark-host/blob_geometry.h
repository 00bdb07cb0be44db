// Geometry of the published blobs that the host's outputs share: centres in pixels, the jump
// measure of identifier tracks, and whether an outline is a hole's.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>

namespace vhost {

// A published centre ("X", "Y") in top-down pixel coordinates of the frame (column, row from the
// top). scaledValues: the plugin's "Scaled Values" was on, so the centre is in the unit square
// (x / W - 0.5, y / H - 0.5); otherwise it is measured from the frame centre in frame heights.
cv::Point2d centreInPixels(float x, float y, bool scaledValues, cv::Size frame);

// A step of an identifier's centre from one frame to the next is a jump when it is longer than a
// fraction of the frame diagonal (a tenth by default).
class JumpMeasure {
public:
    explicit JumpMeasure(cv::Size frame, double fractionOfDiagonal = 0.1);
    double limitPixels() const { return limit_; }
    bool isJump(const cv::Point2d& from, const cv::Point2d& to) const;

private:
    double limit_;
};

// Whether a blob's outline is the border of a hole, from the winding of its own points as
// published ("Contours X" and "Contours Y", y counted upwards from the first stored row). None when
// the points enclose no area.
std::optional<bool> outlineIsHole(const float* xs, const float* ys, size_t count);

}  // namespace vhost
