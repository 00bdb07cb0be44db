// The synthetic scenes the benchmarks share (scene_pictures.h) as host frames, looping over a few
// frames in which the blobs move a little; the built plugin file they run on; OpenCV's thread count
// for a scope.
#pragma once

#include "hostkit.h"
#include "scene_pictures.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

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

// Host frames are processed in place, so each frame starts from a fresh copy, outside the timing;
// `before`, also outside it, brings the fresh frame to the work timed.
template <class Work, class Before>
void runFrames(benchmark::State& state, const Scene& scene, Work work, Before before) {
    std::vector<uint8_t> frame(scene.frames[0].size());
    size_t f = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(frame.data(), scene.frames[f].data(), frame.size());
        f = (f + 1) % scene.frames.size();
        before(frame.data());
        state.ResumeTiming();
        work(frame.data());
        benchmark::ClobberMemory();
    }
}
template <class Work>
void runFrames(benchmark::State& state, const Scene& scene, Work work) {
    runFrames(state, scene, work, [](uint8_t*) {});
}

// OpenCV's thread count for one benchmark, the one it found put back after: 0 keeps the default.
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

}  // namespace benchscene
