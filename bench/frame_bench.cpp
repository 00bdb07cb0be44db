// The whole frame through the loaded plugin's plugMain, beside the bare OpenCV calls of the same
// frame (the chain, named "floor" in the results): per frame size with 10 blobs, and with 1000 small
// blobs; "Cleanse" and "Show Contours" on; each with OpenCV's default thread count and with one
// thread. And the memory floor: one read and one write of the frame on one thread, what no frame can
// go below.
#include "bench_scene.h"
#include "hostkit.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace velsark;  // hostkit::

namespace {

using benchscene::plugin;
using benchscene::runFrames;
using benchscene::Scene;
using benchscene::ThreadCount;
using benchscene::sceneFor;

struct Case {
    int width, height;
    size_t blobs;
    bool cleanse = false, contours = false;
    int threads = 0;  // 0: OpenCV's default
};

// One instance per case for the whole program, its settings made once and its first frames run before
// any timing: "Show Contours" learns its edges in an instance's first frames (a few a frame, each a
// millisecond or so; README), which a show pays once. What is timed is the steady state.
const hostkit::Instance& instanceFor(const Case& c) {
    const hostkit::PluginFile& file = plugin();  // made first, so that it goes after the instances
    static std::vector<std::pair<std::string, std::unique_ptr<hostkit::Instance>>> made;
    const std::string key = std::to_string(c.width) + "x" + std::to_string(c.height) + "/" + std::to_string(c.blobs) +
                            (c.cleanse ? "/cleanse" : "") + (c.contours ? "/contours" : "");
    for (const auto& m : made)
        if (m.first == key) return *m.second;
    auto instance = std::make_unique<hostkit::Instance>(file, uint32_t(c.width), uint32_t(c.height));
    instance->setParameter("Max Countours", float(c.blobs));
    instance->setParameter("Cleanse", c.cleanse ? 1.0f : 0.0f);
    instance->setParameter("Show Contours", c.contours ? 1.0f : 0.0f);
    const Scene& scene = sceneFor(c.width, c.height, c.blobs);
    std::vector<uint8_t> frame(scene.frames[0].size());
    for (int pass = 0; pass < (c.contours ? 25 : 1); ++pass)
        for (const std::vector<uint8_t>& f : scene.frames) {
            std::memcpy(frame.data(), f.data(), frame.size());
            instance->processFrame(frame.data());
        }
    made.emplace_back(key, std::move(instance));
    return *made.back().second;
}

void pluginFrames(benchmark::State& state, Case c) {
    const Scene& scene = sceneFor(c.width, c.height, c.blobs);
    ThreadCount threads(c.threads);
    const hostkit::Instance& instance = instanceFor(c);
    runFrames(state, scene, [&](uint8_t* frame) { instance.processFrame(frame); });
    state.counters["blobs"] = double(instance.spread("Contours BinSize").size());
}

// The OpenCV calls of a frame alone, on images made once: colour to gray, threshold, gray to colour,
// the contour list, and the moments of the first contours up to the cap.
void floorFrames(benchmark::State& state, Case c) {
    const Scene& scene = sceneFor(c.width, c.height, c.blobs);
    ThreadCount threads(c.threads);
    const CvSize size = cvSize(c.width, c.height);
    std::unique_ptr<IplImage, void (*)(IplImage*)> header(cvCreateImageHeader(size, IPL_DEPTH_8U, 3),
                                                          [](IplImage* p) { cvReleaseImageHeader(&p); });
    std::unique_ptr<IplImage, void (*)(IplImage*)> gray(cvCreateImage(size, IPL_DEPTH_8U, 1),
                                                        [](IplImage* p) { cvReleaseImage(&p); });
    std::unique_ptr<CvMemStorage, void (*)(CvMemStorage*)> storage(cvCreateMemStorage(0),
                                                                   [](CvMemStorage* p) { cvReleaseMemStorage(&p); });
    header->origin = IPL_ORIGIN_BL;
    std::vector<CvMoments> moments(c.blobs);
    size_t blobs = 0;
    runFrames(state, scene, [&](uint8_t* frame) {
        header->imageData = reinterpret_cast<char*>(frame);
        cvCvtColor(header.get(), gray.get(), CV_BGR2GRAY);
        cvThreshold(gray.get(), gray.get(), 127.5, 255.0, CV_THRESH_BINARY);
        cvCvtColor(gray.get(), header.get(), CV_GRAY2BGR);
        cvClearMemStorage(storage.get());
        CvSeq* contour = nullptr;
        cvFindContours(gray.get(), storage.get(), &contour, sizeof(CvContour), CV_RETR_LIST, CV_CHAIN_APPROX_SIMPLE,
                       cvPoint(0, 0));
        blobs = 0;
        for (; contour != nullptr && blobs < c.blobs; contour = contour->h_next) cvMoments(contour, &moments[blobs++], 0);
        benchmark::DoNotOptimize(moments.data());
    });
    state.counters["blobs"] = double(blobs);
}

// Every byte of the frame read and written back changed, 16 bytes at a time, on one thread.
void memoryFloor(benchmark::State& state, Case c) {
    const Scene& scene = sceneFor(c.width, c.height, c.blobs);
    runFrames(state, scene, [&](uint8_t* frame) {
        const size_t n = scene.frames[0].size();
        for (size_t k = 0; k < n; ++k) frame[k] = uint8_t(frame[k] ^ 0xFF);
        benchmark::DoNotOptimize(frame);
    });
}

std::string caseName(const Case& c, const char* what) {
    std::string name = "frame/" + std::to_string(c.width) + "x" + std::to_string(c.height) + "/blobs:" +
                       std::to_string(c.blobs) + "/" + what;
    return name;
}

void registerCases() {
    const int sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}};
    auto add = [](const Case& c, const char* what, void (*fn)(benchmark::State&, Case)) {
        benchmark::RegisterBenchmark(caseName(c, what).c_str(), fn, c)->Unit(benchmark::kMicrosecond)->UseRealTime();
    };
    for (const auto& s : sizes) {
        for (int threads : {0, 1}) {
            const std::string suffix = threads == 1 ? "_1thread" : "";
            Case base{s[0], s[1], 10};
            base.threads = threads;
            add(base, ("plugin" + suffix).c_str(), pluginFrames);
            add(base, ("floor" + suffix).c_str(), floorFrames);
            Case cleanse = base;
            cleanse.cleanse = true;
            add(cleanse, ("plugin_cleanse" + suffix).c_str(), pluginFrames);
            Case contours = base;
            contours.contours = true;
            add(contours, ("plugin_contours" + suffix).c_str(), pluginFrames);
        }
        add(Case{s[0], s[1], 10}, "memory_floor", memoryFloor);
    }
    for (int threads : {0, 1}) {
        Case many{1280, 720, 1000};
        many.threads = threads;
        add(many, threads == 1 ? "plugin_1thread" : "plugin", pluginFrames);
        add(many, threads == 1 ? "floor_1thread" : "floor", floorFrames);
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("opencv_threads", std::to_string(cv::getNumThreads()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
