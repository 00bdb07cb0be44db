// The whole frame through the loaded plugin's plugMain, beside the bare OpenCV calls of the same
// frame (the floor): per frame size with 10 blobs, and with 1000 small blobs; "Cleanse" and "Show
// Contours" on; and OpenCV's default thread count against one thread.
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

namespace {

constexpr int kSceneFrames = 8;  // the scene loops over this many frames, its blobs moving a little

// A synthetic scene: bright ellipses of several sizes and directions on a darker, gently shaded
// background, as host frames (bottom row first, padded rows).
struct Scene {
    int width, height;
    size_t blobs;
    std::vector<std::vector<uint8_t>> frames;
};

cv::Mat background(int width, int height) {
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(30 + 40 * x / width), uint8_t(40 + 30 * y / height), 50);
    return picture;
}

// Ten blobs spread over the frame, sized with it.
Scene tenBlobScene(int width, int height) {
    Scene scene{width, height, 10, {}};
    const double unit = height / 480.0;
    for (int f = 0; f < kSceneFrames; ++f) {
        cv::Mat picture = background(width, height);
        for (int b = 0; b < 10; ++b) {
            const double angle = 2 * M_PI * b / 10 + 0.05 * f;
            const cv::Point centre(int(width / 2 + 0.35 * width * std::cos(angle)),
                                   int(height / 2 + 0.35 * height * std::sin(angle)));
            const cv::Size axes(int(unit * (20 + 4 * b)), int(unit * (10 + 2 * (b % 4))));
            cv::ellipse(picture, centre, axes, 18.0 * b + 3 * f, 0, 360, cv::Scalar(200, 210, 190), cv::FILLED, cv::LINE_8);
        }
        scene.frames.push_back(hostkit::toHostFrame(picture));
    }
    return scene;
}

// A 40 x 25 grid of small discs: 1000 blobs, each moving a pixel or two from frame to frame.
Scene thousandBlobScene(int width, int height) {
    Scene scene{width, height, 1000, {}};
    const int columns = 40, rows = 25;
    const double cellW = double(width) / columns, cellH = double(height) / rows;
    for (int f = 0; f < kSceneFrames; ++f) {
        cv::Mat picture = background(width, height);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                const int k = r * columns + c;
                const cv::Point centre(int((c + 0.5) * cellW + 2 * std::sin(0.7 * f + k)),
                                       int((r + 0.5) * cellH + 2 * std::cos(0.5 * f + k)));
                cv::circle(picture, centre, 5 + k % 4, cv::Scalar(220, 220, 220), cv::FILLED, cv::LINE_8);
            }
        scene.frames.push_back(hostkit::toHostFrame(picture));
    }
    return scene;
}

const Scene& sceneFor(int width, int height, size_t blobs) {
    static std::vector<std::unique_ptr<Scene>> made;
    for (const auto& s : made)
        if (s->width == width && s->height == height && s->blobs == blobs) return *s;
    made.push_back(std::make_unique<Scene>(blobs == 1000 ? thousandBlobScene(width, height) : tenBlobScene(width, height)));
    return *made.back();
}

const hostkit::PluginFile& plugin() {
    static const hostkit::PluginFile loaded(VELSARK_PLUGIN_PATH);
    return loaded;
}

struct Case {
    int width, height;
    size_t blobs;
    bool cleanse = false, contours = false;
    int threads = 0;  // 0: OpenCV's default
};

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

class ThreadCount {
public:
    explicit ThreadCount(int threads) : saved_(cv::getNumThreads()) {
        if (threads > 0) cv::setNumThreads(threads);
    }
    ~ThreadCount() { cv::setNumThreads(saved_); }

private:
    int saved_;
};

void pluginFrames(benchmark::State& state, Case c) {
    const Scene& scene = sceneFor(c.width, c.height, c.blobs);
    ThreadCount threads(c.threads);
    const hostkit::Instance instance(plugin(), uint32_t(c.width), uint32_t(c.height));
    instance.setParameter("Max Countours", float(c.blobs));
    instance.setParameter("Cleanse", c.cleanse ? 1.0f : 0.0f);
    instance.setParameter("Show Contours", c.contours ? 1.0f : 0.0f);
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
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("opencv_threads", std::to_string(cv::getNumThreads()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
