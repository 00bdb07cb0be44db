// The walkers scene against itself and against what its header promises: the same picture for the
// same frame, noise and light within their bounds, the truth where the picture differs from the
// empty scene, and the scripted events (behind the post, the crossing, standing still).
#include "inputs/walkers_scene.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

namespace walkers = velsark::host::walkers;

const walkers::Walker* find(const walkers::Truth& t, int id) {
    const auto w = std::find_if(t.walkers.begin(), t.walkers.end(), [&](const walkers::Walker& x) { return x.id == id; });
    return w == t.walkers.end() ? nullptr : &*w;
}

TEST(WalkersScene, TheSameFrameGivesTheSamePictureAndTruthAndTheSceneRepeats) {
    cv::Mat a, b;
    for (long n : {0L, 137L, 399L}) {
        walkers::render(n, a);
        walkers::render(n, b);
        EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
        walkers::render(n + walkers::kFrames, b);
        EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << "frame " << n << " again after the scene's end";
        EXPECT_EQ(walkers::truth(n).walkers.size(), walkers::truth(n + walkers::kFrames).walkers.size());
    }
    walkers::render(1, b);
    walkers::render(0, a);
    EXPECT_GT(cv::norm(a, b, cv::NORM_INF), 0.0);
    EXPECT_EQ(a.size(), cv::Size(walkers::kWidth, walkers::kHeight));
    EXPECT_EQ(a.type(), CV_8UC3);
}

TEST(WalkersScene, NoiseAndLightStayWithinTheirBounds) {
    cv::Mat clean, noisy, other, difference;
    walkers::renderEmpty(50, clean, false);
    walkers::renderEmpty(50, noisy, true);
    cv::Mat signedDifference;
    cv::subtract(noisy, clean, signedDifference, cv::noArray(), CV_16S);
    double low = 0, high = 0;
    cv::minMaxLoc(signedDifference.reshape(1), &low, &high);
    EXPECT_GE(low, -walkers::kNoiseBound);
    EXPECT_LE(high, walkers::kNoiseBound);
    cv::Scalar mean, spread;
    cv::meanStdDev(signedDifference.reshape(1), mean, spread);
    EXPECT_NEAR(mean[0], 0.0, 0.1);
    EXPECT_NEAR(spread[0], 2.9, 0.3);
    // The light at its highest (frame 100) and lowest (300) and in between.
    for (long n : {0L, 100L, 200L, 300L}) {
        walkers::renderEmpty(n, other, false);
        for (long m : {0L, 100L, 300L}) {
            walkers::renderEmpty(m, clean, false);
            cv::absdiff(other, clean, difference);
            EXPECT_LE(cv::norm(difference, cv::NORM_INF), walkers::kFloorDrift) << "frames " << n << " and " << m;
        }
    }
}

// Where a walker is seen the picture differs from the empty scene by far more than the noise (its
// contrast less twice the noise), elsewhere by less: the truth's seen pixels and boxes, within the
// anti-aliased rim.
TEST(WalkersScene, TheTruthIsWhereThePictureDiffersFromTheEmptyScene) {
    for (long n : {0L, 100L, 187L, 200L, 230L, 300L}) {
        cv::Mat frame, empty, difference, channels[3], largest;
        walkers::render(n, frame);
        walkers::renderEmpty(n, empty, true);
        cv::absdiff(frame, empty, difference);
        cv::split(difference, channels);
        cv::max(channels[0], channels[1], largest);
        cv::max(largest, channels[2], largest);
        const walkers::Truth truth = walkers::truth(n);
        for (const cv::Rect& s : truth.specks) largest(s & cv::Rect(0, 0, walkers::kWidth, walkers::kHeight)).setTo(0);
        cv::Mat seen;
        cv::threshold(largest, seen, walkers::kWalkerContrast / 2.0, 255.0, cv::THRESH_BINARY);
        long truthPixels = 0;
        for (const walkers::Walker& w : truth.walkers) {
            truthPixels += w.visiblePixels;
            if (w.hidden()) continue;
            const cv::Rect around(w.visibleBox.x - 1, w.visibleBox.y - 1, w.visibleBox.width + 2, w.visibleBox.height + 2);
            const cv::Rect inside = around & cv::Rect(0, 0, walkers::kWidth, walkers::kHeight);
            const cv::Rect found = cv::boundingRect(seen(inside)) + inside.tl();
            EXPECT_LE(std::abs(found.x - w.visibleBox.x), 1) << "frame " << n << ", walker " << w.id;
            EXPECT_LE(std::abs(found.br().x - w.visibleBox.br().x), 1) << "frame " << n << ", walker " << w.id;
            EXPECT_LE(std::abs(found.y - w.visibleBox.y), 1) << "frame " << n << ", walker " << w.id;
            EXPECT_LE(std::abs(found.br().y - w.visibleBox.br().y), 1) << "frame " << n << ", walker " << w.id;
        }
        // Only the rims differ: a walker's silhouette of about 1,490 pixels has some 200 of them.
        EXPECT_NEAR(static_cast<double>(cv::countNonZero(seen)), static_cast<double>(truthPixels), 0.12 * truthPixels + 1) << "frame " << n;
        // Nothing is seen outside the walkers' boxes.
        cv::Mat outside = seen.clone();
        for (const walkers::Walker& w : truth.walkers) {
            const cv::Rect box(static_cast<int>(w.box.x) - 2, static_cast<int>(w.box.y) - 2, static_cast<int>(w.box.width) + 5,
                               static_cast<int>(w.box.height) + 5);
            outside(box & cv::Rect(0, 0, walkers::kWidth, walkers::kHeight)).setTo(0);
        }
        EXPECT_EQ(cv::countNonZero(outside), 0) << "frame " << n;
    }
}

TEST(WalkersScene, TheScriptedEventsHappenWhenTheHeaderSays) {
    long hiddenFrom = -1, hiddenTo = -1, overlapFrom = -1, overlapTo = -1;
    for (long n = 0; n < walkers::kFrames; ++n) {
        const walkers::Truth t = walkers::truth(n);
        const walkers::Walker* b = find(t, 2);
        if (b != nullptr && b->hidden()) {
            if (hiddenFrom < 0) hiddenFrom = n;
            hiddenTo = n;
            EXPECT_TRUE(b->occluded);
            EXPECT_TRUE((b->box & cv::Rect2d(walkers::kPost)) == b->box) << "behind the post, frame " << n;
        }
        const walkers::Walker* c = find(t, 3);
        const walkers::Walker* d = find(t, 4);
        if (c != nullptr && d != nullptr && (c->box & d->box).area() > 0) {
            if (overlapFrom < 0) overlapFrom = n;
            overlapTo = n;
            EXPECT_TRUE(c->occluded) << "C is behind D, frame " << n;
            EXPECT_FALSE(d->occluded) << "frame " << n;
        }
        const walkers::Walker* e = find(t, 5);
        if (n >= 160 && n < 250) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->centre, cv::Point2d(200.0, 140.0)) << "standing still, frame " << n;
        }
    }
    EXPECT_EQ(hiddenFrom, 180);
    EXPECT_EQ(hiddenTo, 194);
    EXPECT_EQ(overlapFrom, 226);
    EXPECT_EQ(overlapTo, 234);
    // One walker is there from the first frame, and everyone has left by the last.
    ASSERT_NE(find(walkers::truth(0), 1), nullptr);
    EXPECT_EQ(walkers::truth(0).walkers.size(), 1u);
    const walkers::Truth last = walkers::truth(walkers::kFrames - 1);
    ASSERT_EQ(last.walkers.size(), 0u);
    // Every walker has walked in and out.
    for (int id = 1; id <= 5; ++id) {
        long frames = 0;
        for (long n = 0; n < walkers::kFrames; ++n) frames += find(walkers::truth(n), id) != nullptr;
        EXPECT_GT(frames, 100) << "walker " << id;
        EXPECT_LT(frames, walkers::kFrames) << "walker " << id;
    }
}

}  // namespace
