// The synthetic scenes the benchmarks share, as host frames: ten bright ellipses sized with the frame,
// or a 40 x 25 grid of 1000 small discs, on a darker shaded background, looping over a few frames in
// which the blobs move a little; the built plugin file they run on; OpenCV's thread count for a scope.
#pragma once

#include "hostkit.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace benchscene {

constexpr int kSceneFrames = 8;

inline const velsark::hostkit::PluginFile& plugin() {
    static const velsark::hostkit::PluginFile loaded(VELSARK_PLUGIN_PATH);
    return loaded;
}

inline cv::Mat background(int width, int height) {
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(30 + 40 * x / width), uint8_t(40 + 30 * y / height), 50);
    return picture;
}

// Frame f of the scene with `blobs` blobs (10, or the 1000-disc grid), top-down.
inline cv::Mat scenePicture(int width, int height, size_t blobs, int f) {
    cv::Mat picture = background(width, height);
    if (blobs != 1000) {
        const double unit = height / 480.0;
        for (int b = 0; b < 10; ++b) {
            const double angle = 2 * M_PI * b / 10 + 0.05 * f;
            const cv::Point centre(int(width / 2 + 0.35 * width * std::cos(angle)), int(height / 2 + 0.35 * height * std::sin(angle)));
            const cv::Size axes(int(unit * (20 + 4 * b)), int(unit * (10 + 2 * (b % 4))));
            cv::ellipse(picture, centre, axes, 18.0 * b + 3 * f, 0, 360, cv::Scalar(200, 210, 190), cv::FILLED, cv::LINE_8);
        }
        return picture;
    }
    const int columns = 40, rows = 25;
    const double cellW = double(width) / columns, cellH = double(height) / rows;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int k = r * columns + c;
            const cv::Point centre(int((c + 0.5) * cellW + 2 * std::sin(0.7 * f + k)), int((r + 0.5) * cellH + 2 * std::cos(0.5 * f + k)));
            cv::circle(picture, centre, 5 + k % 4, cv::Scalar(220, 220, 220), cv::FILLED, cv::LINE_8);
        }
    return picture;
}

// OpenCV's threads set for a scope (0: left as they are), and put back after it.
class ThreadCount {
public:
    explicit ThreadCount(int threads) : saved_(cv::getNumThreads()) {
        if (threads > 0) cv::setNumThreads(threads);
    }
    ~ThreadCount() { cv::setNumThreads(saved_); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int saved_;
};

struct Scene {
    int width, height;
    size_t blobs;
    std::vector<std::vector<uint8_t>> frames;  // host frames: bottom row first, padded rows
};

// Each scene is made once per program.
inline const Scene& sceneFor(int width, int height, size_t blobs) {
    static std::vector<std::unique_ptr<Scene>> made;
    for (const auto& s : made)
        if (s->width == width && s->height == height && s->blobs == blobs) return *s;
    auto scene = std::make_unique<Scene>(Scene{width, height, blobs, {}});
    for (int f = 0; f < kSceneFrames; ++f) scene->frames.push_back(velsark::hostkit::toHostFrame(scenePicture(width, height, blobs, f)));
    made.push_back(std::move(scene));
    return *made.back();
}

// Host frames are processed in place, so each frame starts from a fresh copy, outside the timing.
template <class Work>
void runFrames(benchmark::State& state, const Scene& scene, Work work) {
    std::vector<uint8_t> frame(scene.frames[0].size());
    size_t f = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(frame.data(), scene.frames[f].data(), frame.size());
        f = (f + 1) % scene.frames.size();
        state.ResumeTiming();
        work(frame.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace benchscene
