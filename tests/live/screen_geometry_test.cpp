// The on-screen geometry rebuilt from the plugin's measures against drawn shapes: ellipses and bars
// drawn by OpenCV at a known centre, size and angle go through the built plugin in both "Scaled
// Values" modes, and must come back as drawn.
//
// The truth is the 4σ of the drawn shape: for an ellipse of semi-axes a, b the full axes 2a and 2b;
// for a bar of sides l, w, 4 / √12 ≈ 1.155 times each side. OpenCV's drawing angle runs from the x
// axis towards the rows going down, that is clockwise on screen, as the screen angle does.
//
// OpenCV draws ellipses at whole degrees only. Shapes stay off the exact vertical: there the plugin's own direction, and with it its axis
// lengths, come from the float rounding of nearly cancelling moments, so no rebuild can recover them.
#include "built_plugin.h"
#include "hostkit.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <string>

using namespace velsark;  // hostkit::

namespace {

const double kPi = std::acos(-1.0);

struct Shape {
    bool ellipse;
    double cx, cy;        // top-down pixels
    double length, side;  // ellipse: full axes; bar: its sides
    double degrees;       // as OpenCV draws it
};

cv::Mat draw(const Shape& s, int width, int height) {
    cv::Mat picture(height, width, CV_8UC3, cv::Scalar::all(0));
    constexpr int shift = 8;
    const auto fixed = [](double v) { return int(std::lround(v * (1 << shift))); };
    if (s.ellipse) {
        cv::ellipse(picture, cv::Point(fixed(s.cx), fixed(s.cy)), cv::Size(fixed(s.length / 2), fixed(s.side / 2)), s.degrees, 0,
                    360, cv::Scalar::all(255), cv::FILLED, cv::LINE_8, shift);
    } else {
        cv::Point2f corners[4];
        cv::RotatedRect(cv::Point2f(float(s.cx), float(s.cy)), cv::Size2f(float(s.length), float(s.side)), float(s.degrees))
            .points(corners);
        std::vector<cv::Point> polygon;
        for (const cv::Point2f& c : corners) polygon.emplace_back(fixed(c.x), fixed(c.y));
        cv::fillConvexPoly(picture, polygon, cv::Scalar::all(255), cv::LINE_8, shift);
    }
    return picture;
}

double fourSigma(const Shape& s, double extent) { return s.ellipse ? extent : extent * 4 / std::sqrt(12.0); }

// Distance in degrees between two axis directions, which are equal modulo half a turn.
double axisDegrees(double radians, double degrees) {
    double d = radians * 180 / kPi - degrees;
    d -= 180 * std::round(d / 180);
    return std::abs(d);
}

hostkit::PluginBlob measure(const cv::Mat& picture, bool scaled) {
    hostkit::Instance instance(testsupport::builtPlugin(), uint32_t(picture.cols), uint32_t(picture.rows));
    instance.setParameter("Scaled Values", scaled ? 1.0f : 0.0f);
    std::vector<uint8_t> frame = hostkit::toHostFrame(picture);
    if (testsupport::processAnswer(instance, frame.data()) != 0) throw std::runtime_error("process frame failed");
    const std::vector<float> x = instance.spread("X");
    if (x.size() != 1) throw std::runtime_error("expected one blob, got " + std::to_string(x.size()));
    return {x[0], instance.spread("Y")[0], instance.spread("Width")[0], instance.spread("Height")[0], instance.spread("Orientation")[0],
            instance.spread("Area")[0]};
}

const Shape kShapes[] = {
    {true, 320, 240, 300, 120, 30},  {true, 300, 250, 150, 20, 30},   {true, 340, 220, 240, 80, 0},
    {true, 310, 230, 200, 60, 88},   {true, 330, 240, 260, 100, 117}, {true, 290, 260, 180, 40, 161},
    {false, 320, 240, 300, 40, 30},  {false, 320, 240, 150, 20, 45},  {false, 300, 230, 280, 36, 0},
    {false, 330, 250, 250, 24, 90.5},  {false, 340, 240, 200, 60, 71},  {false, 300, 260, 220, 30, 134.5},
};

std::string describe(const Shape& s, int width, int height, bool scaled) {
    return std::string(s.ellipse ? "ellipse " : "bar ") + std::to_string(int(s.length)) + " x " + std::to_string(int(s.side)) +
           " at " + std::to_string(s.degrees) + " degrees on " + std::to_string(width) + " x " + std::to_string(height) +
           (scaled ? ", scaled" : ", unscaled");
}

TEST(ScreenGeometry, DrawnShapesComeBackAsDrawnInBothModesAndSizes) {
    const int sizes[][2] = {{640, 480}, {1280, 720}};
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        for (const bool scaled : {false, true}) {
            for (Shape shape : kShapes) {
                // The same shapes, placed relative to the frame's centre.
                shape.cx += (w - 640) / 2.0;
                shape.cy += (h - 480) / 2.0;
                SCOPED_TRACE(describe(shape, w, h, scaled));
                const hostkit::ScreenBlob s = hostkit::toScreen(measure(draw(shape, w, h), scaled), scaled, w, h);
                ASSERT_TRUE(s.finite);
                EXPECT_NEAR(s.x * w, shape.cx, 0.3);
                EXPECT_NEAR(s.y * h, shape.cy, 0.3);
                EXPECT_NEAR(s.major, fourSigma(shape, shape.length), 1.0);
                EXPECT_NEAR(s.minor, fourSigma(shape, shape.side), 1.0);
                EXPECT_LT(axisDegrees(s.angle, shape.degrees), 0.5);
                EXPECT_GE(s.angle, 0.0);
                EXPECT_LT(s.angle, kPi);
                const double drawnArea = shape.ellipse ? kPi * shape.length * shape.side / 4 : shape.length * shape.side;
                EXPECT_NEAR(s.area * w * h, drawnArea, 0.02 * drawnArea);
            }
        }
    }
}

// The plugin's Orientation carries whole half turns of continuity, which name the same axis.
TEST(ScreenGeometry, HalfTurnsOfOrientationNameTheSameAxis) {
    const hostkit::PluginBlob base{0.1f, -0.05f, 0.05f, 0.3f, 0.07f, 0.01f};
    for (const bool scaled : {false, true}) {
        const hostkit::ScreenBlob reference = hostkit::toScreen(base, scaled, 640, 480);
        for (const float turns : {-2.0f, -0.5f, 0.5f, 1.0f, 3.5f}) {
            hostkit::PluginBlob turned = base;
            turned.orientation += turns;
            const hostkit::ScreenBlob s = hostkit::toScreen(turned, scaled, 640, 480);
            EXPECT_LT(axisDegrees(s.angle, reference.angle * 180 / kPi), 1e-3) << turns;
            EXPECT_NEAR(s.major, reference.major, 1e-4);
            EXPECT_NEAR(s.minor, reference.minor, 1e-4);
        }
    }
}

// A blob whose Width or Height is not a number (a variance that rounding made negative) still has
// its centre and area; its axes and angle are NaN and `finite` says so.
TEST(ScreenGeometry, ABlobWithoutAxesKeepsItsCentreAndArea) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const hostkit::PluginBlob cases[] = {
        {0.2f, 0.1f, nan, 0.3f, 0.0f, 0.02f},
        {0.2f, 0.1f, 0.05f, nan, 0.0f, 0.02f},
        {0.2f, 0.1f, 0.05f, inf, 0.0f, 0.02f},
        {0.2f, 0.1f, 0.05f, 0.3f, nan, 0.02f},
    };
    for (const hostkit::PluginBlob& blob : cases) {
        const hostkit::ScreenBlob unscaled = hostkit::toScreen(blob, false, 640, 480);
        EXPECT_FALSE(unscaled.finite);
        EXPECT_TRUE(std::isnan(unscaled.angle) && std::isnan(unscaled.major) && std::isnan(unscaled.minor));
        EXPECT_NEAR(unscaled.x * 640, 320 + 0.2 * 480, 1e-3);  // frame heights from the centre
        EXPECT_NEAR(unscaled.y * 480, 479 - 0.6 * 480, 1e-3);  // stored row (0.1 + 0.5) × H, counted from the top
        EXPECT_FLOAT_EQ(float(unscaled.area), 0.02f);
        const hostkit::ScreenBlob scaled = hostkit::toScreen(blob, true, 640, 480);
        EXPECT_FALSE(scaled.finite);
        EXPECT_NEAR(scaled.x * 640, 0.7 * 640, 1e-3);
    }
}

}  // namespace
