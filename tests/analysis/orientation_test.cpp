// Orientation continuity over sequences of frames: half-turn corrections along the matches, blobs
// without a partner, corrections that grow without bound, and the double thresholds.
//
// Drawn bars go through plugMain. A frame's correction is read against a fresh instance that sees the
// same picture: its first frame publishes the raw orientation less a quarter, so the difference is
// the correction (exactly 0 when there is none). Cases that need exact raw orientations run the real
// stages on a real record, with the raw orientations of its measured blobs set in between.
#include "blob_host.h"
#include "stages.h"
#include "velsark_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace velsark;  // hostkit::

namespace {

using namespace blobtest;

constexpr int kW = 320, kH = 240;

// A bar of 80 x 10 pixels at a top-down centre whose long axis has the raw orientation `turns`: the
// stored rows run bottom-up, so the drawn angle is the negative one.
void drawBar(cv::Mat& picture, cv::Point2d centre, double turns) {
    cv::Point2f corners[4];
    cv::RotatedRect(cv::Point2f(centre), cv::Size2f(80, 10), float(-360.0 * turns)).points(corners);
    std::vector<cv::Point> polygon;
    for (const cv::Point2f& c : corners) polygon.emplace_back(int(std::lround(c.x * 256)), int(std::lround(c.y * 256)));
    cv::fillConvexPoly(picture, polygon, kWhite, cv::LINE_8, 8);
}

struct Bar {
    cv::Point2d centre;
    double turns;
};

cv::Mat barsPicture(const std::vector<Bar>& bars) {
    cv::Mat picture = blank(kW, kH);
    for (const Bar& bar : bars) drawBar(picture, bar.centre, bar.turns);
    return picture;
}

// One instance in pixel units, frame after frame; each frame is also shown to a fresh instance.
class Clip {
public:
    Clip() { running_.setParameter("Scaled Values", 0.0f); }

    // "Orientation" of this frame; corrections() then holds each blob's correction.
    std::vector<float> next(const std::vector<Bar>& bars) {
        const cv::Mat picture = barsPicture(bars);
        last_ = process(running_, picture).spreads;
        hostkit::Instance fresh(plugin(), kW, kH);
        fresh.setParameter("Scaled Values", 0.0f);
        fresh_ = process(fresh, picture).spreads;
        return last_[Orientation];
    }

    std::vector<float> corrections() const {
        const std::vector<float>&out = last_[Orientation], &first = fresh_[Orientation];
        EXPECT_EQ(out.size(), first.size());
        std::vector<float> found;
        for (size_t d = 0; d < out.size() && d < first.size(); ++d) {
            const double difference = double(out[d]) - double(first[d]);
            const float correction = float(0.5 * std::round(difference / 0.5));
            if (correction == 0.0f)
                EXPECT_EQ(out[d], first[d]) << "blob " << d;
            else
                EXPECT_NEAR(difference, correction, 1e-6) << "blob " << d;
            found.push_back(correction);
        }
        return found;
    }

    // The index of the blob whose centre is nearest to a top-down pixel position.
    size_t blobAt(cv::Point2d at) const {
        const double x = (at.x - kW / 2.0) / kH, y = (kH - 1 - at.y) / kH - 0.5;
        size_t best = 0;
        for (size_t d = 1; d < last_[X].size(); ++d)
            if (std::hypot(last_[X][d] - x, last_[Y][d] - y) < std::hypot(last_[X][best] - x, last_[Y][best] - y))
                best = d;
        return best;
    }

private:
    hostkit::Instance running_{plugin(), kW, kH};
    Spreads last_, fresh_;
};

const cv::Point2d kMiddle(160, 120);

TEST(Orientation, AWrapForwardAddsHalfATurn) {
    Clip clip;
    EXPECT_NEAR(clip.next({{kMiddle, 0.20}})[0], -0.05, 2e-3);
    EXPECT_NEAR(clip.next({{kMiddle, 0.24}})[0], -0.01, 2e-3);
    EXPECT_EQ(clip.corrections(), std::vector<float>{0.0f});
    EXPECT_NEAR(clip.next({{kMiddle, -0.22}})[0], 0.03, 2e-3);
    EXPECT_EQ(clip.corrections(), std::vector<float>{0.5f});
}

TEST(Orientation, AWrapBackwardTakesHalfATurn) {
    Clip clip;
    clip.next({{kMiddle, -0.24}});
    EXPECT_NEAR(clip.next({{kMiddle, 0.23}})[0], -0.52, 2e-3);
    EXPECT_EQ(clip.corrections(), std::vector<float>{-0.5f});
}

TEST(Orientation, CorrectionsFollowTheMatchesAndStartAtZeroWithoutOne) {
    const cv::Point2d a(80, 60), b(240, 60), c(80, 180);
    Clip clip;
    clip.next({{a, 0.24}, {b, 0.1}});
    clip.next({{a, -0.24}, {b, 0.1}});  // a wraps
    std::vector<float> corrections = clip.corrections();
    EXPECT_EQ(corrections[clip.blobAt(a)], 0.5f);
    EXPECT_EQ(corrections[clip.blobAt(b)], 0.0f);
    // A third bar joins, turned as a is: without a partner it starts at 0.
    clip.next({{a, -0.23}, {b, 0.1}, {c, -0.23}});
    corrections = clip.corrections();
    EXPECT_EQ(corrections[clip.blobAt(a)], 0.5f);
    EXPECT_EQ(corrections[clip.blobAt(b)], 0.0f);
    EXPECT_EQ(corrections[clip.blobAt(c)], 0.0f);
    // A frame without blobs leaves nothing to carry: the next blobs start again at 0.
    EXPECT_TRUE(clip.next({}).empty());
    clip.next({{a, -0.23}});
    EXPECT_EQ(clip.corrections(), std::vector<float>{0.0f});
}

TEST(Orientation, KeepsGrowingOverManyWraps) {
    for (const double direction : {1.0, -1.0}) {
        SCOPED_TRACE(direction > 0 ? "turning forward" : "turning backward");
        Clip clip;
        float last = 0.0f;
        for (int k = 0; k <= 42; ++k) last = clip.next({{kMiddle, direction * (0.01 + 0.05 * k)}})[0];
        EXPECT_EQ(clip.corrections(), std::vector<float>{float(direction * 2.0)});
        EXPECT_NEAR(last, direction * 2.11 - 0.25, 2e-3);
    }
}

// A real record of 64 x 48 pixels run through the real stages, with its discs' raw orientations
// given exactly. The discs stay where they are, so every blob keeps its partner.
class ExactRecord {
public:
    ExactRecord() {
        record_.frameWidth = kRecordW;
        record_.frameHeight = kRecordH;
        record_.params[velsark::kThreshold].value = 0.5f;
        record_.params[velsark::kScaledValues].value = 1.0f;
        record_.params[velsark::kMaxContours].value = 10.0f;
    }

    // One frame with a disc per raw orientation; answers "Orientation".
    std::vector<float> next(const std::vector<float>& raw) {
        std::vector<uint8_t> frame = hostkit::toHostFrame(picture(raw.size()));
        const velsark::FrameSettings settings = velsark::readSettings(record_);
        velsark::measureFrame(record_, velsark::hostFrameRows(record_, frame.data()), settings);
        EXPECT_EQ(record_.rawOrientation.size(), raw.size());
        std::copy(raw.begin(), raw.end(), record_.rawOrientation.begin());
        velsark::trackBlobs(record_, settings);
        return record_.outputs[velsark::kOrientation].values;
    }
    // A frame whose blobs were found and measured when memory ran out: the frame recovers as it does
    // then.
    void cutShort(size_t discs) {
        std::vector<uint8_t> frame = hostkit::toHostFrame(picture(discs));
        velsark::measureFrame(record_, velsark::hostFrameRows(record_, frame.data()), velsark::readSettings(record_));
        velsark::resetToEmptyFrame(record_);
    }
    std::vector<float> corrections() const { return record_.turns; }
    std::vector<float> ids() const { return record_.outputs[velsark::kId].values; }

private:
    static constexpr int kRecordW = 64, kRecordH = 48;
    static cv::Mat picture(size_t discs) {
        cv::Mat p = blank(kRecordW, kRecordH);
        for (size_t d = 0; d < discs; ++d) cv::circle(p, cv::Point(8 + 14 * int(d), 24), 4, kWhite, cv::FILLED);
        return p;
    }
    velsark::PluginInstance record_;
};

TEST(Orientation, FirstFrameIsTheRawOrientationLessAQuarter) {
    ExactRecord frames;
    EXPECT_EQ(frames.next({0.0f, 0.25f, -0.25f}), (std::vector<float>{-0.25f, 0.0f, -0.5f}));
    EXPECT_EQ(frames.corrections(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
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
        ExactRecord frames;
        frames.next({c.before});
        frames.next({c.after});
        EXPECT_EQ(frames.corrections(), std::vector<float>{c.correction}) << c.before << " -> " << c.after;
    }
}

// A frame cut short (memory ran out) leaves the state of a frame without blobs: the next frame
// carries nothing over, exactly as after an empty frame.
TEST(Orientation, AFrameCutShortCarriesNothingOver) {
    ExactRecord cut, empty;
    for (ExactRecord* frames : {&cut, &empty}) {
        frames->next({0.1f});
        frames->next({-0.24f});  // a wrap: correction 0.5
    }
    cut.cutShort(2);
    empty.next({});
    const std::vector<float> afterCut = cut.next({0.23f, 0.23f, 0.23f});
    EXPECT_EQ(cut.corrections(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(afterCut, empty.next({0.23f, 0.23f, 0.23f}));
    EXPECT_EQ(cut.ids(), empty.ids());
    EXPECT_EQ(cut.ids(), (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

}  // namespace
