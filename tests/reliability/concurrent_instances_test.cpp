// Instances made, used and destroyed on several threads at once while other threads query the tables
// and pass identifiers that name no instance; run under ThreadSanitizer as well as normally.
#include "built_plugin.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace velsark;  // hostkit::

namespace {

using hostkit::numberWord;
using hostkit::wholeOf;

// Puts one loaded plugin under four workers, each making, using and destroying its own instances,
// while one thread rereads the tables and another passes unknown identifiers. The threads add
// mismatches to an atomic counter rather than asserting, and the main thread checks it once they
// are joined. The main thread waits for the workers first and only then tells the two querying
// threads to stop, so the queries overlap the workers' whole run.
constexpr uint64_t kFail = 0xFFFFFFFFu;

// Draws three white discs of radius 2 to 7 on black. Both sides must be above zero, because the
// centres are taken modulo them; the caller keeps the 0 x 0 format away.
std::vector<uint8_t> sceneFor(int width, int height, int bytesPerPixel, std::mt19937& random) {
    cv::Mat picture(height, width, bytesPerPixel == 4 ? CV_8UC4 : CV_8UC3, cv::Scalar::all(0));
    for (int s = 0; s < 3; ++s) {
        const cv::Point centre(static_cast<int>(random() % width), static_cast<int>(random() % height));
        cv::circle(picture, centre, 2 + static_cast<int>(random() % 6), cv::Scalar::all(255), cv::FILLED);
    }
    return hostkit::toHostFrame(picture);
}

// Every answer that does not depend on an instance, as it stands after initialise.
std::vector<uint64_t> tableAnswers(const hostkit::Plugin& plugin) {
    std::vector<uint64_t> answers;
    answers.push_back(wholeOf(plugin.call(FF_GETINFO, numberWord(0))));
    answers.push_back(wholeOf(plugin.call(FF_GETEXTENDEDINFO, numberWord(0))));
    answers.push_back(wholeOf(plugin.call(FF_GETNUMPARAMETERS, numberWord(0))));
    answers.push_back(wholeOf(plugin.call(FF_GETNUMOUTPUTS, numberWord(0))));
    for (uint32_t i = 0; i < 8; ++i) {
        const auto* name = static_cast<const char*>(plugin.call(FF_GETPARAMETERNAME, numberWord(i)).PointerValue);
        // Takes exactly 16 bytes, so a name that fills its field needs no terminator. Hashing the
        // text compares the contents of the name, not the address it was returned at.
        answers.push_back(std::hash<std::string>()(std::string(name, 16)));
        answers.push_back(wholeOf(plugin.call(FF_GETPARAMETERDEFAULT, numberWord(i))));
        answers.push_back(wholeOf(plugin.call(FF_GETPARAMETERTYPE, numberWord(i))));
    }
    for (uint32_t k = 0; k < 10; ++k) {
        const auto* name = static_cast<const char*>(plugin.call(FF_GETOUTPUTNAME, numberWord(k)).PointerValue);
        answers.push_back(std::hash<std::string>()(std::string(name, 16)));
        answers.push_back(wholeOf(plugin.call(FF_GETOUTPUTTYPE, numberWord(k))));
    }
    // The order and length are fixed, 4 + 8 * 3 + 10 * 2 = 48 answers, so two results can be
    // compared as whole vectors.
    return answers;
}

TEST(ConcurrentInstances, ManyThreadsCreateUseAndDestroyWhileOthersQuery) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    // The reference is taken while no other thread of the test runs; the querying thread compares
    // against it later.
    const std::vector<uint64_t> tables = tableAnswers(plugin);
    constexpr int kWorkers = 4, kCycles = 120;
    struct Format {
        int width, height;
        hostkit::BitDepth depth;
    };
    const Format formats[] = {{24, 18, FF_DEPTH_24}, {7, 5, FF_DEPTH_24}, {1, 1, FF_DEPTH_24}, {16, 12, FF_DEPTH_32},
                              {0, 0, FF_DEPTH_24}};
    // Found once, before the threads start.
    const uint32_t threshold = plugin.parameterIndex("Threshold");
    const uint32_t showContours = plugin.parameterIndex("Show Contours"), x = plugin.outputIndex("X");

    std::mutex liveMutex;
    // Guarded by liveMutex while the workers run.
    std::set<uint32_t> live;  // identifiers handed out and not yet given back
    std::atomic<int> failures{0}, workersDone{0};
    std::atomic<bool> stop{false};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 random(static_cast<uint32_t>(w) + 1);
            for (int cycle = 0; cycle < kCycles; ++cycle) {
                // The offset w keeps workers at the same cycle on different formats: at cycle 0,
                // worker 0 has 24 x 18 and worker 3 has 16 x 12 at 32 bits. Over 120 cycles each
                // worker uses each format 24 times.
                const Format& f = formats[(cycle + w) % 5];
                hostkit::Instance instance(plugin, static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height),
                                           f.depth);
                {
                    // Held only for the insert, so that the workers' processing can overlap
                    // instead of queueing on the test's own mutex.
                    std::lock_guard<std::mutex> hold(liveMutex);
                    if (!live.insert(instance.id()).second) ++failures;  // an identifier handed out twice
                }
                instance.setParameter(showContours, static_cast<float>(cycle % 2));
                const int bytesPerPixel = f.depth == FF_DEPTH_32 ? 4 : 3;
                // The empty format still gets one byte, so that data() is a real address; the
                // plugin must answer 0 for it as for the others.
                std::vector<uint8_t> frame = f.width > 0 ? sceneFor(f.width, f.height, bytesPerPixel, random)
                                                         : std::vector<uint8_t>(1, 0);
                if (testsupport::processAnswer(instance, frame.data()) != 0) ++failures;
                if (!instance.lock()) ++failures;
                // The values are not checked here; the reads between lock and unlock are there to
                // run against the other threads.
                for (uint32_t k = 0; k < 10; ++k) (void)instance.spread(k);
                if (!instance.unlock()) ++failures;
                // Locals are destroyed in reverse order, so this lock is released first and the
                // instance goes after it. Erasing later would be wrong: another worker could be
                // given the freed identifier while it was still in the set, and count a false
                // failure.
                std::lock_guard<std::mutex> hold(liveMutex);
                live.erase(instance.id());  // before the destructor gives it back
            }
            ++workersDone;
        });
    }
    threads.emplace_back([&] {  // the tables never change while instances come and go
        while (!stop.load())
            if (tableAnswers(plugin) != tables) ++failures;
    });
    threads.emplace_back([&] {  // identifiers that name no instance are refused, whatever runs
        std::mt19937 random(99);
        while (!stop.load()) {
            // The top bit is forced on, so 0x1234 becomes 0x80001234. The test relies on the
            // plugin not handing out identifiers in that upper half, or this thread would disturb
            // a worker's instance.
            const uint32_t id = 0x80000000u | static_cast<uint32_t>(random());
            const uint8_t take = 1;
            if (wholeOf(plugin.call(FF_GETPARAMETER, numberWord(threshold), numberWord(id))) != kFail) ++failures;
            if (wholeOf(plugin.call(FF_LOCK, hostkit::addressWord(&take), numberWord(id))) != kFail) ++failures;
            if (wholeOf(plugin.call(FF_GETOUTPUTSLICECOUNT, numberWord(x), numberWord(id))) != kFail) ++failures;
            // Unlike the three calls above, giving back an unknown identifier is expected to
            // answer 0, not kFail.
            if (wholeOf(plugin.call(FF_DEINSTANTIATE, numberWord(0), numberWord(id))) != 0) ++failures;
        }
    });

    // A deadlock must fail the test, not hang the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls a counter instead of joining, because a join has no time limit and would wait forever
    // on a stuck worker.
    while (workersDone.load() < kWorkers) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "deadlock: the workers did not finish within 120 s\n");
            // A stuck thread cannot be joined, so the test could not return normally; abort ends
            // the whole process.
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must come before the joins, since the two querying threads loop until they see it.
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // Read without the mutex, as all threads have been joined; empty means that each identifier
    // recorded was also taken out again.
    EXPECT_TRUE(live.empty());
}

}  // namespace
