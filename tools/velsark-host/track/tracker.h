// The tracker: one identity per object for as long as it stays in view, for what the host hands on
// live (TUIO sessions, the track column). The plugin's own "ID" is left as it is.
//
// Algorithm, once a frame, on the selected blobs' centres in frame pixels:
//  1. Predict: each track's position now is its last position plus its velocity (from the smoothed
//     track) times the time since it was last seen: constant velocity.
//  2. Gate: a blob may continue a track only within `maxJump` times the frame diagonal of the
//     prediction, scaled by the time since the previous frame in frame intervals (at least one), so
//     that a dropped frame widens it. Candidates come from a grid of cells half a gate wide: each
//     track looks at the blobs of the few cells its gate touches. Where a gate holds more than 64
//     blobs (a crowd of specks, a test pattern, a gate widened by frames left out) a track keeps the
//     16 nearest, found ring by ring of cells, nearest first, when the frame's gates are that crowded
//     on average. The track's own object is among the nearest few to where it was expected.
//  3. Assign: confirmed tracks first, then the tentative ones with the blobs left. Each stage is
//     optimal within the gate (global nearest neighbour): it minimises the sum of the squared
//     distances from prediction to blob over the pairs taken plus, for each track left without a
//     blob, its gate radius squared, so that a lone pair within the gate is always taken. Solved
//     exactly by a shortest augmenting path method on the sparse gated graph (assignment.h).
//     Confirmed tracks go first so that a speck next to a person can never take the person's blob.
//  4. Groups, between the two stages: two objects that meet make one blob, which the assignment
//     gives to one track. A confirmed track left without a blob, seen in the frame before, whose
//     prediction falls within its gate of a blob held by another confirmed track, shares that blob
//     when the blob's area is at least 3/4 of the two tracks' own areas together (and neither is
//     under a quarter of the other).
//     Both then count as seen, and both go on along their own predictions, kept within the blob's
//     radius, rather than moving to its centre between them: when the blob splits, each prediction
//     lies on its own side. The blob keeps the identity that held it in the frame before.
//  5. Update: a track with a blob of its own moves there through the One Euro filter (one_euro.h;
//     off: the raw centre); its velocity is the smoothed position's change over the time since its
//     previous sighting. Its own area follows the blob's.
//  6. Confirm: a new track is tentative, has no identity and is handed on nowhere; seen in
//     `confirmFrames` consecutive frames it is confirmed and takes the next identity (1, 2, 3, ...).
//     A tentative track missed in one frame is dropped, so specks that flicker never get one.
//  7. Birth: every blob left over starts a tentative track.
//  8. Forget: a track missing from this frame for longer than `keepSeconds` since it was last seen
//     ends (at 10 frames a second, 0.5 s lets it miss 5 frames and come back in the 6th); its
//     identity is never used again. Until then it is alive, and comes back with its identity.
//
// Cost per frame, N blobs and T tracks: the grid O(N + cells), cells at most 128 per diagonal;
// candidates O(T k) for k blobs within a gate (a handful at real densities, at most 64 kept); the
// assignment O(E log E) for E candidate pairs when conflicts stay local. Its searches are bounded
// (assignment.h: 64 rows a search, 8 a row in all), so everyone within everyone's gate costs
// O(T 64 k log E) instead of O(T E log E). Memory O(N + T + E), reused from frame to frame.
// bench/track_bench.cpp measures it: about 0.2 ms a frame at 1000 blobs with 16 to 18 of them in
// every gate; 4000 blobs 14 px apart cost about 2.5 ms.
//
// How it fails:
//  - A person split in two (behind a post): the nearer part continues the track and the other, when
//    it lasts confirmFrames frames, becomes a second track. A minimum area, or picture preparation
//    that closes such gaps, is the remedy.
//  - Groups are told by area alone: two objects that swap sides while merged may come out with
//    swapped identities; and a blob that grows on its own (an object coming towards the camera) can
//    carry a track whose object has gone along with it until the blob shrinks or splits. While in a
//    group a track has no blob of its own, so it is absent from the per-blob identities and then
//    reappears where its object has walked to.
//  - A gate too small for the motion (a fast object, a low frame rate) cuts a track in two; a gate
//    too large lets a track jump to a neighbour when its own object vanishes. Where objects stand
//    closer together than the gate and some go undetected, such jumps put velocities wrong and the
//    next frame's predictions with them, so identities shift through the crowd (1000 discs 32 px
//    apart under a gate of 73 px): keep the gate below the objects' spacing. Constant velocity
//    overshoots where an object stops or turns sharply while unseen.
//  - A new object appearing within the gate of a track whose object just vanished continues that
//    identity (within keepSeconds): nothing in a centre tells the two apart.
//  - A contest larger than the searches' bounds (thousands of tracks after a flash of specks, all
//    wanting a few blobs) leaves some tracks unmatched that an exact solver would have matched:
//    they miss a frame, and only beyond keepSeconds lose their identity.
//  - Timestamps that do not increase are taken as one frame interval after the previous frame.
#pragma once

#include "track/assignment.h"
#include "track/one_euro.h"

#include <opencv2/core/types.hpp>

#include <array>
#include <optional>
#include <vector>

namespace velsark::host {

struct TrackerSettings {
    // The gate: fraction of the frame diagonal per frame interval. 0.05 is 48 px a frame on a 768 x
    // 576 camera at 10 frames a second, about three times a brisk walker's 17 px, with room for a
    // blob's centre to move by half a person when it splits or merges.
    double maxJump = 0.05;
    double keepSeconds = 0.5;  // how long a track may be missing from the frames and keep its identity
    int confirmFrames = 3;
    std::optional<OneEuroSettings> smoothing = OneEuroSettings{};  // none: positions as measured
};

// A detection: a blob's centre in frame pixels (column, row from the top) and its area in pixels.
struct Detection {
    cv::Point2d centre;
    double area = 0.0;
};

// A confirmed track as it stands after a frame.
struct TrackView {
    long id = 0;            // 1, 2, 3, ... in order of confirmation, never reused in a run
    cv::Point2d position;   // smoothed, frame pixels
    cv::Point2d velocity;   // frame pixels per second, from the smoothed track
    int detection = -1;     // this frame's detection it holds, -1 when it holds none
    bool grouped = false;   // it shares a merged blob this frame (its position is predicted)
    double lastSeen = 0.0;  // the latest time it was seen, on its own or in a group
};

class Tracker {
public:
    // frame: the frame's size in pixels; framePeriod: seconds from one frame to the next at the
    // input's nominal rate, the unit of the gate. Throws std::invalid_argument for settings out of range.
    Tracker(const TrackerSettings& settings, cv::Size frame, double framePeriod);

    // Takes one frame's detections at `timestamp` seconds.
    void update(const std::vector<Detection>& detections, double timestamp);

    // Per detection of the last update, the confirmed track it continues, or 0 for none (it is
    // tentative, or a leftover).
    const std::vector<long>& trackOfDetection() const { return trackOf_; }
    // The confirmed tracks alive after the last update (seen within keepSeconds), by identity.
    const std::vector<TrackView>& alive() const { return alive_; }
    // Tentative tracks after the last update, for tests and diagnostics.
    size_t tentativeCount() const { return tentative_.size(); }

    double gateRadius() const { return gate_; }  // pixels per frame interval

private:
    struct Track {
        long id = 0;  // 0 while tentative
        int hits = 0;
        double lastSeen = 0.0;
        cv::Point2d measured, smoothed, velocity;
        std::optional<OneEuroFilter> filter;
        double area = 0.0;       // its own blobs' area, smoothed; not updated inside a group
        bool heldGroup = false;  // it held a group's blob in the frame before
        // This frame's prediction, gate and outcome.
        cv::Point2d predicted;
        double radius = 0.0;
        int detection = -1;
        int group = -1;  // the merged detection it shares this frame, -1 when none
    };
    // A detection's place in the grid, cells one after the other.
    struct Slot {
        cv::Point2d centre;
        int detection;
    };

    void predict(double now, double step);
    void buildGrid(const std::vector<Detection>& detections);
    // visit(from, to) for each run of slots that may lie within radius of centre.
    template <class Visit>
    void forEachNear(const cv::Point2d& centre, double radius, Visit&& visit) const;
    void assignStage(std::vector<Track>& stage, int firstHolder);
    size_t nearestCandidates(const Track& track, bool first, size_t pairs);
    size_t gatedCandidates(const Track& track, bool first, size_t pairs);
    size_t keepNearest(size_t first, size_t end);
    void findGroups(const std::vector<Detection>& detections, double previousTime);
    void coastInGroup(Track& track, const Detection& group, double now);
    void updateTrack(Track& track, const cv::Point2d& centre, double now);
    void startTrack(const Detection& detection, int index, double now);
    void forgetExpired(double now);
    void publish(size_t detectionCount);
    Track& holderOf(int detection);

    TrackerSettings settings_;
    double framePeriod_;
    double gate_;  // pixels in one frame interval
    double cell_, inverseCell_;
    int gridColumns_ = 0, gridRows_ = 0;
    std::optional<double> lastTime_;
    long nextId_ = 1;
    std::vector<Track> confirmed_;  // in the order of their identities
    std::vector<Track> tentative_;
    // Reused from frame to frame.
    std::vector<int> cellStart_, cellFill_;
    std::vector<Slot> slots_;
    std::vector<int> rowStart_, pairColumn_;  // a stage's pairs for the solver, row by row
    std::vector<double> pairCost_, missCosts_;
    std::array<std::pair<double, int>, 16> nearest_{};  // one track's nearest candidates, by cost
    std::vector<std::pair<double, int>> selection_;
    std::vector<int> holder_;  // per detection: confirmed_[k] as k, tentative_[k] as confirmed_.size() + k; -1 none
    GatedAssignment solver_;
    std::vector<long> trackOf_;
    std::vector<TrackView> alive_;
};

}  // namespace velsark::host
