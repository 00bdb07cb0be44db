// The contour finder walks outer borders one way round and hole borders the other: seen in the
// published coordinates (x to the right, y up), outer borders run clockwise and hole borders
// counter-clockwise, so the sign of the points' enclosed area tells the two apart.
#include "blob_geometry.h"

#include "hostkit.h"

#include <cmath>

namespace velsark::host {

cv::Point2d centreInPixels(float x, float y, bool scaledValues, cv::Size frame) {
    const float none = std::nanf("");
    const hostkit::ScreenBlob blob = hostkit::toScreen({x, y, none, none, none, 0.0f}, scaledValues, frame.width, frame.height);
    return hostkit::centrePixels(blob, frame.width, frame.height);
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

}  // namespace velsark::host
