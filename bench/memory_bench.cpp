// Memory over many frames: resident memory after 1,000 and after 10,000 frames, and the plugin's own
// heap allocations per frame. The plugin's code is linked into this program and driven through
// plugMain; operator new is replaced to count the allocations made from this program's code while a
// frame runs (those inside OpenCV's libraries come from their code and are not counted).
#include "hostkit.h"
#include "velsark_fill.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>
#include <vector>

using namespace velsark;  // hostkit::

// Linker-provided bounds of this program's code.
extern "C" char __executable_start;
extern "C" char etext;

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> ownAllocations{0}, ownBytes{0};

bool fromThisProgram(const void* caller) {
    const char* at = static_cast<const char*>(caller);
    return at >= &__executable_start && at < &etext;
}

void note(std::size_t size, const void* caller) {
    if (counting.load(std::memory_order_relaxed) && fromThisProgram(caller)) {
        ownAllocations.fetch_add(1, std::memory_order_relaxed);
        ownBytes.fetch_add(size, std::memory_order_relaxed);
    }
}

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    note(size, __builtin_return_address(0));
    return allocate(size);
}
void* operator new[](std::size_t size) {
    note(size, __builtin_return_address(0));
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    note(size, __builtin_return_address(0));
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    note(size, __builtin_return_address(0));
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The plugin linked into this program, initialised once as a host does before it makes instances.
const hostkit::Plugin& plugin() {
    static const hostkit::Plugin linked(plugMain);
    static const bool initialised = linked.initialise();
    (void)initialised;
    return linked;
}

// Frames whose blob count changes from frame to frame (4 to 10 discs, and now and then none), so
// that the per-frame arrays shrink and grow; host layout.
std::vector<std::vector<uint8_t>> varyingFrames(int width, int height, int blobsAtMost) {
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < 16; ++f) {
        cv::Mat picture(height, width, CV_8UC3, cv::Scalar(40, 40, 40));
        const int blobs = f % 8 == 7 ? 0 : blobsAtMost - (f * 5) % (blobsAtMost / 2 + 1);
        const int columns = int(std::ceil(std::sqrt(double(blobs) * width / height)));
        for (int b = 0; b < blobs; ++b) {
            const int cell = width / std::max(columns, 1);
            const cv::Point centre((b % columns) * cell + cell / 2 + f % 3, (b / columns) * cell + cell / 2 + f % 2);
            cv::circle(picture, centre, std::max(2, cell / 4 + b % 3), cv::Scalar(220, 220, 220), cv::FILLED);
        }
        frames.push_back(hostkit::toHostFrame(picture));
    }
    return frames;
}

long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs frames, counting the plugin's own allocations; answers the count.
uint64_t runFrames(const hostkit::Instance& instance, const std::vector<std::vector<uint8_t>>& frames, std::vector<uint8_t>& work,
                   int count, int& next) {
    const uint64_t before = ownAllocations.load();
    for (int k = 0; k < count; ++k, ++next) {
        const std::vector<uint8_t>& source = frames[size_t(next) % frames.size()];
        std::memcpy(work.data(), source.data(), work.size());
        counting.store(true);
        instance.processFrame(work.data());
        counting.store(false);
    }
    return ownAllocations.load() - before;
}

// Arguments: width, height, most blobs, frames after the first 1,000 measured.
void BM_memoryOverFrames(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1)), blobs = int(state.range(2));
    const int laterFrames = int(state.range(3));
    const auto frames = varyingFrames(width, height, blobs);
    std::vector<uint8_t> work(frames[0].size());
    for (auto _ : state) {
        const hostkit::Instance instance(plugin(), uint32_t(width), uint32_t(height));
        instance.setParameter("Max Countours", float(blobs));
        int next = 0;
        runFrames(instance, frames, work, 1000, next);
        const long after1000 = residentKiB();
        const uint64_t bytesBefore = ownBytes.load();
        const uint64_t allocations = runFrames(instance, frames, work, laterFrames, next);
        const long afterAll = residentKiB();
        state.counters["rss_after_1000_KiB"] = double(after1000);
        state.counters["rss_after_" + std::to_string(1000 + laterFrames) + "_KiB"] = double(afterAll);
        state.counters["rss_growth_KiB"] = double(afterAll - after1000);
        state.counters["allocs_per_frame"] = double(allocations) / laterFrames;
        state.counters["alloc_bytes_per_frame"] = double(ownBytes.load() - bytesBefore) / laterFrames;
    }
}

BENCHMARK(BM_memoryOverFrames)->Args({640, 480, 10, 9000})->Args({1280, 720, 1000, 1000})
    ->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
