// The on-screen geometry against drawn shapes and against OpenCV: ellipses and bars drawn by OpenCV
// at a known centre, size and angle go through the built plugin in both "Scaled Values" modes, and
// must come back as drawn; every outline of a frame of many shapes must give what cv::moments gives
// for the same outline, found by OpenCV's own contour finder in the same picture.
//
// The truth is the 4σ of the drawn shape: for an ellipse of semi-axes a, b the full axes 2a and 2b;
// for a bar of sides l, w, 4 / √12 ≈ 1.155 times each side. OpenCV's drawing angle runs from the x
// axis towards the rows going down, that is clockwise on screen, as the screen angle does.
//
// OpenCV draws ellipses at whole degrees only. The geometry rebuilt from the plugin's own measures
// (the fallback for a plugin without outlines) is held to the drawn shapes off the exact vertical
// and horizontal only: there the plugin's direction, and with it its axis lengths, come from the
// float rounding of nearly cancelling moments, which no rebuild can recover.
#include "built_plugin.h"
#include "hostkit.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

// What the plugin published for a picture, kept for the geometry to read.
struct Published {
    std::vector<float> x, y, width, height, orientation, area, xs, ys, bins;
    hostkit::PublishedSpreads view() const { return {x, y, width, height, orientation, area, xs, ys, bins}; }
    hostkit::PluginBlob blob(size_t d) const { return {x[d], y[d], width[d], height[d], orientation[d], area[d]}; }
};

Published publish(const cv::Mat& picture, bool scaled) {
    hostkit::Instance instance(testsupport::builtPlugin(), uint32_t(picture.cols), uint32_t(picture.rows));
    instance.setParameter("Scaled Values", scaled ? 1.0f : 0.0f);
    instance.setParameter("Max Countours", 1000.0f);
    std::vector<uint8_t> frame = hostkit::toHostFrame(picture);
    if (testsupport::processAnswer(instance, frame.data()) != 0) throw std::runtime_error("process frame failed");
    return {instance.spread("X"),          instance.spread("Y"),          instance.spread("Width"),
            instance.spread("Height"),     instance.spread("Orientation"), instance.spread("Area"),
            instance.spread("Contours X"), instance.spread("Contours Y"), instance.spread("Contours BinSize")};
}

std::vector<hostkit::ScreenBlob> onScreen(const Published& p, bool scaled, int width, int height) {
    std::vector<hostkit::ScreenBlob> out;
    hostkit::screenBlobs(p.view(), p.x.size(), scaled, width, height, out);
    return out;
}

// A region that is its own mirror image across a row or a column: its outline's mu11 is exactly 0.
bool mirrorSymmetric(const cv::Mat& picture) {
    cv::Mat gray;
    cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    const cv::Mat region = gray(cv::boundingRect(gray));
    cv::Mat across, along;
    cv::flip(region, across, 1);
    cv::flip(region, along, 0);
    return cv::countNonZero(region != across) == 0 || cv::countNonZero(region != along) == 0;
}

const Shape kShapes[] = {
    {true, 320, 240, 300, 120, 30},   {true, 300, 250, 150, 20, 30},   {true, 340, 220, 240, 80, 0},
    {true, 310, 230, 200, 60, 88},    {true, 330, 240, 260, 100, 117}, {true, 290, 260, 180, 40, 161},
    {false, 320, 240, 300, 40, 30},   {false, 320, 240, 150, 20, 45},  {false, 300, 230, 280, 36, 0},
    {false, 330, 250, 250, 24, 90.5}, {false, 340, 240, 200, 60, 71},  {false, 300, 260, 220, 30, 134.5},
    {true, 320, 240, 200, 60, 90},    {true, 320, 240, 400, 120, 90},  {true, 300, 250, 260, 40, 0},
    {true, 310, 240, 150, 20, 90},    {false, 320, 240, 240, 30, 90},  {false, 330, 230, 180, 22, 0},
};

std::string describe(const Shape& s, int width, int height, bool scaled) {
    return std::string(s.ellipse ? "ellipse " : "bar ") + std::to_string(int(s.length)) + " x " + std::to_string(int(s.side)) +
           " at " + std::to_string(s.degrees) + " degrees on " + std::to_string(width) + " x " + std::to_string(height) +
           (scaled ? ", scaled" : ", unscaled");
}

void expectAsDrawn(const hostkit::ScreenBlob& s, const Shape& shape, int w, int h) {
    ASSERT_TRUE(s.finite);
    EXPECT_TRUE(s.directed);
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
                const cv::Mat picture = draw(shape, w, h);
                const Published published = publish(picture, scaled);
                ASSERT_EQ(published.x.size(), 1u);
                const hostkit::ScreenBlob s = onScreen(published, scaled, w, h).at(0);
                EXPECT_TRUE(s.fromOutline);
                expectAsDrawn(s, shape, w, h);
                if (mirrorSymmetric(picture)) {
                    EXPECT_TRUE(s.angle == 0.0 || s.angle == kPi / 2) << "exactly upright, not " << s.angle;
                }
                // The plugin's own direction of an exactly vertical blob is rounding noise.
                if (shape.degrees != 90) {
                    SCOPED_TRACE("rebuilt from the measures");
                    expectAsDrawn(hostkit::toScreen(published.blob(0), scaled, w, h), shape, w, h);
                }
            }
        }
    }
}

// OpenCV's own view of one outline: its moments, and the axes and direction of their covariance
// from OpenCV's eigen solver.
struct CvBlob {
    double cx, cy, major, minor, angle, area;
};

CvBlob cvBlobOf(const std::vector<cv::Point>& contour) {
    const cv::Moments m = cv::moments(contour);
    const cv::Matx22d covariance(m.mu20 / m.m00, m.mu11 / m.m00, m.mu11 / m.m00, m.mu02 / m.m00);
    cv::Mat values, vectors;
    cv::eigen(covariance, values, vectors);  // largest first, eigenvectors as rows
    double angle = std::atan2(vectors.at<double>(0, 1), vectors.at<double>(0, 0));
    angle -= kPi * std::floor(angle / kPi);
    return {m.m10 / m.m00, m.m01 / m.m00, 4 * std::sqrt(values.at<double>(0)), 4 * std::sqrt(std::max(values.at<double>(1), 0.0)), angle,
            m.m00};
}

std::vector<std::vector<cv::Point>> cvOutlines(const cv::Mat& picture) {
    cv::Mat gray;
    cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(gray > 127, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    return contours;
}

// A frame of 30 shapes apart from each other: ellipses and bars from a few pixels up, at whole
// degrees and exactly upright, some round or square, on whole and on sub-pixel centres.
cv::Mat manyShapes(int w, int h, std::mt19937& random) {
    cv::Mat picture(h, w, CV_8UC3, cv::Scalar::all(0));
    const int columns = 6, rows = 5;
    const double cellW = double(w) / columns, cellH = double(h) / rows, room = std::min(cellW, cellH) - 10;
    std::uniform_real_distribution<double> unit(0, 1);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int k = r * columns + c;
            const double length = 6 + unit(random) * (room - 6), side = 3 + unit(random) * (length - 3);
            const double degrees = k % 3 == 0 ? 90.0 * (k % 2) : std::round(unit(random) * 180);
            const bool whole = k % 2 == 0;
            const double cx = (c + 0.5) * cellW + unit(random), cy = (r + 0.5) * cellH + unit(random);
            const Shape shape{k % 4 != 1, whole ? std::round(cx) : cx, whole ? std::round(cy) : cy, length, k % 7 == 3 ? length : side,
                              degrees};
            picture |= draw(shape, w, h);
        }
    return picture;
}

TEST(ScreenGeometry, EveryOutlineGivesWhatCvMomentsGivesForTheSameOutline) {
    std::mt19937 random(20);
    const int sizes[][2] = {{640, 480}, {1280, 720}, {641, 479}};
    int compared = 0, directed = 0;
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        for (int trial = 0; trial < 3; ++trial) {
            const cv::Mat picture = manyShapes(w, h, random);
            const std::vector<std::vector<cv::Point>> contours = cvOutlines(picture);
            for (const bool scaled : {false, true}) {
                SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + (scaled ? ", scaled" : ", unscaled"));
                const std::vector<hostkit::ScreenBlob> screen = onScreen(publish(picture, scaled), scaled, w, h);
                ASSERT_EQ(screen.size(), contours.size());
                for (const auto& contour : contours) {
                    const CvBlob e = cvBlobOf(contour);
                    const auto same = std::find_if(screen.begin(), screen.end(), [&](const hostkit::ScreenBlob& s) {
                        return std::hypot(s.x * w - e.cx, s.y * h - e.cy) < 1e-6;
                    });
                    ASSERT_NE(same, screen.end()) << "no blob at " << e.cx << ", " << e.cy;
                    const hostkit::ScreenBlob& s = *same;
                    SCOPED_TRACE("outline at " + std::to_string(e.cx) + ", " + std::to_string(e.cy));
                    EXPECT_TRUE(s.fromOutline);
                    // Far inside the goals (0.01 degrees, 0.5 px): the same moments, without float roundings.
                    EXPECT_NEAR(s.major, e.major, 1e-6);
                    EXPECT_NEAR(s.minor, e.minor, 1e-6);
                    EXPECT_NEAR(s.area * w * h, e.area, 1e-6);
                    ++compared;
                    const double apart = e.major / e.minor - 1;
                    if (std::abs(apart - 0.02) < 1e-6) continue;  // too close to the no-direction ratio to call
                    EXPECT_EQ(s.directed, apart >= 0.02) << "axes " << apart * 100 << " % apart";
                    if (!s.directed) continue;
                    EXPECT_LT(axisDegrees(s.angle, e.angle * 180 / kPi), 1e-6);
                    ++directed;
                }
            }
        }
    }
    EXPECT_GT(directed, compared / 2);
}

// The upright ellipses of a user's report, drawn as they drew them (whole pixels, whole semi-axes):
// the plugin's own measures put the first 14.9 degrees off in scaled mode (7.4 unscaled) with a
// minor axis 15 px too long, the second 66.8 degrees off, since their outlines' mu11 is all but 0.
// On screen they read as cv::moments reads them, 90 degrees; made exactly symmetric (mu11 exactly
// 0), exactly 90 degrees.
TEST(ScreenGeometry, TheReportedUprightEllipsesReadUpright) {
    for (const cv::Size semiAxes : {cv::Size(100, 30), cv::Size(200, 60)})
        for (const bool symmetric : {false, true}) {
            cv::Mat picture(480, 640, CV_8UC3, cv::Scalar::all(0));
            cv::ellipse(picture, cv::Point(320, 240), semiAxes, 90, 0, 360, cv::Scalar::all(255), cv::FILLED);
            if (symmetric) {
                cv::Mat half = picture(cv::Rect(1, 0, 639, 480)), mirrored;  // columns 1 to 639: 320 in the middle
                cv::flip(half, mirrored, 1);
                half |= mirrored;
            }
            ASSERT_EQ(mirrorSymmetric(picture), symmetric);
            const std::vector<std::vector<cv::Point>> contours = cvOutlines(picture);
            ASSERT_EQ(contours.size(), 1u);
            const CvBlob e = cvBlobOf(contours[0]);
            for (const bool scaled : {false, true}) {
                SCOPED_TRACE("semi-axes " + std::to_string(semiAxes.width) + ", " + std::to_string(semiAxes.height) +
                             (symmetric ? ", made symmetric" : "") + (scaled ? ", scaled" : ", unscaled"));
                const std::vector<hostkit::ScreenBlob> screen = onScreen(publish(picture, scaled), scaled, 640, 480);
                ASSERT_EQ(screen.size(), 1u);
                EXPECT_LT(axisDegrees(screen[0].angle, e.angle * 180 / kPi), 0.01);
                EXPECT_LT(axisDegrees(screen[0].angle, 90), 0.01);
                if (symmetric) {
                    EXPECT_EQ(screen[0].angle, kPi / 2);
                }
                EXPECT_NEAR(screen[0].major, e.major, 0.5);
                EXPECT_NEAR(screen[0].minor, e.minor, 0.5);
                EXPECT_NEAR(screen[0].minor, 2 * semiAxes.height, 1.0);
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
