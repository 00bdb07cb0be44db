// The loop's small units on their own: the run clock, the winding that tells holes, and the jump
// measure of identifier tracks.
#include "hostkit.h"
#include "loop/loop.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

using namespace velsark;  // hostkit::

namespace {

using namespace velsark::host;

TEST(RunClock, FollowsOwnTimesAndReplacesThoseThatDoNotIncrease) {
    RunClock clock(RunClock::Source::kOwnTimes, 10.0);
    // Own times from a file whose clock starts at 5 s and reads 0 for its last frames.
    const std::vector<std::optional<double>> own = {5.0, 5.1, 5.3, 0.0, 0.0, std::nullopt, 5.8, 5.7};
    const std::vector<double> expected = {0.0, 0.1, 0.3, 0.4, 0.5, 0.6, 0.8, 0.9};
    for (size_t n = 0; n < own.size(); ++n) EXPECT_NEAR(clock.stamp(own[n]), expected[n], 1e-12) << "frame " << n;
    EXPECT_EQ(clock.repairs(), 4);
    EXPECT_EQ(clock.frames(), 8);
}

TEST(RunClock, CountsFramesAtItsRateAndIgnoresOwnTimes) {
    RunClock clock(RunClock::Source::kFrameCount, 25.0);
    for (int n = 0; n < 5; ++n) EXPECT_EQ(clock.stamp(100.0 - n), n / 25.0);
    EXPECT_EQ(clock.repairs(), 0);
}

// A stream's frames: (arrival, presentation time) in, the run's time out. The presentation times
// give the steps where they go forward by no more than the arrivals allow; the arrivals bridge the rest.
TEST(RunClock, FollowsAStreamsTimesAndBridgesTheirBreaksByArrival) {
    struct Frame {
        double arrival;
        std::optional<double> presented;
        double expected;
    };
    const double wrap = 95443.7175;  // 2^33 ticks of 90 kHz
    const std::vector<Frame> frames = {
        {100.000, 7.00, 0.00},          // the first frame is 0 on the run's clock
        {100.001, 7.04, 0.04},          // a burst: FFmpeg's buffered frames come 1 ms apart, 40 ms in the stream
        {100.002, 7.08, 0.08},
        {100.040, 7.12, 0.12},
        {100.080, wrap - 0.02, 0.16},   // the sender started again near the wrap: a forward jump, bridged by 40 ms of arrival
        {100.120, wrap + 0.02 - wrap, 0.20},  // the times wrap back to 0: bridged too
        {100.160, 0.06, 0.24},          // and followed again
        {100.200, 0.06, 0.28},          // a time that does not increase
        {100.240, std::nullopt, 0.32},  // a frame without one
        {100.280, 0.14, 0.36},
        {103.280, 0.18, 0.40},          // three seconds late, but only one interval on in the stream
        {103.320, 0.18 + 0.04 + 1.5, 0.44},  // a step of 1.54 s after 40 ms of arrival, more than 1 s ahead: bridged
    };
    RunClock clock(RunClock::Source::kStreamTimes, 25.0);
    double previous = -1.0;
    for (size_t n = 0; n < frames.size(); ++n) {
        const double t = clock.stamp(frames[n].arrival, static_cast<long>(n), frames[n].presented);
        EXPECT_NEAR(t, frames[n].expected, 1e-9) << "frame " << n;
        EXPECT_GT(t, previous) << "frame " << n;
        previous = t;
    }
    EXPECT_EQ(clock.breaks(), 4) << "the jump, the wrap, the time that stood still, the step too far ahead";
    EXPECT_EQ(clock.repairs(), 0);
}

// A drawn ring: OpenCV's own hierarchy says which border is the hole; the published points are
// the same outlines with y counted from the bottom row.
TEST(BlobGeometry, TheWindingOfTheOutlineTellsAHole) {
    cv::Mat ring = cv::Mat::zeros(60, 80, CV_8UC1);
    cv::circle(ring, {40, 30}, 20, 255, cv::FILLED);
    cv::circle(ring, {44, 28}, 8, 0, cv::FILLED);
    cv::Mat stored;
    cv::flip(ring, stored, 0);  // the plugin sees the frame bottom row first
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(stored, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    ASSERT_EQ(contours.size(), 2u);
    for (size_t i = 0; i < contours.size(); ++i) {
        std::vector<float> xs, ys;
        for (const auto& p : contours[i]) {
            xs.push_back(p.x / 80.0f - 0.5f);
            ys.push_back(p.y / 60.0f - 0.5f);
        }
        EXPECT_EQ(outlineIsHole(xs.data(), ys.data(), xs.size()), std::optional<bool>(hierarchy[i][3] >= 0)) << "contour " << i;
    }
    const float line[] = {0.1f, 0.2f, 0.1f};
    EXPECT_EQ(outlineIsHole(line, line, 3), std::nullopt) << "points that enclose nothing";
}

TEST(BlobGeometry, AJumpIsAStepLongerThanATenthOfTheDiagonal) {
    const hostkit::JumpMeasure jump(300, 400);  // diagonal 500
    EXPECT_EQ(jump.limitPixels(), 50.0);
    EXPECT_FALSE(jump.isJump({10, 10}, {40, 50}));  // exactly 50
    EXPECT_TRUE(jump.isJump({10, 10}, {40, 50.01}));
    // Centres in either unit land on the same pixels: the frame centre, and the top left pixel.
    for (const bool scaled : {true, false}) {
        const cv::Point2d centre = centreInPixels(0.0f, 0.0f, scaled, {300, 400});
        EXPECT_NEAR(centre.x, 150.0, 1e-9);
        EXPECT_NEAR(centre.y, 199.0, 1e-9);  // rows from the bottom, turned top-down
    }
    const cv::Point2d corner = centreInPixels(-150.0f / 400, 399.0f / 400 - 0.5f, false, {300, 400});
    EXPECT_NEAR(corner.x, 0.0, 1e-4);
    EXPECT_NEAR(corner.y, 0.0, 1e-4);
}

}  // namespace
