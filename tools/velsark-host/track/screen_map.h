// Calibration from camera to screen: four points of the frame, in pixels, that the screen's
// top-left, top-right, bottom-right and bottom-left corners map to, and the homography that takes a
// frame point (and a velocity there) into screen coordinates from 0 to 1, origin top left, y down.
// Without corners the frame is the screen: column / width, row / height, as the host has always sent.
#pragma once

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include <array>
#include <string>

namespace velsark::host {

// Frame points in pixels (column, row from the top; the frame spans 0 to width and 0 to height).
struct ScreenCorners {
    std::array<cv::Point2d, 4> points;  // top-left, top-right, bottom-right, bottom-left
};

// Why these corners cannot calibrate a frame of this size, in one line, or "" when they can: they
// must lie in the frame and form a convex quadrilateral in the given order. Either way round is
// taken: clockwise as seen in the frame, or mirrored (a camera behind a rear-projected surface).
std::string screenCornersProblem(const ScreenCorners& corners, cv::Size frame);
// The shape alone, for before the frame's size is known.
std::string cornersShapeProblem(const ScreenCorners& corners);

class ScreenMap {
public:
    // The frame itself as the screen.
    explicit ScreenMap(cv::Size frame);
    // Throws std::invalid_argument with screenCornersProblem's line when the corners cannot be used.
    ScreenMap(const ScreenCorners& corners, cv::Size frame);

    cv::Point2d toScreen(const cv::Point2d& framePoint) const;
    // A velocity at a frame point (pixels per unit of time) in screen units per the same unit: the
    // homography's derivative there.
    cv::Point2d velocityToScreen(const cv::Point2d& framePoint, const cv::Point2d& velocity) const;
    // Inside the quadrilateral, its edges included: only such points are sent.
    bool onScreen(const cv::Point2d& framePoint) const;

    const cv::Matx33d& homography() const { return homography_; }
    const ScreenCorners& corners() const { return corners_; }

private:
    ScreenCorners corners_;
    cv::Matx33d homography_;
    double orientation_;  // +1 when the corners run clockwise in the frame, -1 when mirrored
    cv::Size frame_;
    bool frameOnly_ = false;
};

}  // namespace velsark::host
