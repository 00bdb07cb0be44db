// Geometry of the published blobs that the host's outputs share: centres in pixels and whether an
// outline is a hole's (the jump measure of identifier tracks is the host kit's).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>

namespace velsark::host {

// A published centre ("X", "Y") in top-down pixel coordinates of the frame (column, row from the
// top). scaledValues: the plugin's "Scaled Values" was on, so the centre is in the unit square
// (x / W - 0.5, y / H - 0.5); otherwise it is measured from the frame centre in frame heights.
cv::Point2d centreInPixels(float x, float y, bool scaledValues, cv::Size frame);

// Whether a blob's outline is the border of a hole, from the winding of its own points as
// published ("Contours X" and "Contours Y", y counted upwards from the first stored row). None when
// the points enclose no area.
std::optional<bool> outlineIsHole(const float* xs, const float* ys, size_t count);

}  // namespace velsark::host
