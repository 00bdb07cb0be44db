// The blobs' geometry on screen, measured on their outlines. The plugin publishes each outline point
// as x / W - 0.5 and y / H - 0.5 of a whole pixel, rows counted up from the bottom; the screen is in
// pixels with rows top-down. The plugin's own measures come from float roundings of nearly
// cancelling moments (an exactly upright outline may read several degrees off), so they serve only
// where an outline cannot be used.
#include "hostkit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if !defined(__SIZEOF_INT128__)
#error "the outline's moment sums need a 128-bit integer type (GCC or Clang on a 64-bit target)"
#endif

namespace velsark::hostkit {
namespace {

constexpr double kPi = 3.14159265358979323846;

// How far a published coordinate, taken back to pixels, may lie from a whole pixel: the plugin's
// roundings (its double arithmetic, then the float) leave it within size * 2^-25.9, and the host's
// own within size * 2^-52; anything farther was not made from a whole pixel.
constexpr double kGridTolerance = 1.0 / (1 << 24);

using Wide = __int128;

// Covariance (normalised central moments) in pixels squared.
struct Covariance {
    double xx, xy, yy;
};

// The major and minor 4σ axes and the major axis's direction in [0, π), from x towards y; no
// direction when the axes are too close to tell apart.
void setAxes(const Covariance& p, ScreenBlob& out) {
    const double half = (p.xx + p.yy) / 2;
    const double spread = std::hypot((p.xx - p.yy) / 2, p.xy);
    out.major = 4 * std::sqrt(half + spread);
    out.minor = 4 * std::sqrt(std::max(half - spread, 0.0));
    out.directed = out.major > 0 && out.major >= out.minor * (1 + kNoDirectionRatio);
    if (!out.directed) {
        out.angle = 0;
        return;
    }
    double angle = 0.5 * std::atan2(2 * p.xy, p.xx - p.yy);  // (-π/2, π/2]
    if (angle < 0) angle += kPi;
    if (angle >= kPi) angle -= kPi;
    out.angle = angle + 0.0;  // never -0
}

// ---- From the published measures ----

// "Orientation" is the major axis direction in turns, minus a quarter turn, plus whole half turns of
// continuity; the axis itself is that plus 0.25 turn, modulo a half turn.
double storedAxisRadians(float orientation) { return 2 * kPi * (double(orientation) + 0.25); }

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

// ---- From the outline ----

// wholePixel's test, for the loop over an outline's points: false for a value that is not one.
inline bool toWholePixel(float published, int size, int64_t& pixel) {
    const double v = (double(published) + 0.5) * size;
    if (!(v > -0.5 && v < size - 0.5)) return false;  // NaN too
    pixel = static_cast<int64_t>(v + 0.5);             // v + 0.5 > 0: truncation rounds to nearest
    return std::fabs(v - double(pixel)) <= size * kGridTolerance;
}

// Green's theorem over the polygon, on whole pixels relative to its first point: a00 is twice the
// signed area, and m00 = a00 / 2, m10 = a10 / 6, m01 = a01 / 6, m20 = a20 / 12, m11 = a11 / 24,
// m02 = a02 / 12 (the moments cv::moments sums, here without rounding). Coordinates below 2^15 keep
// each product within 64 bits and every sum within 128.
struct OutlineSums {
    Wide a00 = 0, a10 = 0, a01 = 0, a20 = 0, a11 = 0, a02 = 0;

    void addEdge(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
        const int64_t d = x0 * y1 - x1 * y0;
        a00 += d;
        a10 += Wide(d) * (x0 + x1);
        a01 += Wide(d) * (y0 + y1);
        a20 += Wide(d) * (x0 * x0 + x0 * x1 + x1 * x1);
        a11 += Wide(d) * (2 * x0 * y0 + x0 * y1 + x1 * y0 + 2 * x1 * y1);
        a02 += Wide(d) * (y0 * y0 + y0 * y1 + y1 * y1);
    }
};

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

std::optional<int> wholePixel(float published, int size) {
    int64_t pixel = 0;
    if (size <= 0 || size > kMaxOutlineSide || !toWholePixel(published, size, pixel)) return std::nullopt;
    return static_cast<int>(pixel);
}

std::optional<ScreenBlob> outlineToScreen(const float* xs, const float* ys, size_t count, int frameWidth, int frameHeight) {
    const int w = frameWidth, h = frameHeight;
    if (count < 3 || w <= 0 || h <= 0 || w > kMaxOutlineSide || h > kMaxOutlineSide) return std::nullopt;
    // Screen pixels: the column, and the row counted from the top.
    const auto point = [&](size_t k, int64_t& x, int64_t& y) {
        int64_t row = 0;
        if (!toWholePixel(xs[k], w, x) || !toWholePixel(ys[k], h, row)) return false;
        y = h - 1 - row;
        return true;
    };
    int64_t originX = 0, originY = 0;
    if (!point(0, originX, originY)) return std::nullopt;
    OutlineSums sums;
    int64_t x0 = 0, y0 = 0;  // the first point is the origin; its two edges add nothing
    for (size_t k = 1; k < count; ++k) {
        int64_t x1 = 0, y1 = 0;
        if (!point(k, x1, y1)) return std::nullopt;
        x1 -= originX;
        y1 -= originY;
        sums.addEdge(x0, y0, x1, y1);
        x0 = x1;
        y0 = y1;
    }
    if (sums.a00 == 0) return std::nullopt;

    // 72 · a00 · mu, exactly: mu20 = m20 − m10² / m00 and so on. Each sum changes sign with the
    // direction the outline runs in, so these products do not: outer borders and holes alike.
    const Wide c20 = 6 * sums.a20 * sums.a00 - 4 * sums.a10 * sums.a10;
    const Wide c11 = 3 * sums.a11 * sums.a00 - 4 * sums.a10 * sums.a01;
    const Wide c02 = 6 * sums.a02 * sums.a00 - 4 * sums.a01 * sums.a01;
    const double a00 = double(sums.a00);
    const double perArea = 1 / (36 * a00 * a00);  // mu / m00 = c / (36 a00²)

    ScreenBlob out{};
    out.x = (double(originX) + double(sums.a10) / (3 * a00)) / w;  // m10 / m00 = a10 / (3 a00)
    out.y = (double(originY) + double(sums.a01) / (3 * a00)) / h;
    out.area = std::fabs(a00) / 2 / (double(w) * double(h));
    out.finite = true;
    out.fromOutline = true;
    setAxes({double(c20) * perArea, double(c11) * perArea, double(c02) * perArea}, out);
    return out;
}

float SpreadView::at(size_t i) const { return i < size ? data[i] : std::numeric_limits<float>::quiet_NaN(); }

namespace {

// Blob d's number of outline points, when "Contours BinSize" gives one that fits the points left
// after `start`.
bool pointCount(const PublishedSpreads& spreads, size_t d, size_t start, size_t& count) {
    const size_t points = std::min(spreads.contoursX.size, spreads.contoursY.size);
    const double n = spreads.binSize.at(d);
    if (!(n >= 0 && start <= points && n <= double(points - start) && n == std::floor(n))) return false;
    count = static_cast<size_t>(n);
    return true;
}

}  // namespace

void outlineStarts(const PublishedSpreads& spreads, size_t blobs, std::vector<size_t>& starts) {
    starts.assign(blobs, kNoOutline);
    size_t start = 0, count = 0;
    for (size_t d = 0; d < blobs && pointCount(spreads, d, start, count); ++d) {
        starts[d] = start;
        start += count;
    }
}

ScreenBlob screenBlob(const PublishedSpreads& spreads, size_t d, size_t start, bool scaledValues, int frameWidth, int frameHeight) {
    size_t count = 0;
    if (start != kNoOutline && pointCount(spreads, d, start, count) && count > 0) {
        const std::optional<ScreenBlob> measured =
            outlineToScreen(spreads.contoursX.data + start, spreads.contoursY.data + start, count, frameWidth, frameHeight);
        if (measured) return *measured;
    }
    return toScreen({spreads.x.at(d), spreads.y.at(d), spreads.width.at(d), spreads.height.at(d), spreads.orientation.at(d),
                     spreads.area.at(d)},
                    scaledValues, frameWidth, frameHeight);
}

void screenBlobs(const PublishedSpreads& spreads, size_t blobs, bool scaledValues, int frameWidth, int frameHeight,
                 std::vector<ScreenBlob>& out) {
    out.resize(blobs);
    size_t start = 0, count = 0;
    bool outlines = true;  // until a count that does not fit
    for (size_t d = 0; d < blobs; ++d) {
        outlines = outlines && pointCount(spreads, d, start, count);
        out[d] = screenBlob(spreads, d, outlines ? start : kNoOutline, scaledValues, frameWidth, frameHeight);
        if (outlines) start += count;
    }
}

JumpMeasure::JumpMeasure(int frameWidth, int frameHeight, double fractionOfDiagonal)
    : limit_(fractionOfDiagonal * std::hypot(double(frameWidth), double(frameHeight))) {}

bool JumpMeasure::isJump(const cv::Point2d& from, const cv::Point2d& to) const {
    return std::hypot(to.x - from.x, to.y - from.y) > limit_;
}

}  // namespace velsark::hostkit
