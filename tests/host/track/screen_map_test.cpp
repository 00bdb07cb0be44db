// The calibration from camera to screen against OpenCV's own perspective transform, and against the
// geometry: corners go to the screen's corners, the diagonals' crossing to its centre, edges to
// edges; and the corners it refuses.
#include "track/track.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace velsark::host;

// The far border belongs to the frame: a corner at (640,480) is accepted, while one at x = 641 is
// refused.
const cv::Size kFrame(640, 480);

// Keeps the order given, which the tests take as top-left, top-right, bottom-right, bottom-left.
// The list must hold no more than four points, since std::copy does not check the room in
// c.points.
ScreenCorners corners(std::initializer_list<cv::Point2d> points) {
    ScreenCorners c;
    std::copy(points.begin(), points.end(), c.points.begin());
    return c;
}

// The mirrored entry swaps the first one's corners in pairs, so its outline runs the other way
// round. A convexity check that demanded one turning direction would refuse it.
const struct {
    const char* what;
    ScreenCorners c;
} kGood[] = {
    {"a camera looking down at a slant", corners({{100, 50}, {540, 80}, {600, 430}, {40, 400}})},
    {"mirrored, from behind the surface", corners({{540, 80}, {100, 50}, {40, 400}, {600, 430}})},
    {"the whole frame", corners({{0, 0}, {640, 0}, {640, 480}, {0, 480}})},
    {"a small square, turned", corners({{300, 200}, {340, 210}, {330, 250}, {290, 240}})},
};

cv::Point2d intersection(const cv::Point2d& a, const cv::Point2d& b, const cv::Point2d& c, const cv::Point2d& d) {
    // Lines a-b and c-d: a + s (b - a) = c + t (d - c).
    const cv::Point2d r = b - a, q = d - c;
    // Taking the cross product of both sides with q removes t and leaves s = ((c - a) x q) / (r x
    // q). For the whole frame's diagonals r = (640,480) and q = (-640,480), so s = 307200 / 614400
    // = 0.5 and the crossing is (320,240). Parallel lines would divide by zero, but the diagonals
    // of a convex quadrilateral are never parallel.
    const double s = ((c - a).x * q.y - (c - a).y * q.x) / (r.x * q.y - r.y * q.x);
    return a + r * s;
}

TEST(ScreenMap, TakesTheCornersToTheScreensAndAgreesWithOpenCV) {
    const cv::Point2f unit[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (const auto& g : kGood) {
        SCOPED_TRACE(g.what);
        const ScreenMap map(g.c, kFrame);
        for (int k = 0; k < 4; ++k) {
            const cv::Point2d s = map.toScreen(g.c.points[k]);
            EXPECT_NEAR(s.x, unit[k].x, 1e-12) << "corner " << k;
            EXPECT_NEAR(s.y, unit[k].y, 1e-12) << "corner " << k;
        }
        // The diagonals cross at the screen's centre, and an edge's points stay on that edge.
        const cv::Point2d centre = map.toScreen(intersection(g.c.points[0], g.c.points[2], g.c.points[1], g.c.points[3]));
        // Perspective keeps straight lines and their crossings but not midpoints, so the point
        // sent here is generally not the average of the corners.
        EXPECT_NEAR(centre.x, 0.5, 1e-12);
        EXPECT_NEAR(centre.y, 0.5, 1e-12);
        for (const double t : {0.2, 0.5, 0.9}) {
            // Only the coordinate across the edge is checked: under perspective, a point halfway
            // along an edge need not land at one half.
            EXPECT_NEAR(map.toScreen(g.c.points[0] + (g.c.points[1] - g.c.points[0]) * t).y, 0.0, 1e-12) << "top edge";
            EXPECT_NEAR(map.toScreen(g.c.points[1] + (g.c.points[2] - g.c.points[1]) * t).x, 1.0, 1e-12) << "right edge";
        }

        // OpenCV's transform from the same corners, on points all over the frame.
        cv::Point2f source[4];
        for (int k = 0; k < 4; ++k) source[k] = cv::Point2f(float(g.c.points[k].x), float(g.c.points[k].y));
        const cv::Mat h = cv::getPerspectiveTransform(source, unit);
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> x(0, kFrame.width), y(0, kFrame.height), unitSpeed(-200, 200);
        for (int n = 0; n < 200; ++n) {
            const cv::Point2d p(x(rng), y(rng)), v(unitSpeed(rng), unitSpeed(rng));
            // Outside the quadrilateral the perspective divisor can come close to zero, where
            // small rounding differences grow without bound, so only points on the screen are
            // compared.
            if (!map.onScreen(p)) continue;
            // With at most 200 pixels a second on each axis, the second point lies no more than
            // 0.0002 pixels away on either. Multiplying the change by 1e6 below turns it back into
            // a rate per second.
            std::vector<cv::Point2d> in = {p, p + v * 1e-6}, out;
            cv::perspectiveTransform(in, out, h);
            const cv::Point2d s = map.toScreen(p);
            EXPECT_NEAR(s.x, out[0].x, 1e-5);
            EXPECT_NEAR(s.y, out[0].y, 1e-5);
            // The velocity through the map: the change of OpenCV's transform over a short step.
            const cv::Point2d sv = map.velocityToScreen(p, v), expected = (out[1] - out[0]) * 1e6;
            // The factor of 1e6 magnifies rounding too, so the tolerance is about 1e-3 for slow
            // velocities and grows with the length of fast ones.
            EXPECT_NEAR(sv.x, expected.x, 1e-3 * (1 + cv::norm(expected)));
            EXPECT_NEAR(sv.y, expected.y, 1e-3 * (1 + cv::norm(expected)));
        }
    }
}

TEST(ScreenMap, WithoutCornersTheFrameIsTheScreen) {
    const ScreenMap plain(kFrame), whole(corners({{0, 0}, {640, 0}, {640, 480}, {0, 480}}), kFrame);
    for (const cv::Point2d p : {cv::Point2d(0, 0), cv::Point2d(320, 120), cv::Point2d(639, 479), cv::Point2d(640, 480)}) {
        // The map without corners must match the plain quotient exactly, while the one built from
        // four corners is given room for rounding.
        EXPECT_EQ(plain.toScreen(p), cv::Point2d(p.x / 640, p.y / 480));
        EXPECT_NEAR(whole.toScreen(p).x, p.x / 640, 1e-12);
        EXPECT_NEAR(whole.toScreen(p).y, p.y / 480, 1e-12);
        EXPECT_TRUE(plain.onScreen(p));
    }
    // The velocity scales like a position, 64 / 640 = 0.1 and -48 / 480 = -0.1, and the point it
    // is taken at makes no difference here.
    EXPECT_EQ(plain.velocityToScreen({10, 10}, {64, -48}), cv::Point2d(0.1, -0.1));
}

TEST(ScreenMap, TellsPointsInsideTheQuadrilateralFromThoseOutside) {
    for (const auto& g : kGood) {
        SCOPED_TRACE(g.what);
        const ScreenMap map(g.c, kFrame);
        const auto& p = g.c.points;
        const cv::Point2d centre = (p[0] + p[1] + p[2] + p[3]) * 0.25;
        EXPECT_TRUE(map.onScreen(centre));
        for (int k = 0; k < 4; ++k) {
            EXPECT_TRUE(map.onScreen(p[k])) << "a corner";
            const cv::Point2d mid = (p[k] + p[(k + 1) % 4]) * 0.5;
            EXPECT_TRUE(map.onScreen(mid)) << "an edge's middle";
            // The step is a twentieth of the way from the centre to the edge's middle: for the
            // whole frame's top edge, (320,0) moves out to (320,-12) and in to (320,12). With the
            // checks on corners and middles, this fixes the border itself as part of the screen.
            EXPECT_FALSE(map.onScreen(mid + (mid - centre) * 0.05)) << "just beyond edge " << k;
            EXPECT_TRUE(map.onScreen(mid + (centre - mid) * 0.05)) << "just inside edge " << k;
            // What the map sends lies on the screen, 0 to 1.
            const cv::Point2d s = map.toScreen(mid + (centre - mid) * 0.05);
            EXPECT_TRUE(s.x >= 0 && s.x <= 1 && s.y >= 0 && s.y <= 1);
        }
    }
}

TEST(ScreenMap, RefusesCornersThatCannotBeAScreen) {
    // Each entry breaks one rule. NaN needs a case of its own because ordered comparisons with it
    // are false, so a range check written as "below 0 or above the width" would let it through.
    const struct {
        ScreenCorners c;
        const char* reason;
    } cases[] = {
        {corners({{100, 50}, {540, 80}, {300, 200}, {40, 400}}), "not convex: it is dented at the bottom-right corner"},
        {corners({{100, 50}, {540, 80}, {40, 400}, {600, 430}}), "cross"},
        {corners({{100, 50}, {540, 50}, {100, 50}, {40, 400}}), "one line"},  // a corner twice
        {corners({{100, 100}, {300, 100}, {500, 100}, {300, 400}}), "one line"},
        {corners({{100, 50}, {540, 80}, {641, 430}, {40, 400}}), "the bottom-right corner (641,430) lies outside the 640 x 480 frame"},
        {corners({{100, -1}, {540, 80}, {600, 430}, {40, 400}}), "the top-left corner (100,-1) lies outside"},
        {corners({{100, 50}, {540, 80}, {600, 430}, {40, std::nan("")}}), "not a number"},
    };
    for (const auto& c : cases) {
        const std::string problem = screenCornersProblem(c.c, kFrame);
        // The reason may stand anywhere in the text. The constructor must then throw for the same
        // corners, which ties the two ways of refusing together.
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        EXPECT_THROW(ScreenMap(c.c, kFrame), std::invalid_argument);
    }
    for (const auto& g : kGood) EXPECT_EQ(screenCornersProblem(g.c, kFrame), "") << g.what;
}

}  // namespace
