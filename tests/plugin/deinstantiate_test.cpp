// Deinstantiate while other threads still use the instance: a frame inside its call, a reader that
// holds the lock and the arrays it was given. Run under AddressSanitizer and ThreadSanitizer as well.
#include "built_plugin.h"
#include "watchdog.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace velsark;  // hostkit::

namespace {

using namespace std::chrono_literals;
using hostkit::addressWord;
using hostkit::numberWord;
using hostkit::wholeOf;
using testsupport::processAnswer;

constexpr uint64_t kFail = 0xFFFFFFFFu;
constexpr uint32_t kOutputs = 10;

class DeinstantiateTest : public ::testing::Test {
protected:
    uint64_t call(uint32_t code, FFMixed input, uint32_t id) const {
        return wholeOf(plugin.call(code, input, numberWord(id)));
    }
    uint64_t lock(uint32_t id, bool take) const {
        const uint8_t byte = take ? 1 : 0;
        return call(FF_LOCK, addressWord(&byte), id);
    }
    uint64_t deinstantiate(uint32_t id) const { return call(FF_DEINSTANTIATE, numberWord(0), id); }

    // Every code that names an instance refuses it once it is deinstantiated; deinstantiate answers 0.
    void expectRetired(uint32_t id, std::vector<uint8_t>& frame) const {
        const SetParameterStruct request{threshold, 0.25f};
        EXPECT_EQ(call(FF_PROCESSFRAME, addressWord(frame.data()), id), kFail);
        EXPECT_EQ(call(FF_GETPARAMETERDISPLAY, numberWord(threshold), id), kFail);
        EXPECT_EQ(call(FF_SETPARAMETER, addressWord(&request), id), kFail);
        EXPECT_EQ(call(FF_GETPARAMETER, numberWord(threshold), id), kFail);
        EXPECT_EQ(lock(id, true), kFail);
        for (uint32_t k = 0; k < kOutputs; ++k) {
            EXPECT_EQ(call(FF_GETOUTPUTSLICECOUNT, numberWord(k), id), kFail);
            EXPECT_EQ(call(FF_GETOUTPUT, numberWord(k), id), kFail);
        }
        EXPECT_EQ(deinstantiate(id), 0u);
    }

    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    // Found once: the threads below must not wait on name lookups.
    const uint32_t threshold = plugin.parameterIndex("Threshold");
};

// A few filled discs: every frame has blobs to measure and spreads to fill.
std::vector<uint8_t> sceneFrame(int width, int height, int discs) {
    cv::Mat picture(height, width, CV_8UC3, cv::Scalar::all(0));
    for (int d = 0; d < discs; ++d) {
        const cv::Point centre(8 + (d * 37) % (width - 16), 8 + (d * 23) % (height - 16));
        cv::circle(picture, centre, 3 + d % 4, cv::Scalar::all(255), cv::FILLED);
    }
    return hostkit::toHostFrame(picture);
}

// The spreads as a reader holds them: the counts, the addresses, and copies of what was behind them.
struct HeldSpreads {
    std::array<uint64_t, kOutputs> counts{};
    std::array<const float*, kOutputs> values{};
    std::array<std::vector<float>, kOutputs> copies;
};

// A reader takes the lock twice and reads every spread; the instance is deinstantiated while a frame
// waits inside its call for that lock. Deinstantiate answers at once; the reader's arrays stay as they
// were until its last release; the waiting frame runs after it, and every later call is refused.
TEST_F(DeinstantiateTest, ReaderKeepsItsArraysWhileAFrameWaitsInsideItsCall) {
    const int width = 160, height = 120;
    const std::vector<uint8_t> scene = sceneFrame(width, height, 9);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        hostkit::Instance instance(plugin, width, height);  // its own deinstantiate comes second, answers 0
        const uint32_t id = instance.id();
        instance.setParameter("Max Countours", 50.0f);
        std::vector<uint8_t> first = scene;
        ASSERT_EQ(processAnswer(instance, first.data()), 0u);

        std::atomic<bool> holding{false}, frameCalled{false}, deinstantiated{false};
        std::atomic<int> framesRun{0}, badAnswers{0};
        uint64_t deinstantiateAnswer = 1;
        HeldSpreads held;
        bool arraysKept = true;
        std::vector<uint64_t> releases;
        {
            testsupport::Watchdog watchdog(60s);
            std::thread reader([&] {
                if (lock(id, true) != 0 || lock(id, true) != 0) ++badAnswers;
                for (uint32_t k = 0; k < kOutputs; ++k) {
                    held.counts[k] = call(FF_GETOUTPUTSLICECOUNT, numberWord(k), id);
                    if (held.counts[k] == kFail) {
                        ++badAnswers;
                        held.counts[k] = 0;
                    }
                    const FFMixed values = plugin.call(FF_GETOUTPUT, numberWord(k), numberWord(id));
                    held.values[k] = static_cast<const float*>(values.PointerValue);
                    held.copies[k].assign(held.values[k], held.values[k] + held.counts[k]);
                }
                holding = true;
                while (!deinstantiated) std::this_thread::yield();
                // Several calls later, still under the lock, the arrays are where they were and unchanged.
                std::vector<uint8_t> frame = scene;
                expectRetired(id, frame);
                for (uint32_t k = 0; k < kOutputs; ++k)
                    arraysKept = arraysKept && std::vector<float>(held.values[k], held.values[k] + held.counts[k]) ==
                                                   held.copies[k];
                for (int r = 0; r < 3; ++r) releases.push_back(lock(id, false));
            });
            std::thread frames([&] {
                while (!holding) std::this_thread::yield();
                std::vector<uint8_t> frame;
                for (;;) {
                    frame = scene;
                    frameCalled = true;
                    const uint64_t answer = call(FF_PROCESSFRAME, addressWord(frame.data()), id);
                    if (answer == kFail) break;
                    if (answer != 0) ++badAnswers;
                    ++framesRun;
                }
                if (call(FF_PROCESSFRAME, addressWord(frame.data()), id) != kFail) ++badAnswers;
            });
            std::thread closer([&] {
                while (!holding || !frameCalled) std::this_thread::yield();
                std::this_thread::sleep_for(20ms);  // the frame is now waiting for the lock, inside its call
                deinstantiateAnswer = deinstantiate(id);
                deinstantiated = true;
            });
            closer.join();
            reader.join();
            frames.join();
        }
        EXPECT_EQ(deinstantiateAnswer, 0u);
        EXPECT_EQ(badAnswers, 0);
        EXPECT_GT(held.counts[plugin.outputIndex("X")], 0u) << "the scene gave no blobs to hold";
        EXPECT_TRUE(arraysKept) << "a held array moved or changed before the reader released the lock";
        // Two takes, two releases honoured after deinstantiate; a third has no hold to release.
        EXPECT_EQ(releases, (std::vector<uint64_t>{0, 0, kFail}));
        // Only the frame that was already inside its call may have run, after the reader's release.
        EXPECT_LE(framesRun, 1);
    }
}

// Frames run back to back and a reader locks and reads over and over while a third thread
// deinstantiates: every answer is a success or, once the instance is gone, a refusal, and nothing is
// read from freed memory.
TEST_F(DeinstantiateTest, FramesAndReadersRunningWhenDeinstantiatedEndCleanly) {
    const int width = 320, height = 240;
    const std::vector<uint8_t> scene = sceneFrame(width, height, 24);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        hostkit::Instance instance(plugin, width, height);
        const uint32_t id = instance.id();
        instance.setParameter("Max Countours", 50.0f);
        instance.setParameter("Show Contours", 1.0f);  // the frames draw too

        std::atomic<int> framesRun{0}, readsDone{0}, badAnswers{0};
        std::atomic<bool> closing{false};
        {
            testsupport::Watchdog watchdog(60s);
            std::thread frames([&] {
                std::vector<uint8_t> frame;
                for (;;) {
                    frame = scene;
                    const uint64_t answer = call(FF_PROCESSFRAME, addressWord(frame.data()), id);
                    if (answer == kFail) break;
                    if (answer != 0) ++badAnswers;
                    ++framesRun;
                }
                if (!closing) ++badAnswers;  // refused before deinstantiate
            });
            std::thread reader([&] {
                for (;;) {
                    if (lock(id, true) != 0) break;
                    // Reads under the lock; once deinstantiated, the queries refuse but the hold stays.
                    double sum = 0.0;
                    for (uint32_t k = 0; k < kOutputs; ++k) {
                        const uint64_t count = call(FF_GETOUTPUTSLICECOUNT, numberWord(k), id);
                        const FFMixed values = plugin.call(FF_GETOUTPUT, numberWord(k), numberWord(id));
                        if (count == kFail || wholeOf(values) == kFail) continue;
                        for (uint64_t i = 0; i < count; ++i) sum += static_cast<const float*>(values.PointerValue)[i];
                    }
                    (void)sum;
                    if (lock(id, false) != 0) ++badAnswers;  // the holder's release is honoured in every case
                    ++readsDone;
                }
                if (!closing) ++badAnswers;
            });
            while (framesRun < 3 + round || readsDone < 3 + round) std::this_thread::yield();
            closing = true;
            EXPECT_EQ(deinstantiate(id), 0u);
            frames.join();
            reader.join();
        }
        EXPECT_EQ(badAnswers, 0);
        std::vector<uint8_t> frame = scene;
        expectRetired(id, frame);
    }
}

// The host closes the effect on the thread that holds the lock: its releases are still honoured,
// while another thread can neither take nor release it.
TEST_F(DeinstantiateTest, TheHolderMayDeinstantiateAndReleaseAfterwards) {
    hostkit::Instance instance(plugin, 32, 24);
    const uint32_t id = instance.id();
    std::vector<uint8_t> frame = sceneFrame(32, 24, 2);
    ASSERT_EQ(processAnswer(instance, frame.data()), 0u);
    ASSERT_EQ(lock(id, true), 0u);
    ASSERT_EQ(lock(id, true), 0u);
    EXPECT_EQ(deinstantiate(id), 0u);
    expectRetired(id, frame);
    uint64_t otherTake = 0, otherRelease = 0;
    {
        testsupport::Watchdog watchdog(30s);
        std::thread other([&] {
            otherRelease = lock(id, false);
            otherTake = lock(id, true);  // must refuse at once, not wait for the holder
        });
        other.join();
    }
    EXPECT_EQ(otherRelease, kFail);
    EXPECT_EQ(otherTake, kFail);
    EXPECT_EQ(lock(id, false), 0u);
    EXPECT_EQ(lock(id, false), 0u);
    EXPECT_EQ(lock(id, false), kFail);
    expectRetired(id, frame);
}

}  // namespace
