// Instances created, used and destroyed over and over through the loaded plugin: memory stays flat in
// the normal build, and LeakSanitizer finds nothing in the sanitizer build.
#include "built_plugin.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <random>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VELSARK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELSARK_UNDER_ASAN 1
#endif
#endif

#if defined(VELSARK_UNDER_ASAN)
#include <sanitizer/lsan_interface.h>
#else
#include <malloc.h>
#endif

using namespace velsark;  // hostkit::

namespace {

struct Format {
    uint32_t width, height;
    hostkit::BitDepth depth;
};

// Small frames of every awkward shape, both depths that are processed.
const Format kFormats[] = {{32, 24, FF_DEPTH_24}, {0, 0, FF_DEPTH_24},   {1, 1, FF_DEPTH_24}, {3, 5, FF_DEPTH_24},
                           {17, 9, FF_DEPTH_24},  {40, 30, FF_DEPTH_32}, {4095, 1, FF_DEPTH_24}, {1, 7, FF_DEPTH_32},
                           {0, 16, FF_DEPTH_24},  {16, 0, FF_DEPTH_32}};

// A host frame with a few filled shapes, so that every frame has contours to find, measure and match.
std::vector<uint8_t> sceneFor(const Format& f, std::mt19937& random) {
    const int bytesPerPixel = f.depth == FF_DEPTH_32 ? 4 : 3;
    if (f.width == 0 || f.height == 0) return std::vector<uint8_t>(1, 0);  // a real address, no pixels
    cv::Mat picture(static_cast<int>(f.height), static_cast<int>(f.width), bytesPerPixel == 4 ? CV_8UC4 : CV_8UC3,
                    cv::Scalar::all(0));
    const int shapes = 1 + static_cast<int>(random() % 5);
    for (int s = 0; s < shapes; ++s) {
        const cv::Point a(static_cast<int>(random() % f.width), static_cast<int>(random() % f.height));
        const cv::Point b(static_cast<int>(random() % f.width), static_cast<int>(random() % f.height));
        cv::rectangle(picture, a, b, cv::Scalar::all(255), cv::FILLED);
    }
    return hostkit::toHostFrame(picture);
}

// One host session on one instance: settings, two frames, a read of every spread under the lock.
void runCycle(const hostkit::Plugin& plugin, const Format& format, std::mt19937& random) {
    hostkit::Instance instance(plugin, format.width, format.height, format.depth);
    instance.setParameter("Show Contours", static_cast<float>(random() % 2));
    instance.setParameter("Cleanse", static_cast<float>(random() % 2));
    instance.setParameter("Scaled Values", static_cast<float>(random() % 2));
    instance.setParameter("Max Countours", static_cast<float>(random() % 12));
    for (int frame = 0; frame < 2; ++frame) {
        std::vector<uint8_t> pixels = sceneFor(format, random);
        ASSERT_EQ(testsupport::processAnswer(instance, pixels.data()), 0u);
        ASSERT_TRUE(instance.lock());
        for (uint32_t k = 0; k < 10; ++k) (void)instance.spread(k);
        ASSERT_TRUE(instance.unlock());
    }
}

#if !defined(VELSARK_UNDER_ASAN)
size_t residentBytes() {
    long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return static_cast<size_t>(resident) * 4096;
}
size_t heapInUse() { return mallinfo2().uordblks; }
#endif

class LifecycleTest : public ::testing::Test {
protected:
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
};

#if defined(VELSARK_UNDER_ASAN)

TEST_F(LifecycleTest, ThousandCyclesLeaveNoLeak) {
    std::mt19937 random(7);
    for (int cycle = 0; cycle < 1000; ++cycle) {
        SCOPED_TRACE(cycle);
        runCycle(plugin, kFormats[cycle % (sizeof kFormats / sizeof kFormats[0])], random);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer's report is above";
}

#else

TEST_F(LifecycleTest, TenThousandCyclesKeepMemoryFlat) {
    std::mt19937 random(7);
    constexpr int kWarmUp = 500, kCycles = 10000;
    size_t residentAfterWarmUp = 0, heapAfterWarmUp = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        runCycle(plugin, kFormats[cycle % (sizeof kFormats / sizeof kFormats[0])], random);
        if (HasFatalFailure()) return;
        if (cycle + 1 == kWarmUp) {
            residentAfterWarmUp = residentBytes();
            heapAfterWarmUp = heapInUse();
        }
    }
    // A lost instance record or storage block per cycle would be megabytes; a lost small array tens
    // of kilobytes of heap. Allocator caches settle during the warm-up.
    const double residentGrowth = static_cast<double>(residentBytes()) - static_cast<double>(residentAfterWarmUp);
    const double heapGrowth = static_cast<double>(heapInUse()) - static_cast<double>(heapAfterWarmUp);
    EXPECT_LT(residentGrowth, 2.0 * 1024 * 1024) << "resident memory grew over " << kCycles - kWarmUp << " cycles";
    EXPECT_LT(heapGrowth, 32.0 * 1024) << "heap in use grew over " << kCycles - kWarmUp << " cycles";
}

#endif

// Frames without pixels still run every stage: nothing of what a stage makes may be left behind.
TEST_F(LifecycleTest, FramesWithoutPixelsLeakNothing) {
    const Format empty[] = {{0, 0, FF_DEPTH_24}, {0, 16, FF_DEPTH_24}, {16, 0, FF_DEPTH_24}, {0, 0, FF_DEPTH_32}};
    std::mt19937 random(11);
    auto frames = [&](int count) {
        for (const Format& format : empty) {
            hostkit::Instance instance(plugin, format.width, format.height, format.depth);
            uint8_t pixel = 0;
            for (int i = 0; i < count; ++i) ASSERT_EQ(testsupport::processAnswer(instance, &pixel), 0u);
            for (uint32_t k = 0; k < 10; ++k) EXPECT_TRUE(instance.spread(k).empty());
        }
    };
#if defined(VELSARK_UNDER_ASAN)
    frames(50);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer's report is above";
#else
    frames(10);
    const size_t before = heapInUse();
    frames(500);
    EXPECT_LT(static_cast<double>(heapInUse()) - static_cast<double>(before), 4096.0)
        << "heap in use grew over 2000 frames without pixels";
#endif
}

}  // namespace
