// The plugin measures in stored coordinates (rows bottom-up) and, with "Scaled Values" on, on
// coordinates divided by the frame's width and height; the screen is in pixels with rows top-down.
#include "hostkit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velsark::hostkit {
namespace {

constexpr double kPi = 3.14159265358979323846;

// "Orientation" is the major axis direction in turns, minus a quarter turn, plus whole half turns of
// continuity; the axis itself is that plus 0.25 turn, modulo a half turn.
double storedAxisRadians(float orientation) { return 2 * kPi * (double(orientation) + 0.25); }

struct Covariance {
    double xx, xy, yy;
};

// The covariance whose 4σ axes are `major` along `direction` and `minor` across it.
Covariance fromAxes(double major, double minor, double direction) {
    const double along = major * major / 16, across = minor * minor / 16;
    const double c = std::cos(direction), s = std::sin(direction);
    return {along * c * c + across * s * s, (along - across) * c * s, along * s * s + across * c * c};
}

// Measure units to pixels (per axis), then stored rows to screen rows, which flips the y axis.
Covariance toScreenPixels(const Covariance& m, double scaleX, double scaleY) {
    return {m.xx * scaleX * scaleX, -m.xy * scaleX * scaleY, m.yy * scaleY * scaleY};
}

void setAxes(const Covariance& p, ScreenBlob& out) {
    const double half = (p.xx + p.yy) / 2;
    const double spread = std::hypot((p.xx - p.yy) / 2, p.xy);
    out.major = 4 * std::sqrt(half + spread);
    out.minor = 4 * std::sqrt(std::max(half - spread, 0.0));
    double angle = 0.5 * std::atan2(2 * p.xy, p.xx - p.yy);  // (-π/2, π/2]
    if (angle < 0) angle += kPi;
    if (angle >= kPi) angle -= kPi;
    out.angle = angle + 0.0;  // never -0
}

}  // namespace

ScreenBlob toScreen(const PluginBlob& blob, bool scaledValues, int frameWidth, int frameHeight) {
    const double w = frameWidth, h = frameHeight;
    ScreenBlob out{};
    // Unscaled "X" is in frame heights from the frame's centre; scaled "X" and both "Y" are x / W − 0.5
    // and y / H − 0.5 of the stored column and row.
    const double column = scaledValues ? (double(blob.x) + 0.5) * w : double(blob.x) * h + w / 2;
    const double storedRow = (double(blob.y) + 0.5) * h;
    out.x = column / w;
    out.y = (h - 1 - storedRow) / h;
    out.area = blob.area;

    out.finite = std::isfinite(blob.width) && std::isfinite(blob.height) && std::isfinite(blob.orientation);
    if (!out.finite) {
        out.angle = out.major = out.minor = std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    // Unscaled lengths are in frame heights along both axes; scaled ones in the unit square.
    const double scaleX = scaledValues ? w : h, scaleY = h;
    const Covariance measured = fromAxes(blob.height, blob.width, storedAxisRadians(blob.orientation));
    setAxes(toScreenPixels(measured, scaleX, scaleY), out);
    return out;
}

JumpMeasure::JumpMeasure(int frameWidth, int frameHeight, double fractionOfDiagonal)
    : limit_(fractionOfDiagonal * std::hypot(double(frameWidth), double(frameHeight))) {}

bool JumpMeasure::isJump(const cv::Point2d& from, const cv::Point2d& to) const {
    return std::hypot(to.x - from.x, to.y - from.y) > limit_;
}

}  // namespace velsark::hostkit
