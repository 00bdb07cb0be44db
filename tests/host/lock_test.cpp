// The instance lock as hosts use it: re-entrant for its holder, exclusive across threads, and the
// spreads read under it always belong to one whole frame.
#include "plugin_host.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

namespace {

using namespace std::chrono_literals;

class LockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plugin = new testhost::Plugin();
        plugin->call(FF_INITIALISE);
    }
    static void TearDownTestSuite() { delete plugin; }
    static testhost::Plugin* plugin;
};
testhost::Plugin* LockTest::plugin = nullptr;

// A scene whose blob count changes from frame to frame.
cv::Mat sceneFrame(int index, int width, int height) {
    cv::Mat picture(height, width, CV_8UC3, cv::Scalar::all(0));
    const int blobs = 1 + index % 7;
    for (int b = 0; b < blobs; ++b) {
        const cv::Point centre(10 + (b * 23 + index * 3) % (width - 20), 10 + (b * 17 + index) % (height - 20));
        cv::circle(picture, centre, 3 + b % 4, cv::Scalar::all(255), cv::FILLED);
    }
    return picture;
}

TEST_F(LockTest, HolderReentersAndOthersWaitForEveryRelease) {
    testhost::Instance instance(*plugin, 64, 48);
    std::vector<uint8_t> frame = testhost::toHostFrame(sceneFrame(0, 64, 48));

    ASSERT_EQ(instance.lock(true), 0u);
    ASSERT_EQ(instance.lock(true), 0u);
    EXPECT_EQ(instance.process(frame.data()), 0u);  // the holder's own frame does not block

    std::atomic<bool> acquired{false};
    std::atomic<uint32_t> releaseByOther{0};
    std::thread other([&] {
        releaseByOther = instance.lock(false);  // not the holder: refused, changes nothing
        instance.lock(true);
        acquired = true;
        instance.lock(false);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired);
    ASSERT_EQ(instance.lock(false), 0u);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired) << "one release of two let another thread in";
    ASSERT_EQ(instance.lock(false), 0u);
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(releaseByOther, FF_FAIL);
    EXPECT_EQ(instance.lock(false), FF_FAIL);  // nobody holds it now
}

// Readers that hold the lock see the counts and arrays of one complete frame, never a mix.
TEST_F(LockTest, ReadersUnderTheLockSeeOneWholeFrame) {
    const int width = 160, height = 120;
    testhost::Instance instance(*plugin, width, height);
    instance.set(7, 50.0f);  // "Max Countours" above the scene's count
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 14; ++i) frames.push_back(testhost::toHostFrame(sceneFrame(i, width, height)));

    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};
    std::atomic<int> reads{0};
    auto reader = [&] {
        while (!done) {
            instance.lock(true);
            std::vector<float> s[10];
            for (uint32_t k = 0; k < 10; ++k) s[k] = instance.spread(k);
            instance.lock(false);
            const double points = std::accumulate(s[2].begin(), s[2].end(), 0.0);
            bool ok = s[0].size() == s[1].size() && points == static_cast<double>(s[0].size());
            for (uint32_t k = 3; k < 10; ++k) ok = ok && s[k].size() == s[2].size();
            if (!ok) ++inconsistent;
            ++reads;
        }
    };
    std::thread r1(reader), r2(reader);
    std::vector<uint8_t> work;
    for (int round = 0; round < 40; ++round) {
        work = frames[round % frames.size()];
        ASSERT_EQ(instance.process(work.data()), 0u);
    }
    while (reads < 20) std::this_thread::yield();
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(inconsistent, 0);
}

}  // namespace
