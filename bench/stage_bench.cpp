// Where a frame's time goes: each stage of the pipeline on its own, beside the OpenCV calls that did
// the same work before (the bare chain's stages), on the frame benchmark's scenes (10 ellipses at
// 640 x 480, 1280 x 720 and 1920 x 1080; 1000 discs at 1280 x 720), with OpenCV's default thread
// count and with one thread. Each stage runs on the state the stages before it leave; only the stage
// named is timed.
#include "bench_scene.h"
#include "cvmoments_mod.h"
#include "frame_work.h"
#include "stages.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using benchscene::Scene;
using benchscene::ThreadCount;
using benchscene::sceneFor;

struct Case {
    int width, height;
    size_t blobs;
    int threads;  // 0: OpenCV's default
};

// An instance record as the plugin makes it, with the scene's cap.
struct Record {
    explicit Record(const Case& c) {
        instance.frameWidth = uint32_t(c.width);
        instance.frameHeight = uint32_t(c.height);
        const float defaults[velsark::kParameterCount] = {0.5f, 0, 0, 0, 0.01f, 1, 0, float(c.blobs)};
        for (uint32_t i = 0; i < velsark::kParameterCount; ++i) instance.params[i].value = defaults[i];
    }
    velsark::PluginInstance instance;
};

velsark::FrameGeometry geometryOf(const Case& c) { return {float(c.width), float(c.height)}; }

// Times `stage` on frame after frame of the scene; `before` (untimed) brings each frame to the stage.
template <class Before, class Stage>
void runStage(benchmark::State& state, const Case& c, Before before, Stage stage) {
    ThreadCount threads(c.threads);
    benchscene::runFrames(state, sceneFor(c.width, c.height, c.blobs), stage, before);
}

void newStage(benchmark::State& state, Case c, int which) {
    Record record(c);
    velsark::PluginInstance& instance = record.instance;
    const velsark::FrameSettings settings = velsark::readSettings(instance);
    velsark::FrameSettings shown = settings;
    shown.showContours = true;
    const velsark::FrameGeometry geometry = geometryOf(c);
    auto rows = [&](uint8_t* frame) { return velsark::hostFrameRows(instance, frame); };
    auto binarise = [&](uint8_t* frame) { velsark::binariseFrame(instance, settings, rows(frame)); };
    auto contours = [&](uint8_t* frame) {
        binarise(frame);
        velsark::extractContours(instance, settings, geometry);
        velsark::sizeOutputs(instance);
    };
    velsark::FrameWork& work = velsark::frameWork(instance);
    switch (which) {
        case 0:
            runStage(state, c, [](uint8_t*) {}, binarise);
            break;
        case 1:
            runStage(state, c, binarise, [&](uint8_t*) { work.finder.find(work.picture, work.contours); });
            break;
        case 2:
            runStage(state, c, contours, [&](uint8_t*) { velsark::extractContours(instance, settings, geometry); });
            break;
        case 3:
            runStage(state, c, contours, [&](uint8_t* frame) {
                velsark::drawAndMeasureBlobs(instance, settings, geometry, rows(frame));
            });
            break;
        case 4: {
            // The drawing's first frames learn its edges (README): a show pays that once, so it is
            // done before the timing.
            const Scene& scene = sceneFor(c.width, c.height, c.blobs);
            std::vector<uint8_t> frame(scene.frames[0].size());
            for (int pass = 0; pass < 25; ++pass)
                for (const std::vector<uint8_t>& f : scene.frames) {
                    std::memcpy(frame.data(), f.data(), frame.size());
                    contours(frame.data());
                    velsark::drawAndMeasureBlobs(instance, shown, geometry, rows(frame.data()));
                }
            runStage(state, c, contours, [&](uint8_t* frame) {
                velsark::drawAndMeasureBlobs(instance, shown, geometry, rows(frame));
            });
            break;
        }
        case 5: {
            // The scene's blobs against those of the frame before, as a steady run matches them.
            std::vector<velsark::BlobPoint> previous;
            std::vector<int32_t> previousIds, ids, match;
            runStage(
                state, c,
                [&](uint8_t* frame) {
                    previous = instance.currCentroids;
                    contours(frame);
                    velsark::drawAndMeasureBlobs(instance, settings, geometry, rows(frame));
                    previousIds.resize(previous.size());
                    for (size_t i = 0; i < previousIds.size(); ++i) previousIds[i] = int32_t(i);
                    ids.resize(instance.currCentroids.size());
                    match.resize(ids.size());
                },
                [&](uint8_t*) {
                    int32_t maxId = 0;
                    velsark::matchBlobs(previous.data(), instance.currCentroids.data(), int32_t(previous.size()),
                                        int32_t(ids.size()), previousIds.data(), ids.data(), match.data(), maxId, 0);
                });
            break;
        }
    }
}

// The bare chain's stages: OpenCV's calls on images made once.
struct Chain {
    explicit Chain(const Case& c)
        : header(cvCreateImageHeader(cvSize(c.width, c.height), IPL_DEPTH_8U, 3)),
          gray(cvCreateImage(cvSize(c.width, c.height), IPL_DEPTH_8U, 1)),
          work(cvCreateImage(cvSize(c.width, c.height), IPL_DEPTH_8U, 1)), storage(cvCreateMemStorage(0)) {
        header->origin = IPL_ORIGIN_BL;
    }
    ~Chain() {
        cvReleaseImageHeader(&header);
        cvReleaseImage(&gray);
        cvReleaseImage(&work);
        cvReleaseMemStorage(&storage);
    }
    IplImage* frame(uint8_t* pixels) {
        header->imageData = reinterpret_cast<char*>(pixels);
        return header;
    }
    CvSeq* contours() {
        cvCopy(gray, work, nullptr);
        cvClearMemStorage(storage);
        CvSeq* first = nullptr;
        cvFindContours(work, storage, &first, sizeof(CvContour), CV_RETR_LIST, CV_CHAIN_APPROX_SIMPLE, cvPoint(0, 0));
        return first;
    }
    IplImage* header;
    IplImage* gray;
    IplImage* work;
    CvMemStorage* storage;
};

void chainStage(benchmark::State& state, Case c, int which) {
    Chain chain(c);
    std::vector<CvMoments> moments(c.blobs);
    CvSeq* list = nullptr;
    auto gray = [&](uint8_t* frame) { cvCvtColor(chain.frame(frame), chain.gray, CV_BGR2GRAY); };
    auto threshold = [&](uint8_t* frame) {
        gray(frame);
        cvThreshold(chain.gray, chain.gray, 127.5, 255.0, CV_THRESH_BINARY);
    };
    auto forTaken = [&](auto fn) {
        size_t i = 0;
        for (CvSeq* s = list; s != nullptr && i < c.blobs; s = s->h_next, ++i) fn(s, moments[i]);
    };
    switch (which) {
        case 0:
            runStage(state, c, [](uint8_t*) {}, gray);
            break;
        case 1:
            runStage(state, c, gray, [&](uint8_t*) { cvThreshold(chain.gray, chain.gray, 127.5, 255.0, CV_THRESH_BINARY); });
            break;
        case 2:
            runStage(state, c, threshold, [&](uint8_t* frame) { cvCvtColor(chain.gray, chain.frame(frame), CV_GRAY2BGR); });
            break;
        case 3:
            // The copy that keeps the thresholded picture for the next run is timed too (a few us).
            runStage(state, c, threshold, [&](uint8_t*) { list = chain.contours(); });
            break;
        case 4:
            runStage(
                state, c, [&](uint8_t* frame) { threshold(frame); list = chain.contours(); },
                [&](uint8_t*) { forTaken([](CvSeq* s, CvMoments& m) { cvMoments(s, &m, 0); }); });
            break;
        case 5:
            runStage(
                state, c, [&](uint8_t* frame) { threshold(frame); list = chain.contours(); },
                [&](uint8_t*) {
                    forTaken([&](CvSeq* s, CvMoments& m) { cvmod::cvMomentsScaled(s, &m, float(c.width), float(c.height), 0); });
                });
            break;
    }
}

int kIterations = 300;

void registerCases() {
    const char* newNames[] = {"binarise", "find_contours", "contours_and_moments", "measure_publish", "draw_measure_publish",
                              "matching"};
    const char* chainNames[] = {"opencv_gray", "opencv_threshold", "opencv_gray_to_colour", "opencv_find_contours",
                                "opencv_moments", "cvMomentsScaled_sequences"};
    const Case cases[] = {{640, 480, 10, 0}, {1280, 720, 10, 0}, {1920, 1080, 10, 0}, {1280, 720, 1000, 0}};
    for (const Case& base : cases)
        for (int threads : {0, 1}) {
            Case c = base;
            c.threads = threads;
            const std::string prefix = "stage/" + std::to_string(c.width) + "x" + std::to_string(c.height) + "/blobs:" +
                                       std::to_string(c.blobs) + (threads == 1 ? "/1thread/" : "/default/");
            for (int k = 0; k < 6; ++k) {
                // A fixed count: each timed stage comes with untimed work that may cost far more.
                benchmark::RegisterBenchmark((prefix + newNames[k]).c_str(), newStage, c, k)
                    ->Unit(benchmark::kMicrosecond)
                    ->Iterations(kIterations)
                    ->UseRealTime();
                benchmark::RegisterBenchmark((prefix + chainNames[k]).c_str(), chainStage, c, k)
                    ->Unit(benchmark::kMicrosecond)
                    ->Iterations(kIterations)
                    ->UseRealTime();
            }
        }
}

}  // namespace

// --iterations N before Google Benchmark's own flags sets each measure's frame count (300).
int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--iterations") {
        kIterations = std::max(1, std::atoi(argv[2]));
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    registerCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("opencv_threads", std::to_string(cv::getNumThreads()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
