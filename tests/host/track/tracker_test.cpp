// The tracker on synthetic detections along known paths: identities through crossings, absences
// shorter and longer than --keep, merges; specks that flicker; the gate; the optimal assignment where
// nearest-first would swap; and a lattice of hundreds of objects whose gates overlap.
#include "track/track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace velsark::host;

const cv::Size kFrame(640, 480);  // diagonal 800: the default gate of 0.05 is 40 pixels a frame
constexpr double kPeriod = 0.1;   // 10 frames a second
constexpr double kGate = 40.0;

TrackerSettings defaults() { return TrackerSettings{}; }

TrackerSettings unsmoothed() {
    TrackerSettings s;
    s.smoothing.reset();
    return s;
}

// Detections of objects by name; a name absent from a frame is an object unseen in it.
using Scene = std::map<int, cv::Point2d>;

class Driver {
public:
    explicit Driver(const TrackerSettings& s = defaults(), cv::Size frame = kFrame) : tracker_(s, frame, kPeriod) {}
    // One frame; answers each object's confirmed track (0 for none). area: every blob's area.
    std::map<int, long> frame(const Scene& scene, double area = 500.0, std::optional<double> at = std::nullopt) {
        std::vector<Detection> detections;
        std::vector<int> names;
        for (const auto& [name, centre] : scene) {
            detections.push_back({centre, area});
            names.push_back(name);
        }
        tracker_.update(detections, at ? *at : frames_ * kPeriod);
        ++frames_;
        std::map<int, long> ids;
        for (size_t d = 0; d < names.size(); ++d) ids[names[d]] = tracker_.trackOfDetection()[d];
        return ids;
    }
    std::set<long> alive() const {
        std::set<long> ids;
        for (const TrackView& v : tracker_.alive()) ids.insert(v.id);
        return ids;
    }
    const Tracker& tracker() const { return tracker_; }

private:
    Tracker tracker_;
    long frames_ = 0;
};

// Two objects cross at the frame's centre, on an X and head on, with noise: each keeps its identity
// from confirmation to the end.
TEST(Tracker, KeepsIdentitiesThroughACrossing) {
    const struct {
        const char* what;
        cv::Point2d startA, velocityA, startB, velocityB;  // pixels a frame
    } crossings[] = {
        {"an X, 8 px apart at the closest", {160, 116}, {8, 6}, {160, 364}, {8, -6}},
        {"head on, 6 px apart", {120, 237}, {10, 0}, {520, 243}, {-10, 0}},
        {"one overtaking the other", {100, 236}, {12, 0}, {200, 244}, {4, 0}},
    };
    for (const auto& c : crossings) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0.0, 1.0);
        Driver driver;
        std::optional<long> idA, idB;
        for (int f = 0; f < 40; ++f) {
            const cv::Point2d a = c.startA + c.velocityA * f + cv::Point2d(noise(rng), noise(rng));
            const cv::Point2d b = c.startB + c.velocityB * f + cv::Point2d(noise(rng), noise(rng));
            const auto ids = driver.frame({{0, a}, {1, b}});
            if (f < 2) continue;  // not confirmed yet
            if (!idA) idA = ids.at(0), idB = ids.at(1);
            EXPECT_EQ(ids.at(0), *idA) << "frame " << f;
            EXPECT_EQ(ids.at(1), *idB) << "frame " << f;
        }
        EXPECT_NE(*idA, *idB);
        EXPECT_GT(*idA, 0);
    }
}

// An object moving at 5 px a frame is hidden for some frames. Up to --keep it comes back with its
// identity and stays alive meanwhile; hidden longer, it ends and comes back as a new track.
TEST(Tracker, KeepsAnIdentityForAsLongAsKeepAllows) {
    const struct {
        double keep;
        int hidden;  // frames
        bool same;
    } cases[] = {{0.5, 1, true}, {0.5, 4, true},  {0.5, 5, true},  {0.5, 6, false}, {0.0, 1, false},
                 {0.2, 2, true}, {0.2, 3, false}, {2.0, 20, true}, {2.0, 21, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("keep " + std::to_string(c.keep) + " s, hidden " + std::to_string(c.hidden) + " frames");
        TrackerSettings s;
        s.keepSeconds = c.keep;
        s.maxJump = 0.05;
        Driver driver(s);
        long before = 0;
        int f = 0;
        const auto at = [](int frame) { return cv::Point2d(100 + 5.0 * frame, 200 - 1.0 * frame); };
        for (; f < 10; ++f) before = driver.frame({{0, at(f)}}).at(0);
        ASSERT_GT(before, 0);
        for (int h = 0; h < c.hidden; ++h, ++f) {
            driver.frame({});
            // Missing for (h + 1) frames: alive while that is within keep.
            EXPECT_EQ(driver.alive().count(before), (h + 1) * kPeriod <= c.keep + 1e-9 ? 1u : 0u) << "hidden frame " << h;
        }
        const long after = driver.frame({{0, at(f)}}).at(0);
        if (c.same) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(after, 0) << "a new track, tentative";
            long confirmed = 0;
            for (int k = 1; k < 3; ++k) confirmed = driver.frame({{0, at(f + k)}}).at(0);
            EXPECT_GT(confirmed, before) << "identities are never reused";
        }
    }
}

// A speck is handed on only when seen in 3 consecutive frames (the default); a flickering one never.
TEST(Tracker, ConfirmsOnlyWhatIsSeenInConsecutiveFrames) {
    const struct {
        const char* pattern;  // x: seen, .: not
        int confirm;
        int firstConfirmed;  // frame of the pattern, -1: never
    } cases[] = {
        {"x.x.x.x.x.x.x.x.x.x.", 3, -1},
        {"xx.xx.xx.xx.xx.xx.", 3, -1},
        {"xxx", 3, 2},
        {"xx.xxxx", 3, 5},
        {"x", 1, 0},
        {"x.x.x.x", 2, -1},
        {"xxxxx", 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + ", confirm " + std::to_string(c.confirm));
        TrackerSettings s;
        s.confirmFrames = c.confirm;
        Driver driver(s);
        int first = -1;
        const std::string pattern = c.pattern;
        for (size_t f = 0; f < pattern.size(); ++f) {
            // A speck in one place (with a pixel of jitter), beside a steady object.
            Scene scene = {{0, {500, 400}}};
            if (pattern[f] == 'x') scene[1] = {100.0 + (f % 2), 100.0};
            const auto ids = driver.frame(scene);
            if (pattern[f] == 'x' && ids.at(1) > 0 && first < 0) first = int(f);
            if (pattern[f] == 'x' && first < 0) {
                EXPECT_EQ(driver.alive().size(), f >= size_t(c.confirm) - 1 ? 1u : 0u);
            }
        }
        EXPECT_EQ(first, c.firstConfirmed);
    }
}

// A detection continues a track only within the gate around its prediction, scaled by the time
// since the previous frame: a dropped frame doubles it.
TEST(Tracker, RefusesAJumpBeyondTheGate) {
    const struct {
        double jump;     // in gates
        double periods;  // time since the previous frame, in frame intervals
        bool continues;
    } cases[] = {{0.9, 1, true}, {1.1, 1, false}, {1.5, 2, true}, {2.1, 2, false}, {1.1, 0.5, false}, {0.9, 0.5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("jump of " + std::to_string(c.jump) + " gates after " + std::to_string(c.periods) + " intervals");
        Driver driver(unsmoothed());
        // At rest for 5 frames, so that the prediction is where it stands.
        for (int f = 0; f < 5; ++f) driver.frame({{0, {300, 240}}}, 500, f * kPeriod);
        const long id = driver.frame({{0, {300, 240}}}, 500, 5 * kPeriod).at(0);
        ASSERT_GT(id, 0);
        const auto after = driver.frame({{0, {300 + c.jump * kGate * 0.6, 240 + c.jump * kGate * 0.8}}}, 500, (5 + c.periods) * kPeriod);
        EXPECT_EQ(after.at(0), c.continues ? id : 0);
    }
}

// The gate is around the prediction, not the last position: an object at 30 px a frame moves 1.5
// gates between two frames without a break, where a gate at its last position would cut it.
TEST(Tracker, PredictsAtConstantVelocity) {
    Driver driver(unsmoothed());
    long id = 0;
    for (int f = 0; f < 12; ++f) {
        const cv::Point2d p(20 + 30.0 * f, 240);
        const long now = driver.frame({{0, p}}).at(0);
        if (f >= 2) {
            if (id == 0) id = now;
            EXPECT_EQ(now, id) << "frame " << f;
        }
    }
    const TrackView& view = driver.tracker().alive().at(0);
    EXPECT_NEAR(view.velocity.x, 300.0, 1e-9) << "pixels a second";
    EXPECT_NEAR(view.velocity.y, 0.0, 1e-9);
}

// Two objects 20 px apart stand still, then both step 18 px to the right at once. Nearest first
// would give the left object's new place to the right one's track (2 px) and then the right
// object's to the left track (38 px, within its gate of 40): the two identities swap. The optimal
// assignment moves each by 18.
TEST(Tracker, AssignsOptimallyWhereNearestFirstWouldSwap) {
    Driver driver(unsmoothed());
    std::map<int, long> ids;
    for (int f = 0; f < 5; ++f) ids = driver.frame({{0, {100, 200}}, {1, {120, 200}}});
    ASSERT_GT(ids.at(0), 0);
    ASSERT_GT(ids.at(1), 0);
    // Nearest first on the predictions (where they stood): the pairs by distance.
    const double left = 100, right = 120, leftNew = 118, rightNew = 138;
    ASSERT_LT(std::abs(leftNew - right), std::abs(leftNew - left)) << "the nearest pair is the right track and the left object";
    ASSERT_LE(std::abs(rightNew - left), kGate) << "and what is left for the left track lies within its gate";
    const auto moved = driver.frame({{0, {leftNew, 200}}, {1, {rightNew, 200}}});
    EXPECT_EQ(moved.at(0), ids.at(0));
    EXPECT_EQ(moved.at(1), ids.at(1));
}

// Two people of 500 pixels each meet and make one blob of 1000, between them; when it splits, each
// comes out with its own identity, however long the group lasted.
TEST(Tracker, KeepsBothIdentitiesThroughAMerge) {
    const struct {
        const char* what;
        cv::Point2d startA, startB, velocity;  // the same velocity for both
        int mergeFrames;
    } cases[] = {
        {"side by side for 3 s", {100, 200}, {100, 230}, {4, 0}, 30},
        {"standing together for 2 s", {300, 200}, {300, 225}, {0, 0}, 20},
        {"side by side for 3 frames", {100, 200}, {100, 230}, {4, 0}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver driver;
        int f = 0;
        std::map<int, long> ids;
        for (; f < 6; ++f) ids = driver.frame({{0, c.startA + c.velocity * f}, {1, c.startB + c.velocity * f}});
        ASSERT_GT(ids.at(0), 0);
        ASSERT_GT(ids.at(1), 0);
        for (int m = 0; m < c.mergeFrames; ++m, ++f) {
            const cv::Point2d middle = (c.startA + c.startB) * 0.5 + c.velocity * f;
            std::vector<Detection> one = {{middle, 1000.0}};
            const auto merged = driver.frame({{2, middle}}, 1000.0);
            EXPECT_TRUE(merged.at(2) == ids.at(0) || merged.at(2) == ids.at(1)) << "the blob is one of theirs";
            EXPECT_EQ(driver.alive(), (std::set<long>{ids.at(0), ids.at(1)})) << "merged frame " << m;
        }
        for (int k = 0; k < 5; ++k, ++f) {
            const auto split = driver.frame({{0, c.startA + c.velocity * f}, {1, c.startB + c.velocity * f}});
            EXPECT_EQ(split.at(0), ids.at(0)) << "after the split, frame " << k;
            EXPECT_EQ(split.at(1), ids.at(1)) << "after the split, frame " << k;
        }
    }
}

// Two people cross and are one blob for 4 frames; each comes out on its own side, moving on.
TEST(Tracker, KeepsDirectionsThroughAMergedCrossing) {
    Driver driver;
    const auto a = [](int f) { return cv::Point2d(200 + 8.0 * f, 240); };
    const auto b = [](int f) { return cv::Point2d(440 - 8.0 * f, 244); };
    std::map<int, long> ids;
    int f = 0;
    for (; f < 11; ++f) ids = driver.frame({{0, a(f)}, {1, b(f)}});  // 40 px apart at the end
    for (; f < 19; ++f) {
        if (std::abs(a(f).x - b(f).x) < 40) driver.frame({{2, (a(f) + b(f)) * 0.5}}, 1000.0);
        else ids = driver.frame({{0, a(f)}, {1, b(f)}});
    }
    for (; f < 24; ++f) {
        const auto now = driver.frame({{0, a(f)}, {1, b(f)}});
        EXPECT_EQ(now.at(0), ids.at(0)) << "frame " << f;
        EXPECT_EQ(now.at(1), ids.at(1)) << "frame " << f;
    }
}

// A group needs a blob that holds both: when one person leaves and the other's blob stays its own
// size, the one who left is not kept beyond --keep; nor is a fragment's track kept by a big blob.
TEST(Tracker, KeepsNoGhostInABlobThatHoldsOne) {
    const struct {
        const char* what;
        double stayerArea, leaverArea, blobArea;
    } cases[] = {{"the blob keeps its size", 500, 500, 520}, {"a fragment beside a person", 2000, 100, 2100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrackerSettings s;
        Tracker tracker(s, kFrame, kPeriod);
        int f = 0;
        for (; f < 6; ++f) tracker.update({{{300, 200}, c.stayerArea}, {{300, 225}, c.leaverArea}}, f * kPeriod);
        ASSERT_EQ(tracker.alive().size(), 2u);
        for (int k = 0; k < 10; ++k, ++f) tracker.update({{{300, 210}, c.blobArea}}, f * kPeriod);
        EXPECT_EQ(tracker.alive().size(), 1u);
    }
}

// Hundreds of objects on a lattice 30 px apart, every gate holding a dozen of them, drifting and
// jittering, listed in a new order every frame: every object keeps its identity.
TEST(Tracker, KeepsEveryIdentityInACrowdWhoseGatesOverlap) {
    const cv::Size frame(1280, 720);  // diagonal 1469: a gate of 73 px
    Tracker tracker(TrackerSettings{}, frame, kPeriod);
    std::mt19937 rng(11);
    std::normal_distribution<double> jitter(0.0, 1.0);
    std::vector<cv::Point2d> lattice;
    for (int row = 0; row < 18; ++row)
        for (int column = 0; column < 30; ++column) lattice.push_back({100 + 30.0 * column, 100 + 30.0 * row});
    std::vector<long> first(lattice.size(), 0);
    std::vector<int> order(lattice.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    for (int f = 0; f < 40; ++f) {
        const cv::Point2d drift(3.0 * f, 1.5 * f + 8 * std::sin(f * 0.3));
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<Detection> detections;
        for (const int i : order) detections.push_back({lattice[i] + drift + cv::Point2d(jitter(rng), jitter(rng)), 200.0});
        tracker.update(detections, f * kPeriod);
        if (f < 2) continue;
        for (size_t d = 0; d < order.size(); ++d) {
            const long id = tracker.trackOfDetection()[d];
            if (first[order[d]] == 0) first[order[d]] = id;
            EXPECT_EQ(id, first[order[d]]) << "object " << order[d] << ", frame " << f;
        }
        if (HasFailure()) break;
    }
    EXPECT_EQ(std::set<long>(first.begin(), first.end()).size(), lattice.size());
}

// A lattice far denser than the gate (a test pattern, a floor of specks): 4000 static blobs 14 px
// apart, some 85 in every gate, and a frame left out now and then, which widens the gates four
// times, which reads the gates ring by ring. Every blob keeps the track it was confirmed with.
TEST(Tracker, KeepsEveryIdentityInALatticeMuchDenserThanItsGates) {
    const cv::Size frame(1280, 720);
    Tracker tracker(TrackerSettings{}, frame, kPeriod);
    std::vector<Detection> detections;
    for (int row = 0; row < 50; ++row)
        for (int column = 0; column < 80; ++column) detections.push_back({{10 + 14.0 * column, 10 + 14.0 * row}, 60.0});
    std::vector<long> first(detections.size(), 0);
    double t = 0;
    for (int f = 0; f < 12; ++f) {
        t += f % 4 == 3 ? 4 * kPeriod : kPeriod;
        tracker.update(detections, t);
        if (f < 2) continue;
        for (size_t d = 0; d < detections.size(); ++d) {
            const long id = tracker.trackOfDetection()[d];
            if (first[d] == 0) first[d] = id;
            ASSERT_EQ(id, first[d]) << "blob " << d << ", frame " << f;
        }
    }
    EXPECT_EQ(std::set<long>(first.begin(), first.end()).size(), detections.size());
    EXPECT_EQ(tracker.alive().size(), detections.size());
}

// Timestamps that do not increase are taken one interval on, so a track still continues.
TEST(Tracker, TakesTimestampsThatDoNotIncreaseAsOneIntervalOn) {
    Driver driver(unsmoothed());
    const double times[] = {0.0, 0.1, 0.2, 0.2, 0.1, std::nan(""), 0.6};
    long id = 0;
    for (int f = 0; f < 7; ++f) {
        const long now = driver.frame({{0, {100 + 10.0 * f, 100}}}, 500, times[f]).at(0);
        if (f == 2) id = now;
        if (f >= 2) {
            EXPECT_EQ(now, id) << "frame " << f;
        }
    }
    EXPECT_GT(id, 0);
    EXPECT_NEAR(driver.tracker().alive().at(0).velocity.x, 100.0, 1e-9) << "10 px in one interval of 0.1 s";
}

TEST(Tracker, GivesNoTrackToACentreThatIsNoNumber) {
    TrackerSettings s;
    s.confirmFrames = 1;
    Tracker tracker(s, kFrame, kPeriod);
    const double nan = std::nan("");
    for (int f = 0; f < 3; ++f) {
        tracker.update({{{nan, 10}, 100}, {{50, 60}, 100}, {{20, std::numeric_limits<double>::infinity()}, 100}}, f * kPeriod);
        EXPECT_EQ(tracker.trackOfDetection(), (std::vector<long>{0, 1, 0}));
        EXPECT_EQ(tracker.alive().size(), 1u);
    }
}

TEST(Tracker, RefusesSettingsOutOfRange) {
    const auto with = [](auto change) {
        TrackerSettings s;
        change(s);
        return s;
    };
    const TrackerSettings bad[] = {
        with([](TrackerSettings& s) { s.maxJump = 0; }),
        with([](TrackerSettings& s) { s.maxJump = 2.5; }),
        with([](TrackerSettings& s) { s.keepSeconds = -1; }),
        with([](TrackerSettings& s) { s.confirmFrames = 0; }),
        with([](TrackerSettings& s) { s.smoothing->minCutoff = 0; }),
        with([](TrackerSettings& s) { s.smoothing->beta = -0.1; }),
    };
    for (const TrackerSettings& s : bad) EXPECT_THROW(Tracker(s, kFrame, kPeriod), std::invalid_argument);
    EXPECT_THROW(Tracker(TrackerSettings{}, cv::Size(0, 10), kPeriod), std::invalid_argument);
    EXPECT_THROW(Tracker(TrackerSettings{}, kFrame, 0.0), std::invalid_argument);
}

}  // namespace

namespace {

constexpr double kPi = 3.14159265358979323846;

// The One Euro filter's settled lag at speed v, from its definition (see one_euro_test.cpp).
double settledLag(double speed, double minCutoff, double beta, double te) {
    const double a = 2 * kPi * beta / te, b = 2 * kPi * (minCutoff + beta * speed);
    return a > 0 ? (-b + std::sqrt(b * b + 4 * a * speed)) / (2 * a) : speed / b;
}

// The positions handed on are smoothed: on a straight path at constant speed they settle behind by
// the filter's lag and move at the path's speed; after a step they catch up at least as fast as the
// cutoff at rest allows.
TEST(Tracker, SmoothsPositionsWithinTheFiltersLag) {
    const OneEuroSettings filter;                     // the defaults: 1 Hz at rest, beta 0.01
    for (const double speed : {20.0, 50.0, 150.0}) {  // pixels a second, under the gate
        SCOPED_TRACE("speed " + std::to_string(speed));
        const cv::Point2d start(40, 40), velocity = cv::Point2d(0.8, 0.6) * speed;
        Driver driver;
        for (int f = 0; f < 40; ++f) driver.frame({{0, start + velocity * (kPeriod * f)}});
        ASSERT_EQ(driver.tracker().alive().size(), 1u);
        const TrackView& view = driver.tracker().alive().at(0);
        const double lag = cv::norm(start + velocity * (kPeriod * 39) - view.position);
        EXPECT_NEAR(lag, settledLag(speed, filter.minCutoff, filter.beta, kPeriod), 1e-6);
        EXPECT_LE(lag, speed / (2 * kPi * filter.minCutoff)) << "never more than the low-pass at rest";
        EXPECT_NEAR(view.velocity.x, velocity.x, 1e-6);
        EXPECT_NEAR(view.velocity.y, velocity.y, 1e-6);
    }
    Driver driver;
    for (int f = 0; f < 10; ++f) driver.frame({{0, {300, 240}}});
    const double slowest = 1.0 / (1.0 + 1.0 / (2 * kPi * filter.minCutoff) / kPeriod), step = 30;
    double bound = step;
    for (int k = 1; k <= 10; ++k) {
        driver.frame({{0, {300 + step, 240}}});
        bound *= 1 - slowest;
        EXPECT_LE(300 + step - driver.tracker().alive().at(0).position.x, bound + 1e-9) << "frame " << k << " after the step";
    }
    // Off, the position is the blob's centre.
    Driver raw(unsmoothed());
    raw.frame({{0, {10, 20}}});
    raw.frame({{0, {13, 24}}});
    EXPECT_EQ(raw.tracker().alive().size(), 0u) << "not confirmed yet";
    raw.frame({{0, {16, 28}}});
    EXPECT_EQ(raw.tracker().alive().at(0).position, cv::Point2d(16, 28));
}

}  // namespace
