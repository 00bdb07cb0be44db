// The preparation stage at 768 x 576 on one thread, frame by frame on real footage, beside the
// plugin's own time on the pictures it prepares at the real-footage recipe's settings: the goal is a
// stage whose median frame costs no more than the plugin's. The plugin on the camera's own frames at
// the same settings shows what it costs a host without the stage. Also what the choices behind the
// stage's default cost: the adaptive model at other scales, OpenCV's thread pool, and MOG2 alone
// (at each scale, with fewer mixtures, and without updating its model).
// Usage: prepare_bench VIDEO [benchmark flags]; the VIDEO's frames are scaled to 768 x 576.
#include "bench_scene.h"
#include "hostkit.h"
#include "prepare/prepare.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velsark;  // hostkit::, host::

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using benchscene::ThreadCount;

constexpr int kWidth = 768, kHeight = 576;
constexpr size_t kMostFrames = 300;
// The real-footage recipe's plugin settings (people on a floor): the plugin's defaults, at
// velsark-host's cap on outlines. The plugin's median is measured at these.
constexpr float kThreshold = 0.5f, kCleanse = 0.0f, kMaxContours = 100000.0f;

std::string video;
fs::path work;

struct Clip {
    std::vector<cv::Mat> frames;
    double framesPerSecond = 10.0;
};

const Clip& clip() {
    static const Clip made = [] {
        Clip c;
        cv::VideoCapture capture(video);
        if (!capture.isOpened()) throw std::runtime_error("cannot read " + video);
        if (capture.get(cv::CAP_PROP_FPS) > 0) c.framesPerSecond = capture.get(cv::CAP_PROP_FPS);
        for (cv::Mat f; c.frames.size() < kMostFrames && capture.read(f);) {
            cv::Mat sized;
            if (f.size() != cv::Size(kWidth, kHeight)) cv::resize(f, sized, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
            else sized = f.clone();
            c.frames.push_back(sized);
        }
        if (c.frames.empty()) throw std::runtime_error("no frames in " + video);
        return c;
    }();
    return made;
}

// A mask: the top rows (buildings, the car park) and a strip along the left edge are never looked at.
const std::string& maskFile() {
    static const std::string path = [] {
        cv::Mat mask(kHeight, kWidth, CV_8UC1, cv::Scalar(255));
        cv::rectangle(mask, cv::Rect(0, 0, kWidth, 96), cv::Scalar(0), cv::FILLED);
        cv::rectangle(mask, cv::Rect(0, 0, 24, kHeight), cv::Scalar(0), cv::FILLED);
        const std::string file = (work / "mask.png").string();
        cv::imwrite(file, mask);
        return file;
    }();
    return path;
}

// Per-frame times of a run: the median, the 95th percentile and the mean, in microseconds.
void reportFrames(benchmark::State& state, std::vector<double> seconds) {
    if (seconds.empty()) return;
    std::sort(seconds.begin(), seconds.end());
    double sum = 0.0;
    for (double s : seconds) sum += s;
    state.counters["median_us"] = 1e6 * seconds[seconds.size() / 2];
    state.counters["p95_us"] = 1e6 * seconds[std::min(seconds.size() - 1, seconds.size() * 95 / 100)];
    state.counters["mean_us"] = 1e6 * sum / static_cast<double>(seconds.size());
    state.counters["frames"] = static_cast<double>(seconds.size());
}

host::PrepareOptions options(const std::vector<std::pair<const char*, std::string>>& args) {
    host::PrepareOptions o;
    for (const auto& [name, value] : args)
        if (const std::string reason = host::parsePrepareOption(name, value, o); !reason.empty()) throw std::runtime_error(reason);
    return o;
}

struct StageCase {
    const char* name;
    std::vector<std::pair<const char*, std::string>> args;  // the stage's options; "--mask" gets the recipe's mask
    int threads = 1;                                        // 0: OpenCV's default
};

// The clip again and again, its clock going on, once the stage has learnt.
void stageFrames(benchmark::State& state, StageCase c) {
    auto args = c.args;
    for (auto& [name, value] : args)
        if (std::string(name) == "--mask") value = maskFile();
    host::Preparation preparation(options(args));
    const ThreadCount threads(c.threads);
    const Clip& frames = clip();
    std::vector<double> seconds;
    long n = 0;
    // Until the learning time is over, untimed: the frames measured are those of a stage at work.
    for (int pass = 0; pass < 10 && preparation.state() != host::PrepareState::kReady; ++pass)
        for (size_t f = 0; f < frames.frames.size() && preparation.state() != host::PrepareState::kReady; ++f)
            preparation.prepare(frames.frames[f], static_cast<double>(n++) / frames.framesPerSecond);
    for (auto _ : state) {
        double total = 0.0;
        for (const cv::Mat& frame : frames.frames) {
            const auto start = Clock::now();
            const cv::Mat& shown = preparation.prepare(frame, static_cast<double>(n++) / frames.framesPerSecond);
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            benchmark::DoNotOptimize(shown.data);
            total += took;
            if (preparation.state() == host::PrepareState::kReady) seconds.push_back(took);
        }
        state.SetIterationTime(total);
    }
    reportFrames(state, std::move(seconds));
}

// The goal's stage: adaptive, blur 2 and a mask.
const StageCase kGoalStage{"prepare/adaptive/blur:2/mask/1thread", {{"--background", "adaptive"}, {"--blur", "2"}, {"--mask", ""}}};
// The recipe for people on a floor (docs/real-footage.md), its preparation.
const StageCase kRecipeStage{"prepare/adaptive/recipe/1thread", {{"--background", "adaptive"}, {"--model-scale", "0.25"}, {"--blur", "3"}}};

// What the recipe's stage shows the plugin, as host frames: learning frames left out, the clip run
// again (its clock going on) when it is shorter than the learning time.
const std::vector<std::vector<uint8_t>>& preparedFrames() {
    static const std::vector<std::vector<uint8_t>> made = [] {
        auto args = kRecipeStage.args;
        for (auto& [name, value] : args)
            if (std::string(name) == "--mask") value = maskFile();
        host::Preparation preparation(options(args));
        std::vector<std::vector<uint8_t>> frames;
        long n = 0;
        for (int pass = 0; pass < 10 && frames.size() < clip().frames.size(); ++pass)
            for (const cv::Mat& frame : clip().frames) {
                const cv::Mat& shown = preparation.prepare(frame, static_cast<double>(n++) / clip().framesPerSecond);
                if (preparation.state() == host::PrepareState::kReady) frames.push_back(hostkit::toHostFrame(shown));
            }
        if (frames.empty()) throw std::runtime_error("the stage learnt for the whole clip, ten times over");
        return frames;
    }();
    return made;
}

// The camera's frames as host frames, for the plugin without a preparation.
const std::vector<std::vector<uint8_t>>& rawFrames() {
    static const std::vector<std::vector<uint8_t>> made = [] {
        std::vector<std::vector<uint8_t>> frames;
        for (const cv::Mat& frame : clip().frames) frames.push_back(hostkit::toHostFrame(frame));
        return frames;
    }();
    return made;
}

// The plugin at the recipe's settings, on the pictures the recipe prepares (what it is shown in the
// recipe) or on the camera's frames themselves (what a host without the stage would show it); each
// frame is copied into the host frame outside the timing, since the plugin works in place.
void pluginFrames(benchmark::State& state, bool prepared) {
    const ThreadCount threads(1);
    const auto& frames = prepared ? preparedFrames() : rawFrames();
    const hostkit::Instance instance(benchscene::plugin(), kWidth, kHeight);
    instance.setParameter("Threshold", kThreshold);
    instance.setParameter("Cleanse", kCleanse);
    instance.setParameter("Max Countours", kMaxContours);
    std::vector<uint8_t> frame(frames.front().size());
    std::vector<double> seconds;
    double blobs = 0.0;
    for (auto _ : state) {
        double total = 0.0;
        for (const auto& prepared : frames) {
            std::memcpy(frame.data(), prepared.data(), frame.size());
            const auto start = Clock::now();
            instance.processFrame(frame.data());
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            total += took;
            seconds.push_back(took);
            blobs += static_cast<double>(instance.spreadCount(instance.plugin().outputIndex("ID")));
        }
        state.SetIterationTime(total);
    }
    state.counters["blobs_per_frame"] = blobs / static_cast<double>(seconds.size());
    reportFrames(state, std::move(seconds));
}

struct ModelCase {
    double scale;
    int mixtures;
    double rate;  // per frame; 0: the model is not updated
};

// MOG2 alone on the clip already scaled (INTER_AREA) to the model's size, one thread.
void modelFrames(benchmark::State& state, ModelCase c) {
    const ThreadCount threads(1);
    const cv::Size size(static_cast<int>(kWidth * c.scale), static_cast<int>(kHeight * c.scale));
    std::vector<cv::Mat> small;
    for (const cv::Mat& f : clip().frames) {
        cv::Mat s;
        cv::resize(f, s, size, 0, 0, cv::INTER_AREA);
        small.push_back(s);
    }
    auto model = cv::createBackgroundSubtractorMOG2(500, 16.0, true);
    model->setNMixtures(c.mixtures);
    cv::Mat foreground;
    for (const cv::Mat& s : small) model->apply(s, foreground, 0.01);  // a model that has seen the clip
    std::vector<double> seconds;
    for (auto _ : state) {
        double total = 0.0;
        for (const cv::Mat& s : small) {
            const auto start = Clock::now();
            model->apply(s, foreground, c.rate);
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            total += took;
            seconds.push_back(took);
        }
        state.SetIterationTime(total);
    }
    reportFrames(state, std::move(seconds));
}

void registerCases() {
    const auto add = [](const std::string& name, auto fn, auto c) {
        benchmark::RegisterBenchmark(name.c_str(), fn, c)->Unit(benchmark::kMillisecond)->UseManualTime();
    };
    add(kGoalStage.name, stageFrames, kGoalStage);
    benchmark::RegisterBenchmark("prepare/plugin/recipe/1thread", pluginFrames, true)->Unit(benchmark::kMillisecond)->UseManualTime();
    benchmark::RegisterBenchmark("prepare/plugin/recipe/camera_frames/1thread", pluginFrames, false)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    for (const char* scale : {"1", "0.5", "0.25", "0.2", "0.1667"}) {
        StageCase c{"", {{"--background", "adaptive"}, {"--blur", "2"}, {"--mask", ""}, {"--model-scale", scale}}};
        add(std::string("prepare/adaptive/blur:2/mask/scale:") + scale + "/1thread", stageFrames, c);
    }
    add(kRecipeStage.name, stageFrames, kRecipeStage);
    StageCase pool = kGoalStage;
    pool.threads = 0;
    add("prepare/adaptive/blur:2/mask/threads", stageFrames, pool);
    add("prepare/learn/blur:2/mask/1thread", stageFrames, StageCase{"", {{"--background", "learn"}, {"--blur", "2"}, {"--mask", ""}}});
    for (double scale : {1.0, 0.5, 0.25, 0.125})
        for (int mixtures : {5, 3}) {
            char name[96];
            std::snprintf(name, sizeof name, "prepare/mog2/scale:%g/mixtures:%d", scale, mixtures);
            add(name, modelFrames, ModelCase{scale, mixtures, 0.001});
        }
    add("prepare/mog2/scale:0.125/mixtures:5/no_update", modelFrames, ModelCase{0.125, 5, 0.0});
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: prepare_bench VIDEO [benchmark flags]\n");
        return 2;
    }
    video = argv[1];
    char folder[] = "/tmp/prepare-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    work = folder;
    registerCases();
    benchmark::AddCustomContext("frames", std::to_string(clip().frames.size()) + " of " + video + " at 768x576");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(work);
    return 0;
}
