// The whole frame through the loaded plugin's plugMain, beside the bare OpenCV calls of the same
// frame (the floor): per frame size with 10 blobs, and with 1000 small blobs; "Cleanse" and "Show
// Contours" on; and OpenCV's default thread count against one thread.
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
#include <vector>

using namespace velsark;  // hostkit::

namespace {

using benchscene::plugin;
using benchscene::runFrames;
using benchscene::Scene;
using benchscene::sceneFor;
using benchscene::ThreadCount;

// One benchmark configuration, passed by value to the benchmark function. The blob count picks the
// scene and is also the cap on contours, so a case measures as many blobs as its scene was asked
// for.
struct Case {
    int width, height;
    size_t blobs;
    bool cleanse = false, contours = false;
    int threads = 0;  // 0: OpenCV's default
};

// Times processFrame alone: the scene, the instance and its parameters are set up before runFrames
// starts.
void pluginFrames(benchmark::State& state, Case c) {
    const Scene& scene = sceneFor(c.width, c.height, c.blobs);
    ThreadCount threads(c.threads);
    const hostkit::Instance instance(plugin(), uint32_t(c.width), uint32_t(c.height));
    instance.setParameter("Max Countours", float(c.blobs));
    instance.setParameter("Cleanse", c.cleanse ? 1.0f : 0.0f);
    instance.setParameter("Show Contours", c.contours ? 1.0f : 0.0f);
    runFrames(state, scene, [&](uint8_t* frame) { instance.processFrame(frame); });
    // Read after the timed frames, so it counts the contours the plugin published for the last
    // one, one bin size per contour.
    state.counters["blobs"] = double(instance.spread("Contours BinSize").size());
}

// The OpenCV calls of a frame alone, on images made once: colour to gray, threshold, gray to colour,
// the contour list, and the moments of the first contours up to the cap.
void floorFrames(benchmark::State& state, Case c) {
    const Scene& scene = sceneFor(c.width, c.height, c.blobs);
    ThreadCount threads(c.threads);
    const CvSize size = cvSize(c.width, c.height);
    // Only a header: its pixels are the frame's own buffer, attached for each frame below, so the
    // deleter must release the header and never the data. Its rows are padded to 4 bytes, which
    // adds nothing at the widths used here (640 * 3 = 1920 bytes).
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
        // On 8-bit gray the cut falls between 127, which becomes 0, and 128, which becomes 255.
        cvThreshold(gray.get(), gray.get(), 127.5, 255.0, CV_THRESH_BINARY);
        // Writes through the header into the frame just read, so the input picture is gone after
        // this call.
        cvCvtColor(gray.get(), header.get(), CV_GRAY2BGR);
        // Drops the previous frame's contours but keeps the memory for reuse; without it the
        // storage would grow with every frame.
        cvClearMemStorage(storage.get());
        CvSeq* contour = nullptr;
        cvFindContours(gray.get(), storage.get(), &contour, sizeof(CvContour), CV_RETR_LIST, CV_CHAIN_APPROX_SIMPLE,
                       cvPoint(0, 0));
        blobs = 0;
        // The cap also keeps the index inside moments, which holds exactly c.blobs entries. With
        // no contour found the pointer stays null and the count is 0.
        for (; contour != nullptr && blobs < c.blobs; contour = contour->h_next) cvMoments(contour, &moments[blobs++], 0);
        benchmark::DoNotOptimize(moments.data());
    });
    state.counters["blobs"] = double(blobs);
}

// Gives for example "frame/640x480/blobs:10/plugin". Switches and thread count are not part of it,
// so the last word must tell such cases apart.
std::string caseName(const Case& c, const char* what) {
    std::string name = "frame/" + std::to_string(c.width) + "x" + std::to_string(c.height) + "/blobs:" +
                       std::to_string(c.blobs) + "/" + what;
    return name;
}

void registerCases() {
    const int sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}};
    auto add = [](const Case& c, const char* what, void (*fn)(benchmark::State&, Case)) {
        // Real time, because OpenCV may spread work over threads whose CPU time the main thread's
        // clock would not show.
        benchmark::RegisterBenchmark(caseName(c, what).c_str(), fn, c)->Unit(benchmark::kMicrosecond)->UseRealTime();
    };
    for (const auto& s : sizes) {
        const Case base{s[0], s[1], 10};
        add(base, "plugin", pluginFrames);
        add(base, "floor", floorFrames);
        Case cleanse = base;
        cleanse.cleanse = true;
        add(cleanse, "plugin_cleanse", pluginFrames);
        Case contours = base;
        contours.contours = true;
        add(contours, "plugin_contours", pluginFrames);
        Case single = base;
        single.threads = 1;
        add(single, "plugin_1thread", pluginFrames);
        add(single, "floor_1thread", floorFrames);
    }
    const Case many{1280, 720, 1000};
    add(many, "plugin", pluginFrames);
    add(many, "floor", floorFrames);
    Case manySingle = many;
    manySingle.threads = 1;
    add(manySingle, "plugin_1thread", pluginFrames);
}

}  // namespace

int main(int argc, char** argv) {
    registerCases();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever is left is a mistake and ends the
    // program before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Taken before a case can change the thread count, so the report records the default.
    benchmark::AddCustomContext("opencv_threads", std::to_string(cv::getNumThreads()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
