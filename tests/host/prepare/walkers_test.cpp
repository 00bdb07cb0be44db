// The stage on the walkers scene, against the scene's truth: after learning, the prepared picture
// thresholded as the plugin does gives white on the walkers only, and on every walker that shows.
#include "prepare_support.h"
#include "report/report.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>

using namespace velsark;  // host::
using namespace preparetest;

namespace {

struct SceneCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> options;
    float threshold;  // the plugin's "Threshold"
    int margin;       // pixels a blob may reach past a walker's box: anti-aliasing, the blur, a model cell
    bool young;       // an adaptive model of the scene's age, which takes in the walker standing still
};

void PrintTo(const SceneCase& c, std::ostream* os) { *os << c.name; }

// Learnt: any channel more than 51 levels from the median, far above the floor's drift and noise
// (at most 9 + 10) and far below a walker's contrast (80). Adaptive: the blurred foreground's
// majority. At the model's default scale a cell is 8 pixels, so a blob reaches up to a cell past the
// walker, and a blur of 6 (0.75 of a cell) takes isolated cells away.
const SceneCase kScenes[] = {
    {"learn", {{"--background", "learn"}, {"--blur", "2"}}, 0.2f, 4, false},
    {"adaptive_full_scale", {{"--background", "adaptive"}, {"--model-scale", "1"}, {"--blur", "2"}}, 0.5f, 4, true},
    {"adaptive", {{"--background", "adaptive"}, {"--blur", "6"}}, 0.5f, 12, true},
};

// Walker 5 stands still in frames 160 to 249 and is walking again by 256.
constexpr int kStandingWalker = 5;
constexpr long kStandsFrom = 160, kWalksOnAt = 256;

class WalkersScene : public ::testing::TestWithParam<SceneCase> {};

TEST_P(WalkersScene, WhiteOnlyOnTheWalkersAndOnEveryWalkerThatShows) {
    const SceneCase& c = GetParam();
    host::Preparation preparation(optionsOf(c.options));
    cv::Mat frame;
    long ready = 0, off = 0, missed = 0;
    for (long n = 0; n < walkers::kFrames; ++n) {
        walkers::render(n, frame);
        const cv::Mat& shown = preparation.prepare(frame, static_cast<double>(n) / walkers::kFramesPerSecond);
        if (preparation.state() != host::PrepareState::kReady) {
            EXPECT_EQ(cv::countNonZero(thresholded(shown, 0.0f)), 0) << "frame " << n << " while learning";
            continue;
        }
        ++ready;
        const walkers::Truth truth = walkers::truth(n);
        const std::vector<cv::Rect> blobs = blobBoxes(thresholded(shown, c.threshold));
        for (const cv::Rect& b : blobs)
            if (!onWalkers(b, truth, c.margin) && ++off <= 5) ADD_FAILURE() << "frame " << n << ": a blob off the walkers, " << describe(b);
        for (int id : missedWalkers(blobs, truth, 200))
            if (!(c.young && id == kStandingWalker && n >= kStandsFrom && n < kWalksOnAt) && ++missed <= 5)
                ADD_FAILURE() << "frame " << n << ": walker " << id << " shows but no blob meets it";
    }
    EXPECT_EQ(off, 0);
    EXPECT_EQ(missed, 0);
    // Two seconds of the scene's own frame times are learnt.
    EXPECT_EQ(ready, walkers::kFrames - 60);
}

// A learnt background keeps whoever stands still; the adaptive model takes them in (a model younger
// than the rate's own time does so within about a fifth of its age: here some 1.1 s after the
// walker stops at 5.3 s) and gives them back once they move on.
TEST(WalkersScene, ALearntBackgroundKeepsWhoStandsStillTheAdaptiveOneTakesThemIn) {
    host::Preparation learnt(optionsOf({{"--background", "learn"}, {"--blur", "2"}}));
    host::Preparation adaptive(optionsOf({{"--background", "adaptive"}, {"--model-scale", "1"}, {"--blur", "2"}}));
    cv::Mat frame;
    long learntMissed = 0, adaptiveLostAt = -1, adaptiveMissedWalking = 0;
    for (long n = 0; n < walkers::kFrames; ++n) {
        walkers::render(n, frame);
        const double t = static_cast<double>(n) / walkers::kFramesPerSecond;
        const walkers::Truth truth = walkers::truth(n);
        const auto standing = [&](const std::vector<cv::Rect>& blobs) {
            const auto missed = missedWalkers(blobs, truth, 200);
            return std::find(missed.begin(), missed.end(), kStandingWalker) == missed.end();
        };
        const bool seenLearnt = standing(blobBoxes(thresholded(learnt.prepare(frame, t), 0.2f)));
        const bool seenAdaptive = standing(blobBoxes(thresholded(adaptive.prepare(frame, t), 0.5f)));
        if (n < kStandsFrom || learnt.state() != host::PrepareState::kReady) continue;
        learntMissed += !seenLearnt;
        if (n < kWalksOnAt && !seenAdaptive && adaptiveLostAt < 0) adaptiveLostAt = n;
        const auto walker = std::find_if(truth.walkers.begin(), truth.walkers.end(), [](const auto& w) { return w.id == kStandingWalker; });
        if (n >= kWalksOnAt && walker != truth.walkers.end() && walker->visiblePixels >= 200) adaptiveMissedWalking += !seenAdaptive;
    }
    EXPECT_EQ(learntMissed, 0);
    ASSERT_GE(adaptiveLostAt, 0) << "the adaptive model kept the standing walker";
    EXPECT_LT(adaptiveLostAt, kStandsFrom + 60) << "taken in within two seconds";
    EXPECT_EQ(adaptiveMissedWalking, 0) << "found again once walking";
}

INSTANTIATE_TEST_SUITE_P(Modes, WalkersScene, ::testing::ValuesIn(kScenes), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
