// Raster moments of the module against OpenCV's cv::moments, per depth and size, plain and binary.
#include "cvmoments_mod.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

namespace {

// Random pixels with about a third of them zero, so binary mode sees both values.
cv::Mat testImage(int depth, int width, int height) {
    cv::Mat img(height, width, CV_MAKETYPE(depth, 1));
    // The fixed seed gives both benchmarks the same pixels for a given depth and size, so their
    // times compare like with like.
    cv::RNG rng(42);
    // The upper bound is exclusive for integer depths: 256 lets 8-bit pixels reach 255, and 65536
    // lets 16-bit ones reach 65535.
    const double hi = depth == CV_8U ? 256 : depth == CV_16U ? 65536 : 1000;
    rng.fill(img, cv::RNG::UNIFORM, 0, hi);
    cv::Mat mask(height, width, CV_8UC1);
    // Draws 0, 1 or 2, since 3 is excluded; the zeros, about one in three, mark the pixels to
    // clear.
    rng.fill(mask, cv::RNG::UNIFORM, 0, 3);
    img.setTo(0, mask == 0);
    return img;
}

// The names follow the order of OpenCV's depth codes, CV_8U = 0 to CV_64F = 6, so depth indexes
// them directly. Items are pixels, which makes the reported rate pixels per second.
void setLabel(benchmark::State& state, int depth) {
    static const char* names[] = {"8u", "8s", "16u", "16s", "32s", "32f", "64f"};
    state.SetLabel(std::string(names[depth]) + (state.range(3) ? " binary" : " plain"));
    state.SetItemsProcessed(state.iterations() * state.range(1) * state.range(2));
}

// Arguments: depth, width, height, binary.
void BM_cvMomentsScaled(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0)), binary = static_cast<int>(state.range(3));
    const cv::Mat img = testImage(depth, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    // The header points at img's pixels without copying them, so img must outlive it.
    CvMat header = cvMat(img);
    CvMoments m;
    for (auto _ : state) {
        cvmod::cvMomentsScaled(&header, &m, 0, 0, binary);
        // Keeps the compiler from dropping a result nobody reads.
        benchmark::DoNotOptimize(m);
    }
    setLabel(state, depth);
}

void BM_cvMoments_OpenCV(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0)), binary = static_cast<int>(state.range(3));
    const cv::Mat img = testImage(depth, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    for (auto _ : state) {
        cv::Moments m = cv::moments(img, binary != 0);
        benchmark::DoNotOptimize(m);
    }
    setLabel(state, depth);
}

void rasterCases(benchmark::internal::Benchmark* b) {
    // The argument order must match the range(0) to range(3) reads above.
    for (int depth : {CV_8U, CV_16U, CV_32F, CV_64F})
        for (auto size : {std::pair<int, int>{640, 480}, {1920, 1080}})
            for (int binary : {0, 1}) b->Args({depth, size.first, size.second, binary});
}

BENCHMARK(BM_cvMomentsScaled)->Apply(rasterCases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cvMoments_OpenCV)->Apply(rasterCases)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
