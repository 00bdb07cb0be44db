// relearn() and state() from other threads while frames are prepared: the stage's only calls that
// may come from another thread (the control port, the console). Also run under ThreadSanitizer.
#include "prepare_support.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include <atomic>
#include <thread>

using namespace velsark;  // host::
using namespace preparetest;

namespace {

TEST(PreparationThreads, RelearnAndStateFromOtherThreadsWhileFramesArePrepared) {
    // One OpenCV thread, as velsark-host runs a frame of this size: OpenCV's pool (TBB) is not
    // instrumented, so TSan would take its handing over of the median's work for a race.
    const int saved = cv::getNumThreads();
    cv::setNumThreads(1);
    host::Preparation preparation(optionsOf({{"--background", "learn"}, {"--learn", "0.1"}, {"--blur", "1"}}));
    std::atomic<bool> done{false};
    std::atomic<long> asked{0}, learningSeen{0};
    std::thread asker([&] {
        while (!done) {
            preparation.relearn();
            ++asked;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::thread watcher([&] {
        while (!done) learningSeen += preparation.state() == host::PrepareState::kLearning;
    });
    cv::Mat frame;
    walkers::render(100, frame);
    for (long n = 0; n < 200; ++n) preparation.prepare(frame, n / 30.0);
    done = true;
    asker.join();
    watcher.join();
    EXPECT_GE(preparation.statistics().relearns, 1);
    EXPECT_LE(preparation.statistics().relearns, asked.load());
    cv::setNumThreads(saved);
}

}  // namespace
