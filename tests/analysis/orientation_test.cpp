// Orientation continuity over sequences of frames: half-turn corrections along the matches, the
// double thresholds, blobs without a partner, and corrections that grow without bound.
#include "stages.h"
#include "velsark_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using velsark::kOrientation;

// Runs the orientation and saving stages of consecutive frames on one record, with the raw
// orientations and matches of each frame given.
class Frames {
public:
    // Answers "Orientation"; corrections() then holds the frame's corrections.
    std::vector<float> next(const std::vector<float>& raw, const std::vector<int32_t>& match) {
        velsark::PluginInstance& r = record_;
        r.prevBlobCount = r.blobCount;
        r.blobCount = int32_t(raw.size());
        r.totalPoints = 0;
        velsark::sizeOutputs(r);
        r.currIds.assign(raw.size(), 0);
        r.rawOrientation = raw;
        if (!r.firstFrame) r.matchIndex = match;
        velsark::continueOrientations(r);
        velsark::saveFrameState(r);
        r.firstFrame = false;
        return r.outputs[kOrientation].values;
    }
    std::vector<float> corrections() const { return record_.turns; }
    velsark::PluginInstance& record() { return record_; }

private:
    velsark::PluginInstance record_;
};

TEST(Orientation, FirstFrameIsTheRawOrientationLessAQuarter) {
    Frames frames;
    EXPECT_EQ(frames.next({0.0f, 0.25f, -0.25f}, {}), (std::vector<float>{-0.25f, 0.0f, -0.5f}));
    EXPECT_EQ(frames.corrections(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST(Orientation, AWrapForwardAddsHalfATurn) {
    Frames frames;
    EXPECT_NEAR(frames.next({0.20f}, {})[0], -0.05, 1e-7);
    EXPECT_NEAR(frames.next({0.24f}, {0})[0], -0.01, 1e-7);
    EXPECT_EQ(frames.corrections()[0], 0.0f);
    EXPECT_NEAR(frames.next({-0.22f}, {0})[0], 0.03, 1e-7);
    EXPECT_EQ(frames.corrections()[0], 0.5f);
}

TEST(Orientation, AWrapBackwardTakesHalfATurn) {
    Frames frames;
    frames.next({-0.24f}, {});
    EXPECT_NEAR(frames.next({0.23f}, {0})[0], -0.52, 1e-7);
    EXPECT_EQ(frames.corrections()[0], -0.5f);
}

TEST(Orientation, ThresholdsAreDoubles) {
    // The float nearest to 0.4 lies above 0.4 as a double: a jump of exactly that much is a wrap.
    const float nearest = 0.4f;
    ASSERT_GT(double(nearest), 0.4);
    struct Case {
        float before, after, correction;
    };
    for (const Case& c : {Case{0.0f, nearest, -0.5f}, Case{nearest, 0.0f, 0.5f}, Case{0.0f, 0.375f, 0.0f},
                          Case{0.375f, 0.0f, 0.0f}, Case{-0.2f, 0.175f, 0.0f}}) {
        Frames frames;
        frames.next({c.before}, {});
        frames.next({c.after}, {0});
        EXPECT_EQ(frames.corrections()[0], c.correction) << c.before << " -> " << c.after;
    }
}

TEST(Orientation, CorrectionsFollowTheMatchesAndStartAtZeroWithoutOne) {
    Frames frames;
    frames.next({0.24f, 0.1f}, {});
    frames.next({-0.24f, 0.1f}, {0, 1});  // blob 0 wraps
    EXPECT_EQ(frames.corrections(), (std::vector<float>{0.5f, 0.0f}));
    // The blobs swap places in the list; a third has no partner, next to the corrected one.
    const std::vector<float> out = frames.next({0.1f, -0.23f, -0.23f}, {1, 0, -1});
    EXPECT_EQ(frames.corrections(), (std::vector<float>{0.0f, 0.5f, 0.0f}));
    EXPECT_FLOAT_EQ(out[1], -0.23f + 0.5f - 0.25f);
    EXPECT_FLOAT_EQ(out[2], -0.23f - 0.25f);
    // A frame without blobs leaves nothing to carry: the next blobs start again at 0.
    frames.next({}, {});
    frames.next({-0.23f}, {-1});
    EXPECT_EQ(frames.corrections(), (std::vector<float>{0.0f}));
}

TEST(Orientation, KeepsGrowingOverManyWraps) {
    for (const double direction : {1.0, -1.0}) {
        Frames frames;
        float last = 0.0f;
        for (int k = 0; k <= 42; ++k) {
            // An axis turning 0.05 turns a frame, seen as a raw orientation in [-0.25, 0.25).
            const double angle = direction * 0.05 * k;
            const float raw = float(angle - 0.5 * std::floor((angle + 0.25) / 0.5));
            last = frames.next({raw}, {0})[0];
        }
        EXPECT_EQ(frames.corrections()[0], float(direction * 2.0));
        EXPECT_NEAR(last, direction * 2.1 - 0.25, 1e-5);
    }
}

TEST(Orientation, MissingHistoryOfACutShortFrameReadsAsZero) {
    // A frame that stopped after counting its blobs left fewer saved orientations than blobs.
    Frames frames;
    frames.next({0.1f}, {});
    velsark::PluginInstance& r = frames.record();
    r.blobCount = 3;  // as the cut-short frame counted them, but never saved
    frames.next({0.2f, 0.2f, 0.2f}, {2, 1, 0});
    EXPECT_EQ(frames.corrections(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(r.prevRawOrientation.size(), 3u);
}

}  // namespace
