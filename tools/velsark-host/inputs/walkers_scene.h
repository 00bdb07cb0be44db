// The walkers scene: a camera's view with known truth, for the preparation stage and the tracker.
// A textured floor under slowly drifting light, with sensor noise; five people-sized shapes walk in
// and out at known paths and speeds; one passes wholly behind a post for half a second (frames 180
// to 194), two cross (overlapping in frames 226 to 234), one stands still for three seconds (160 to
// 250), one is already walking when the scene starts; specks flicker. The same frame number always
// gives the same picture and the same truth (a fixed seed), and the scene repeats after kFrames.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace velsark::host::walkers {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFramesPerSecond = 30.0;
constexpr long kFrames = 400;

// Every walker's silhouette (a body and a head) fills a box of this size about its centre.
constexpr double kWalkerWidth = 26.0;
constexpr double kWalkerHeight = 70.0;
// The post: part of the floor, in front of the walkers.
inline const cv::Rect kPost{284, 250, 72, 96};
// Each channel of the noise lies within this many levels of the noiseless picture.
constexpr int kNoiseBound = 10;
// Each walker differs from the floor under it by at least this much in some channel, before noise;
// the noiseless floors of any two frames differ by at most kFloorDrift in each channel (the light).
constexpr int kWalkerContrast = 80;
constexpr int kFloorDrift = 9;

struct Walker {
    int id;               // 1 to 5, the same for the whole scene
    cv::Point2d centre;   // the middle of its box, in pixels from the top left (may lie outside)
    cv::Rect2d box;       // the whole silhouette's box, seen or not
    long visiblePixels;   // pixels of the picture drawn at least half in its colour
    cv::Rect visibleBox;  // their bounding box (empty when none)
    bool occluded;        // part of it in the picture is hidden by the post or a walker in front
    bool hidden() const { return visiblePixels == 0; }
};

struct Truth {
    long frame;                    // within the scene, 0 to kFrames - 1
    std::vector<Walker> walkers;   // those with any part in the picture, by id
    std::vector<cv::Rect> specks;  // the specks showing in this frame
};

Truth truth(long n);

// Frame n, top-down BGR, kWidth x kHeight.
void render(long n, cv::Mat& frame);
// The empty scene (floor and post) under frame n's light, with or without frame n's noise.
void renderEmpty(long n, cv::Mat& frame, bool withNoise);

}  // namespace velsark::host::walkers
