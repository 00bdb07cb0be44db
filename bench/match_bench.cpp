// Identity matching at scale: matchBlobs on P = N random centres, beside a plain std::sort of the
// same P x N (distance, pair) entries, the cost of ordering every pair once; and on the frame
// benchmark's 1000 discs from one frame to the next, the matching a 1000-blob show does.
#include "scene_pictures.h"
#include "velsark_analysis.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

using velsark::BlobPoint;

std::vector<BlobPoint> randomCentres(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
    std::vector<BlobPoint> centres(count);
    for (BlobPoint& c : centres) c = {unit(rng), unit(rng)};
    return centres;
}

void BM_matchBlobs(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<BlobPoint> previous = randomCentres(n, 1), current = randomCentres(n, 2);
    std::vector<int32_t> previousIds(n), currentIds(n), matchIndex(n);
    for (size_t i = 0; i < n; ++i) previousIds[i] = static_cast<int32_t>(i);
    for (auto _ : state) {
        int32_t maxId = 0;
        velsark::matchBlobs(previous.data(), current.data(), int32_t(n), int32_t(n), previousIds.data(),
                            currentIds.data(), matchIndex.data(), maxId, 0);
        benchmark::DoNotOptimize(currentIds.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("P = N = " + std::to_string(n));
}

// The floor that any full ordering pays: fill the P x N (float, int) pairs and std::sort them.
void BM_sortAllPairs(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<BlobPoint> previous = randomCentres(n, 1), current = randomCentres(n, 2);
    std::vector<std::pair<float, int>> pairs(n * n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                const double dx = double(current[j].x) - double(previous[i].x);
                const double dy = double(current[j].y) - double(previous[i].y);
                pairs[i * n + j] = {float(dx * dx + dy * dy), int(i * n + j)};
            }
        std::sort(pairs.begin(), pairs.end());
        benchmark::DoNotOptimize(pairs.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("P = N = " + std::to_string(n));
}

// The 1000-disc scene's centres (frame-scaled, as "Scaled Values" gives them) in frames 0 and 1.
void BM_matchScene(benchmark::State& state) {
    const int width = 1280, height = 720, n = benchscene::kDiscColumns * benchscene::kDiscRows;
    std::vector<BlobPoint> previous(n), current(n);
    for (int k = 0; k < n; ++k) {
        const cv::Point a = benchscene::discCentre(width, height, k, 0), b = benchscene::discCentre(width, height, k, 1);
        previous[size_t(k)] = {float(a.x) / width - 0.5f, float(a.y) / height - 0.5f};
        current[size_t(k)] = {float(b.x) / width - 0.5f, float(b.y) / height - 0.5f};
    }
    std::vector<int32_t> previousIds(n), currentIds(n), matchIndex(n);
    for (int i = 0; i < n; ++i) previousIds[size_t(i)] = i;
    for (auto _ : state) {
        int32_t maxId = 0;
        velsark::matchBlobs(previous.data(), current.data(), n, n, previousIds.data(), currentIds.data(),
                            matchIndex.data(), maxId, 0);
        benchmark::DoNotOptimize(currentIds.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("1000 discs, frame 0 to 1");
}

BENCHMARK(BM_matchScene)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_matchBlobs)->Arg(10)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sortAllPairs)->Arg(10)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
