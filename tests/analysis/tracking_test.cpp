// Tracking as a user sees it: a short clip of shapes that move, cross and turn. Identifiers stay with
// their shapes while they are apart, and a bar's "Orientation" turns smoothly through whole turns.
#include "blob_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace velsark;  // hostkit::

namespace {

using namespace blobtest;

constexpr int kW = 320, kH = 240, kFrames = 121;
const double kPi = std::acos(-1.0);

// Positions of the clip's shapes at frame k, top-down pixels.
struct Clip {
    static double progress(int k) { return double(k) / (kFrames - 1); }
    static cv::Point2d bar(int) { return {160, 120}; }
    static double barDegrees(int k) { return 3 * 360.0 * progress(k); }  // three whole turns
    static cv::Point2d east(int k) { return {30 + 260 * progress(k), 30}; }   // crosses west
    static cv::Point2d west(int k) { return {290 - 260 * progress(k), 40}; }
    static cv::Point2d south(int k) { return {30, 80 + 140 * progress(k)}; }
    static cv::Point2d still(int) { return {280, 200}; }
    // East and west (radius 10) touch when they come closer than about their diameter; with a margin.
    static bool crossing(int k) { return cv::norm(east(k) - west(k)) < 26; }
};

cv::Mat frameOf(int k) {
    cv::Mat p = blank(kW, kH);
    cv::Point2f corners[4];
    cv::RotatedRect(cv::Point2f(Clip::bar(k)), cv::Size2f(80, 10), float(Clip::barDegrees(k))).points(corners);
    std::vector<cv::Point> poly;
    for (const cv::Point2f& c : corners) poly.emplace_back(int(std::lround(c.x * 256)), int(std::lround(c.y * 256)));
    cv::fillConvexPoly(p, poly, kWhite, cv::LINE_8, 8);
    for (const cv::Point2d& c : {Clip::east(k), Clip::west(k)}) cv::circle(p, cv::Point(c), 10, kWhite, cv::FILLED);
    cv::circle(p, cv::Point(Clip::south(k)), 8, kWhite, cv::FILLED);
    cv::rectangle(p, cv::Rect(cv::Point(Clip::still(k)) - cv::Point(10, 10), cv::Size(20, 20)), kWhite, cv::FILLED);
    return p;
}

// The blob whose centre is nearest to a top-down pixel position, in the units of "X" and "Y".
size_t blobNear(const Spreads& s, cv::Point2d at, bool scaled) {
    const double sx = at.x, sy = kH - 1 - at.y;
    const double x = scaled ? sx / kW - 0.5 : (sx - kW / 2.0) / kH, y = sy / kH - 0.5;
    size_t best = 0;
    for (size_t d = 1; d < s[X].size(); ++d)
        if (std::hypot(s[X][d] - x, s[Y][d] - y) < std::hypot(s[X][best] - x, s[Y][best] - y)) best = d;
    return best;
}

TEST(Tracking, IdentifiersStayWithTheirShapesAndTheBarTurnsSmoothly) {
    for (const float scaled : {0.0f, 1.0f}) {
        SCOPED_TRACE(scaled == 0.0f ? "pixel units" : "scaled units");
        hostkit::Instance instance(plugin(), kW, kH);
        instance.setParameter("Scaled Values", scaled);
        instance.setParameter("Max Countours", 20.0f);
        using Where = cv::Point2d (*)(int);
        const std::map<std::string, Where> shapes{{"bar", Clip::bar},     {"east", Clip::east}, {"west", Clip::west},
                                                  {"south", Clip::south}, {"still", Clip::still}};
        std::map<std::string, float> firstId;
        bool crossed = false;
        int merged = 0;
        float firstOrientation = 0, lastOrientation = 0;
        for (int k = 0; k < kFrames; ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            const Spreads s = process(instance, frameOf(k)).spreads;
            crossed = crossed || Clip::crossing(k);
            if (!Clip::crossing(k)) {
                ASSERT_EQ(s[BinSize].size(), 5u) << "frame " << k;
            }
            merged += s[BinSize].size() == 4u;
            for (const auto& [name, where] : shapes) {
                const float id = s[Id][blobNear(s, where(k), scaled != 0.0f)];
                if (k == 0) firstId[name] = id;
                const bool apart = !((name == "east" || name == "west") && crossed);
                if (apart) {
                    EXPECT_EQ(id, firstId[name]) << name << " in frame " << k;
                }
            }
            const float orientation = s[Orientation][blobNear(s, Clip::bar(k), scaled != 0.0f)];
            if (k == 0) firstOrientation = orientation;
            if (k > 0) {
                EXPECT_LE(std::abs(orientation - lastOrientation), 0.1) << "frame " << k;
            }
            lastOrientation = orientation;
        }
        EXPECT_GT(merged, 0) << "the clip must make two shapes cross";
        EXPECT_NEAR(std::abs(lastOrientation - firstOrientation), 3.0, 0.01);
    }
}

}  // namespace
