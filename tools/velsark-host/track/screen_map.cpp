// The homography solves the eight linear equations that four point pairs give (h33 = 1), in
// double; the convexity test looks at the turn at each corner, the cross product of the edges that
// meet there: a convex quadrilateral turns the same way at all four, a concave one differs at one
// corner and one that crosses itself at two.
#include "screen_map.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace velsark::host {
namespace {

constexpr const char* kCornerNames[4] = {"top-left", "top-right", "bottom-right", "bottom-left"};

// With y down, a positive result means b points clockwise of a as seen; 0 means the two are
// parallel or one has no length.
double cross(const cv::Point2d& a, const cv::Point2d& b) { return a.x * b.y - a.y * b.x; }

// The turn at corner k: positive when the corners run clockwise as seen (y down).
double turnAt(const ScreenCorners& c, int k) {
    // Adding 3 steps back one corner without a negative index: for k = 0 it gives corner 3.
    const cv::Point2d& before = c.points[(k + 3) % 4];
    const cv::Point2d& at = c.points[k];
    const cv::Point2d& after = c.points[(k + 1) % 4];
    return cross(at - before, after - at);
}

// The stream's default of six significant digits applies, so 1234.5678 reads 1234.57; this is for
// messages only.
std::string pointText(const cv::Point2d& p) {
    std::ostringstream text;
    text << p.x << "," << p.y;
    return text.str();
}

// Each corner gives two equations, one for u and one for v, so four corners fix the eight
// unknowns. The corners must have passed the shape check first, since three on one line leave the
// system without a usable solution.
cv::Matx33d homographyOf(const ScreenCorners& corners) {
    // Same order as ScreenCorners::points; the pairing is by index alone.
    static const cv::Point2d kScreen[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    cv::Matx<double, 8, 8> a = cv::Matx<double, 8, 8>::zeros();
    cv::Matx<double, 8, 1> b;
    for (int k = 0; k < 4; ++k) {
        const double x = corners.points[k].x, y = corners.points[k].y, u = kScreen[k].x, v = kScreen[k].y;
        // From u (h31 x + h32 y + 1) = h11 x + h12 y + h13, with the u terms moved across. A
        // bottom-right corner at (200, 100) has u = 1 and gives the row 200, 100, 1, 0, 0, 0,
        // -200, -100 with 1 on the right.
        const double rowU[8] = {x, y, 1, 0, 0, 0, -u * x, -u * y};
        const double rowV[8] = {0, 0, 0, x, y, 1, -v * x, -v * y};
        for (int j = 0; j < 8; ++j) {
            a(2 * k, j) = rowU[j];
            a(2 * k + 1, j) = rowV[j];
        }
        b(2 * k) = u;
        b(2 * k + 1) = v;
    }
    cv::Matx<double, 8, 1> h;
    if (!cv::solve(a, b, h, cv::DECOMP_LU)) throw std::invalid_argument("the corners give no homography");
    return {h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), 1.0};
}

ScreenCorners frameCorners(cv::Size frame) {
    const double w = frame.width, h = frame.height;
    return {{cv::Point2d(0, 0), cv::Point2d(w, 0), cv::Point2d(w, h), cv::Point2d(0, h)}};
}

}  // namespace

std::string screenCornersProblem(const ScreenCorners& corners, cv::Size frame) {
    for (int k = 0; k < 4; ++k) {
        const cv::Point2d& p = corners.points[k];
        // Tested before the range, because every comparison with NaN is false and would let it
        // through.
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::string("the ") + kCornerNames[k] + " corner is not a number";
        if (p.x < 0 || p.y < 0 || p.x > frame.width || p.y > frame.height) {
            return std::string("the ") + kCornerNames[k] + " corner (" + pointText(p) + ") lies outside the " +
                   std::to_string(frame.width) + " x " + std::to_string(frame.height) + " frame";
        }
    }
    return cornersShapeProblem(corners);
}

std::string cornersShapeProblem(const ScreenCorners& corners) {
    for (int k = 0; k < 4; ++k) {
        const cv::Point2d& p = corners.points[k];
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::string("the ") + kCornerNames[k] + " corner is not a number";
    }
    // A zero turn returns at once, so after the loop the two counts add up to 4: 4 and 0 is convex
    // either way round, 3 and 1 dented, 2 and 2 crossed.
    int clockwise = 0, counter = 0;
    for (int k = 0; k < 4; ++k) {
        const double turn = turnAt(corners, k);
        // Two neighbouring corners at the same point end here too, since the edge between them is
        // zero.
        if (turn == 0.0) return std::string("the corners before and after the ") + kCornerNames[k] + " corner lie on one line with it";
        (turn > 0 ? clockwise : counter) += 1;
    }
    if (clockwise == 2) {
        return "the corners cross over: the quadrilateral top-left, top-right, bottom-right, bottom-left crosses itself";
    }
    if (clockwise == 1 || counter == 1) {
        // The dent is the one corner that turns against the other three: the clockwise one if only
        // one is clockwise, otherwise the counter-clockwise one.
        const bool odd = clockwise == 1;
        for (int k = 0; k < 4; ++k)
            if ((turnAt(corners, k) > 0) == odd)
                return std::string("the quadrilateral is not convex: it is dented at the ") + kCornerNames[k] + " corner";
    }
    return {};
}

// The frame's own corners run clockwise, hence orientation +1. Both sides of the frame must be
// above 0, as they are divided by here and in toScreen.
ScreenMap::ScreenMap(cv::Size frame)
    : corners_(frameCorners(frame)),
      homography_(1.0 / frame.width, 0, 0, 0, 1.0 / frame.height, 0, 0, 0, 1),
      orientation_(1.0),
      frame_(frame),
      frameOnly_(true) {}

ScreenMap::ScreenMap(const ScreenCorners& corners, cv::Size frame) : corners_(corners), orientation_(1.0), frame_(frame) {
    // The check comes before homographyOf and the orientation, which both rely on a convex shape.
    const std::string problem = screenCornersProblem(corners, frame);
    if (!problem.empty()) throw std::invalid_argument(problem);
    homography_ = homographyOf(corners);
    // In a convex quadrilateral all four turns have the same sign, so corner 0 speaks for all.
    orientation_ = turnAt(corners, 0) > 0 ? 1.0 : -1.0;
}

cv::Point2d ScreenMap::toScreen(const cv::Point2d& p) const {
    // The homography holds the reciprocals of the sides, and multiplying by those can round
    // differently from this division.
    if (frameOnly_) return {p.x / frame_.width, p.y / frame_.height};  // as the host has always divided
    const cv::Matx33d& h = homography_;
    const double w = h(2, 0) * p.x + h(2, 1) * p.y + h(2, 2);
    return {(h(0, 0) * p.x + h(0, 1) * p.y + h(0, 2)) / w, (h(1, 0) * p.x + h(1, 1) * p.y + h(1, 2)) / w};
}

// The result depends on the point as well as the velocity, because perspective changes the scale
// across the frame. For a plain frame map w is 1 and the third row adds nothing: 192 pixels a
// second in a frame 1920 wide becomes 0.1.
cv::Point2d ScreenMap::velocityToScreen(const cv::Point2d& p, const cv::Point2d& velocity) const {
    const cv::Matx33d& h = homography_;
    const double w = h(2, 0) * p.x + h(2, 1) * p.y + h(2, 2);
    const cv::Point2d s = toScreen(p);
    // d(u)/d(x) = (h11 - u h31) / w and so on: the quotient rule on u = (h1 . p) / (h3 . p).
    const double dudx = (h(0, 0) - s.x * h(2, 0)) / w, dudy = (h(0, 1) - s.x * h(2, 1)) / w;
    const double dvdx = (h(1, 0) - s.y * h(2, 0)) / w, dvdy = (h(1, 1) - s.y * h(2, 1)) / w;
    return {dudx * velocity.x + dudy * velocity.y, dvdx * velocity.x + dvdy * velocity.y};
}

// A point is inside when it lies on the inner side of all four edges, and orientation_ flips the
// sign for mirrored corners. In a 100 x 100 frame, (150, 50) against the right edge gives
// cross((0, 100), (50, 50)) = -5000, so it is outside; a point on an edge gives 0 and passes.
bool ScreenMap::onScreen(const cv::Point2d& p) const {
    for (int k = 0; k < 4; ++k) {
        const cv::Point2d& from = corners_.points[k];
        const cv::Point2d& to = corners_.points[(k + 1) % 4];
        if (orientation_ * cross(to - from, p - from) < 0) return false;
    }
    return true;
}

}  // namespace velsark::host
