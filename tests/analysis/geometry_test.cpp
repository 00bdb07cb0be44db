// Blob measures against geometry: filled ellipses and bars drawn by OpenCV at known centre, axes and
// angle must come back with the centre, axis lengths, direction and area that the shapes have.
//
// Expectations are derived from the shapes, not from the measure's steps: the variance of a uniform
// ellipse along a semi-axis a is a^2 / 4 (so 4 sigma is the full axis), of a bar of length l it is
// l^2 / 12. OpenCV fills every pixel whose centre lies inside or on the shape, and the contour runs
// through the outermost pixel centres, so it follows the drawn outline to within a pixel. The stored
// rows run bottom-up, which flips the drawn angle's sign. On scaled coordinates the axes and the
// direction are those of diag(1/W, 1/H) S diag(1/W, 1/H), S the pixel covariance.
//
// Shapes are kept off the exact vertical: there the major axis direction comes from the float
// rounding of nearly cancelling moments, by design of the measure (an exactly symmetric upright
// rectangle is a worked case of the pipeline test).
#include "blob_host.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>

using namespace velsark;  // hostkit::

namespace {

using namespace blobtest;

constexpr int kW = 640, kH = 480;
const double kPi = std::acos(-1.0);

struct Shape {
    bool ellipse;
    cv::Point2d centre;  // top-down pixel coordinates
    double major, minor;  // ellipse: semi-axes; bar: length and width
    double degrees;       // as OpenCV draws it: from x towards the rows going down
};

cv::Mat draw(const Shape& s) {
    cv::Mat p = blank(kW, kH);
    constexpr int shift = 8;  // sub-pixel vertices
    const auto fixed = [](double v) { return int(std::lround(v * (1 << shift))); };
    if (s.ellipse) {
        cv::ellipse(p, cv::Point(fixed(s.centre.x), fixed(s.centre.y)),
                    cv::Size(fixed(s.major), fixed(s.minor)), s.degrees, 0, 360, kWhite, cv::FILLED, cv::LINE_8, shift);
    } else {
        cv::Point2f corners[4];
        cv::RotatedRect(cv::Point2f(s.centre), cv::Size2f(float(s.major), float(s.minor)), float(s.degrees)).points(corners);
        std::vector<cv::Point> poly;
        for (const cv::Point2f& c : corners) poly.emplace_back(fixed(c.x), fixed(c.y));
        cv::fillConvexPoly(p, poly, kWhite, cv::LINE_8, shift);
    }
    return p;
}

// The shape as drawn.
struct Expected {
    double cx, cy;               // stored pixel coordinates
    double sigmaMajor, sigmaMinor;  // standard deviations along and across the major axis, pixels
    double angle;                // major axis direction in stored coordinates, radians
    double area;                 // pixels
    double perimeter;
};

Expected expect(const Shape& s) {
    Expected e;
    e.cx = s.centre.x;
    e.cy = kH - 1 - s.centre.y;
    e.angle = -s.degrees * kPi / 180;
    if (s.ellipse) {
        const double a = s.major, b = s.minor;
        e.sigmaMajor = a / 2;
        e.sigmaMinor = b / 2;
        e.area = kPi * a * b;
        e.perimeter = kPi * (3 * (a + b) - std::sqrt((3 * a + b) * (a + 3 * b)));
    } else {
        const double l = s.major, w = s.minor;
        e.sigmaMajor = l / std::sqrt(12.0);
        e.sigmaMinor = w / std::sqrt(12.0);
        e.area = l * w;
        e.perimeter = 2 * (l + w);
    }
    return e;
}

// Distance of two axis directions in turns, which are equal modulo half a turn.
double axisDistance(double turnsA, double turnsB) {
    double d = turnsA - turnsB;
    d -= 0.5 * std::round(d / 0.5);
    return std::abs(d);
}

const Shape kShapes[] = {
    {true, {320, 240}, 150, 60, 0},    {true, {320, 240}, 150, 60, 88},   {true, {300, 250}, 150, 60, 30},
    {true, {350, 220}, 120, 40, 117},  {true, {250, 200}, 90, 30, 45},    {true, {400, 300}, 100, 55, 160},
    {false, {320, 240}, 300, 40, 0},   {false, {320, 240}, 260, 40, 90.5},  {false, {300, 230}, 300, 36, 20},
    {false, {330, 250}, 250, 24, 135}, {false, {340, 240}, 200, 60, 71},  {false, {300, 260}, 160, 16, 172},
};

std::string describe(const Shape& s) {
    return std::string(s.ellipse ? "ellipse" : "bar") + " " + std::to_string(s.major) + " x " + std::to_string(s.minor) +
           " at " + std::to_string(s.degrees) + " degrees";
}

TEST(Geometry, PixelUnitsGiveTheShapesMeasures) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(describe(shape));
        hostkit::Instance instance(plugin(), kW, kH);
        instance.setParameter("Scaled Values", 0.0f);
        const Spreads s = process(instance, draw(shape)).spreads;
        ASSERT_EQ(s[BinSize].size(), 1u);
        const Expected e = expect(shape);
        // Everything in frame heights; centres from the frame's centre.
        EXPECT_NEAR(s[X][0], (e.cx - kW / 2.0) / kH, 0.3 / kH);
        EXPECT_NEAR(s[Y][0], e.cy / kH - 0.5, 0.3 / kH);
        EXPECT_NEAR(s[Height][0], 4 * e.sigmaMajor / kH, 1.0 / kH);
        EXPECT_NEAR(s[Width][0], 4 * e.sigmaMinor / kH, 1.0 / kH);
        EXPECT_NEAR(s[Area][0], e.area / (kW * kH), 0.6 * e.perimeter / (kW * kH));
        EXPECT_LT(axisDistance(s[Orientation][0] + 0.25, e.angle / (2 * kPi)), 0.003);
    }
}

TEST(Geometry, ScaledUnitsGiveTheScaledCovariancesAxes) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(describe(shape));
        hostkit::Instance instance(plugin(), kW, kH);
        instance.setParameter("Scaled Values", 1.0f);
        const Spreads s = process(instance, draw(shape)).spreads;
        ASSERT_EQ(s[BinSize].size(), 1u);
        const Expected e = expect(shape);
        // Pixel covariance of the shape, then scaled to the unit frame.
        const cv::Matx22d R(std::cos(e.angle), -std::sin(e.angle), std::sin(e.angle), std::cos(e.angle));
        const cv::Matx22d S = R * cv::Matx22d(e.sigmaMajor * e.sigmaMajor, 0, 0, e.sigmaMinor * e.sigmaMinor) * R.t();
        const cv::Matx22d D(1.0 / kW, 0, 0, 1.0 / kH);
        const cv::Mat scaled(D * S * D);
        cv::Mat values, vectors;
        ASSERT_TRUE(cv::eigen(scaled, values, vectors));
        const double major = 4 * std::sqrt(values.at<double>(0)), minor = 4 * std::sqrt(values.at<double>(1));
        const double direction = std::atan2(vectors.at<double>(0, 1), vectors.at<double>(0, 0));

        EXPECT_NEAR(s[X][0], e.cx / kW - 0.5, 0.3 / kW);
        EXPECT_NEAR(s[Y][0], e.cy / kH - 0.5, 0.3 / kH);
        EXPECT_NEAR(s[Height][0], major, 1.0 / kH);
        EXPECT_NEAR(s[Width][0], minor, 1.0 / kH);
        EXPECT_NEAR(s[Area][0], e.area / (kW * kH), 0.6 * e.perimeter / (kW * kH));
        EXPECT_LT(axisDistance(s[Orientation][0] + 0.25, direction / (2 * kPi)), 0.003);
    }
}

}  // namespace
