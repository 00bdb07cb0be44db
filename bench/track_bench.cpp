// The tracker's cost per frame at scale (the goal: at most 0.3 ms at 1000 blobs), on scenes played
// in a loop, the tracker's state carried from frame to frame as in a run, with the default settings:
//   grid   the frame benchmark's 40 x 25 discs at 1280 x 720, each moving by up to 3 px a frame
//          (every gate of 73 px holds about 18 of them)
//   crowd  1000 objects on circles of 30 to 60 px through one another at 640 x 480, so that every
//          gate holds about 16 of them and identities are contested everywhere
//   churn  the grid with 5 % of the discs missing and 5 % specks at random places in every frame,
//          with a gate that suits discs 32 px apart (--max-jump 0.01, 15 px); and the same with the
//          default gate, where a track whose disc is missing takes a neighbour's and identities
//          shift through the crowd (the tracker's header says why), which costs a search each.
#include "track/track.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using velsark::host::Detection;
using velsark::host::Tracker;
using velsark::host::TrackerSettings;

constexpr int kLoopFrames = 64;  // the scenes' motion repeats after this many frames
constexpr double kPi = 3.14159265358979323846;

struct Scene {
    cv::Size frame;
    std::vector<std::vector<Detection>> frames;
};

// 100 discs as 10 x 10, 1000 as the frame benchmark's 40 x 25, 3000 as 75 x 40.
Scene gridScene(size_t blobs, double missing) {
    Scene scene{{1280, 720}, {}};
    const int columns = blobs == 100 ? 10 : blobs == 1000 ? 40 : 75, rows = int(blobs) / columns;
    const double cellW = 1280.0 / columns, cellH = 720.0 / rows;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int f = 0; f < kLoopFrames; ++f) {
        std::vector<Detection> detections;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                const int k = r * columns + c;
                if (unit(rng) < missing) continue;
                const double phase = 2 * kPi * f / kLoopFrames;
                detections.push_back({{(c + 0.5) * cellW + 2 * std::sin(phase * 7 + k), (r + 0.5) * cellH + 2 * std::cos(phase * 5 + k)},
                                      80.0 + k % 4 * 20});
            }
        const size_t specks = size_t(missing * double(blobs));
        for (size_t s = 0; s < specks; ++s) detections.push_back({{unit(rng) * 1280, unit(rng) * 720}, 4.0});
        scene.frames.push_back(detections);
    }
    return scene;
}

Scene crowdScene(size_t blobs) {
    Scene scene{{640, 480}, {}};
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> x(0, 640), y(0, 480), radius(30, 60), phase(0, 2 * kPi);
    struct Walker {
        cv::Point2d centre;
        double radius, phase, turn;
    };
    std::vector<Walker> walkers;
    for (size_t k = 0; k < blobs; ++k) walkers.push_back({{x(rng), y(rng)}, radius(rng), phase(rng), k % 2 ? 1.0 : -1.0});
    for (int f = 0; f < kLoopFrames; ++f) {
        std::vector<Detection> detections;
        for (const Walker& w : walkers) {
            const double a = w.phase + w.turn * 2 * kPi * f / kLoopFrames;
            detections.push_back({w.centre + cv::Point2d(std::cos(a), std::sin(a)) * w.radius, 300.0});
        }
        scene.frames.push_back(detections);
    }
    return scene;
}

void runTracker(benchmark::State& state, const Scene& scene, double maxJump) {
    TrackerSettings settings;
    settings.maxJump = maxJump;
    Tracker tracker(settings, scene.frame, 0.1);
    long frame = 0;
    size_t blobs = 0;
    for (auto _ : state) {
        const std::vector<Detection>& detections = scene.frames[size_t(frame % kLoopFrames)];
        tracker.update(detections, 0.1 * double(frame));
        blobs += detections.size();
        ++frame;
        benchmark::DoNotOptimize(tracker.trackOfDetection().data());
    }
    state.counters["blobs"] = double(blobs) / double(frame);
    state.counters["alive"] = double(tracker.alive().size());
}

void registerAll() {
    const double defaultGate = TrackerSettings{}.maxJump;
    const auto add = [](const std::string& name, std::shared_ptr<const Scene> scene, double maxJump) {
        benchmark::RegisterBenchmark(name.c_str(), [scene, maxJump](benchmark::State& s) {
            runTracker(s, *scene, maxJump);
        })->Unit(benchmark::kMicrosecond);
    };
    for (const size_t blobs : {100, 1000, 3000}) {
        const std::string n = std::to_string(blobs);
        add("track/" + n + "/grid", std::make_shared<const Scene>(gridScene(blobs, 0.0)), defaultGate);
        add("track/" + n + "/crowd", std::make_shared<const Scene>(crowdScene(blobs)), defaultGate);
    }
    const auto churn = std::make_shared<const Scene>(gridScene(1000, 0.05));
    add("track/1000/churn", churn, 0.01);
    add("track/1000/churn_default_gate", churn, defaultGate);
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
