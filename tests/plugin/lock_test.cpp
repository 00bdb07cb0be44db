// The instance lock as hosts use it: re-entrant for its holder, exclusive across threads, and the
// spreads read under it always belong to one whole frame.
#include "built_plugin.h"
#include "watchdog.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace velsark;  // hostkit::

namespace {

using namespace std::chrono_literals;
using testsupport::lockAnswer;
using testsupport::processAnswer;

class LockTest : public ::testing::Test {
protected:
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
};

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
    hostkit::Instance instance(plugin, 64, 48);
    std::vector<uint8_t> frame = hostkit::toHostFrame(sceneFrame(0, 64, 48));

    ASSERT_TRUE(instance.lock());
    ASSERT_TRUE(instance.lock());
    EXPECT_EQ(processAnswer(instance, frame.data()), 0u);  // the holder's own frame does not block

    std::atomic<bool> acquired{false};
    std::atomic<uint32_t> releaseByOther{0};
    std::thread other([&] {
        releaseByOther = lockAnswer(instance, false);  // not the holder: refused, changes nothing
        instance.lock();
        acquired = true;
        instance.unlock();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired);
    ASSERT_TRUE(instance.unlock());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired) << "one release of two let another thread in";
    ASSERT_TRUE(instance.unlock());
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(releaseByOther, FF_FAIL);
    EXPECT_EQ(lockAnswer(instance, false), FF_FAIL);  // nobody holds it now
}

// Readers that hold the lock see the counts and arrays of one complete frame, never a mix.
TEST_F(LockTest, ReadersUnderTheLockSeeOneWholeFrame) {
    const int width = 160, height = 120;
    hostkit::Instance instance(plugin, width, height);
    instance.setParameter("Max Countours", 50.0f);  // above the scene's count
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 14; ++i) frames.push_back(hostkit::toHostFrame(sceneFrame(i, width, height)));
    // The two contour spreads hold a frame's points, "Contours BinSize" a point count per blob, and
    // the other seven one value per blob.
    const uint32_t contoursX = plugin.outputIndex("Contours X"), contoursY = plugin.outputIndex("Contours Y"),
                   binSize = plugin.outputIndex("Contours BinSize");
    std::vector<uint32_t> perBlob;
    for (const char* name : {"X", "Y", "Width", "Height", "Orientation", "Area", "ID"})
        perBlob.push_back(plugin.outputIndex(name));

    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};
    std::atomic<int> reads{0};
    auto reader = [&] {
        while (!done) {
            instance.lock();
            std::vector<float> s[10];
            for (uint32_t k = 0; k < 10; ++k) s[k] = instance.spread(k);
            instance.unlock();
            const double points = std::accumulate(s[binSize].begin(), s[binSize].end(), 0.0);
            bool ok = s[contoursX].size() == s[contoursY].size() && points == static_cast<double>(s[contoursX].size());
            for (const uint32_t k : perBlob) ok = ok && s[k].size() == s[binSize].size();
            if (!ok) ++inconsistent;
            ++reads;
        }
    };
    std::thread r1(reader), r2(reader);
    std::vector<uint8_t> work;
    for (int round = 0; round < 40; ++round) {
        work = frames[round % frames.size()];
        ASSERT_EQ(processAnswer(instance, work.data()), 0u);
    }
    while (reads < 20) std::this_thread::yield();
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(inconsistent, 0);
}

// The spreads that depend on the frame alone (all but "Orientation" and "ID", which carry history),
// in this order; their indices are found once, since the threads below read them in tight loops.
using FrameSpreads = std::array<std::vector<float>, 8>;
using FrameOutputs = std::array<uint32_t, 8>;
constexpr const char* kFrameOnlyOutputs[8] = {"Contours X", "Contours Y", "Contours BinSize", "X",
                                              "Y",          "Width",      "Height",           "Area"};

FrameOutputs frameOnlyOutputs(const hostkit::Plugin& plugin) {
    FrameOutputs outputs;
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i] = plugin.outputIndex(kFrameOnlyOutputs[i]);
    return outputs;
}

FrameSpreads frameSpreadsOf(const hostkit::Instance& instance, const FrameOutputs& outputs) {
    FrameSpreads spreads;
    for (size_t i = 0; i < spreads.size(); ++i) spreads[i] = instance.spread(outputs[i]);
    return spreads;
}

// The threads of a race: one frame thread per instance, which goes on until it has run `minFrames`
// frames and every reader has read `minReads` times; one setter and the readers, which go on until
// the frame threads end, so that every frame meets a setter and readers. Answers the frames each
// instance ran.
struct Race {
    int minFrames, minReads, readers;
};

std::vector<int> runRace(const Race& race, size_t instances, const std::function<void(size_t instance, int n)>& frame,
                         const std::function<void(int n)>& set, const std::function<void(int reader, int n)>& read) {
    std::atomic<int> readsDone{0};
    std::atomic<bool> stop{false};
    std::vector<int> framesRun(instances, 0);
    testsupport::Watchdog watchdog(std::chrono::seconds(120));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < instances; ++i) {
        threads.emplace_back([&, i] {
            int n = 0;
            for (; n < race.minFrames || readsDone.load() < race.readers; ++n) frame(i, n);
            framesRun[i] = n;
        });
    }
    threads.emplace_back([&] {
        for (int n = 0; !stop.load(); ++n) {
            set(n);
            std::this_thread::yield();
        }
    });
    for (int r = 0; r < race.readers; ++r) {
        threads.emplace_back([&, r] {
            for (int n = 0; !stop.load(); ++n) {
                read(r, n);
                if (n + 1 == race.minReads) ++readsDone;
            }
        });
    }
    for (size_t i = 0; i < instances; ++i) threads[i].join();  // the frame threads come first
    stop = true;
    for (size_t i = instances; i < threads.size(); ++i) threads[i].join();
    return framesRun;
}

// Several instances, each fed frames by its own thread, while reader threads lock each instance, read
// all ten spreads (sometimes re-entering the lock) and release it, and one more thread sets and reads
// parameters without the lock. Every read must be exactly the state one of the instance's frames left
// (or the empty state before the first), never a mix; the parameters set here change only the drawing
// and the identifiers, which the comparison leaves out.
TEST_F(LockTest, ManyInstancesFramesAndReadersStayConsistent) {
    struct Subject {
        int width, height;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<FrameSpreads> expected;  // one per frame, plus the empty state
        std::unique_ptr<hostkit::Instance> instance;
    };
    const FrameOutputs frameOutputs = frameOnlyOutputs(plugin);
    const uint32_t orientation = plugin.outputIndex("Orientation"), id = plugin.outputIndex("ID");
    const uint32_t showContours = plugin.parameterIndex("Show Contours"), uniqueId = plugin.parameterIndex("Unique ID");
    const uint32_t thickness = plugin.parameterIndex("Thickness"), maxContours = plugin.parameterIndex("Max Countours");
    const int sizes[][2] = {{160, 120}, {97, 61}, {64, 48}};
    constexpr int kScenes = 9, kMinFrames = 30, kMinReads = 25, kReadersPerInstance = 2;
    std::vector<std::unique_ptr<Subject>> subjects;
    for (const auto& size : sizes) {
        auto subject = std::make_unique<Subject>();
        subject->width = size[0];
        subject->height = size[1];
        for (int i = 0; i < kScenes; ++i) {
            subject->frames.push_back(hostkit::toHostFrame(sceneFrame(i, size[0], size[1])));
            // The reference: a fresh instance per scene, alone on this thread.
            hostkit::Instance reference(plugin, size[0], size[1]);
            reference.setParameter(maxContours, 50.0f);
            std::vector<uint8_t> work = subject->frames.back();
            ASSERT_EQ(processAnswer(reference, work.data()), 0u);
            subject->expected.push_back(frameSpreadsOf(reference, frameOutputs));
        }
        subject->expected.push_back(FrameSpreads{});
        subject->instance = std::make_unique<hostkit::Instance>(plugin, size[0], size[1]);
        subject->instance->setParameter(maxContours, 50.0f);
        subjects.push_back(std::move(subject));
    }

    std::atomic<int> mixed{0}, refusedCalls{0};
    const Race race{kMinFrames, kMinReads, static_cast<int>(subjects.size()) * kReadersPerInstance};
    const std::vector<int> framesRun = runRace(
        race, subjects.size(),
        [&](size_t i, int n) {
            Subject& s = *subjects[i];
            std::vector<uint8_t> work = s.frames[static_cast<size_t>(n) % s.frames.size()];
            // Now and then the processing thread holds the lock itself around its frame.
            const bool hold = n % 5 == 0;
            if (hold && !s.instance->lock()) ++refusedCalls;
            if (processAnswer(*s.instance, work.data()) != 0) ++refusedCalls;
            if (hold && !s.instance->unlock()) ++refusedCalls;
        },
        [&](int n) {
            for (auto& subject : subjects) {
                const hostkit::Instance& instance = *subject->instance;
                if (!instance.setParameter(showContours, static_cast<float>(n % 2))) ++refusedCalls;
                if (!instance.setParameter(thickness, n % 3 == 0 ? 0.0f : 0.02f)) ++refusedCalls;
                if (!instance.setParameter(uniqueId, static_cast<float>(n / 2 % 2))) ++refusedCalls;
                const float cap = instance.parameter(maxContours);
                if (cap != 50.0f) ++mixed;
            }
        },
        [&](int r, int reads) {
            Subject& s = *subjects[static_cast<size_t>(r + reads) % subjects.size()];
            const bool twice = reads % 3 == 0;
            if (!s.instance->lock()) ++refusedCalls;
            if (twice && !s.instance->lock()) ++refusedCalls;
            const FrameSpreads seen = frameSpreadsOf(*s.instance, frameOutputs);
            const std::vector<float> turns = s.instance->spread(orientation), ids = s.instance->spread(id);
            if (twice && !s.instance->unlock()) ++refusedCalls;
            if (!s.instance->unlock()) ++refusedCalls;
            const bool known = std::find(s.expected.begin(), s.expected.end(), seen) != s.expected.end();
            if (!known || turns.size() != seen[3].size() || ids.size() != seen[3].size()) ++mixed;
        });
    EXPECT_EQ(mixed, 0) << "a reader saw spreads that no single frame left";
    EXPECT_EQ(refusedCalls, 0);
    for (const int frames : framesRun) EXPECT_GE(frames, kMinFrames);
}

// Two values for each parameter, chosen so that the scene below keeps the same blobs, in the same list
// order and nearly the same places, under every combination. Each blob then keeps its partner from
// frame to frame: no identifier is ever new (so "Unique ID" changes nothing) and no orientation jumps,
// and a frame's "ID" and "Orientation" are those of a first frame, which a fresh instance publishes.
struct Toggle {
    const char* name;
    float values[2];
};
constexpr Toggle kToggles[8] = {
    {"Threshold", {0.5f, 0.75f}},      // the blobs' halos in or out
    {"Invert", {0.0f, 1.0f}},          // the scene's dual picture has its blobs where the scene has them
    {"Cleanse", {0.0f, 1.0f}},         // the blobs are too large for the median to remove
    {"Show Contours", {0.0f, 1.0f}},   // the picture only
    {"Thickness", {0.0f, 0.02f}},      // filled, or lines of 5 pixels, when contours are shown
    {"Scaled Values", {0.0f, 1.0f}},   // in a square frame both units put the centres alike
    {"Unique ID", {0.0f, 1.0f}},       // nothing to hand out
    {"Max Countours", {5.9f, 1e30f}},  // truncated and saturated, both at least the scene's 5 contours
};
constexpr int kCombinations = 1 << 8;

// The toggles' parameter indices, found once: a thread below sets them in a tight loop.
using ToggleIndices = std::array<uint32_t, 8>;
ToggleIndices toggleIndices(const hostkit::Plugin& plugin) {
    ToggleIndices indices;
    for (size_t p = 0; p < indices.size(); ++p) indices[p] = plugin.parameterIndex(kToggles[p].name);
    return indices;
}

void applyCombination(const hostkit::Instance& instance, const ToggleIndices& indices, int combination) {
    for (int p = 0; p < 8; ++p) instance.setParameter(indices[p], kToggles[p].values[(combination >> p) & 1]);
}

// A square scene and its dual. Four tilted ellipses with a halo on a dark background, and a white
// band along the bottom edge. Inverted, the band turns black and the rest white: the ellipses'
// outlines become hole borders in the same places, and the white region along the frame's other
// edges takes the band's place, found at the same point of the contour finder's scan (bottom rows
// first), so the list keeps its order.
constexpr int kSceneSize = 128;
cv::Mat dualScene() {
    cv::Mat picture(kSceneSize, kSceneSize, CV_8UC3, cv::Scalar::all(30));
    cv::rectangle(picture, cv::Rect(0, kSceneSize - 20, kSceneSize, 20), cv::Scalar::all(230), cv::FILLED);
    const cv::Point centres[] = {{30, 18}, {90, 40}, {30, 62}, {90, 84}};
    for (const cv::Point& c : centres) {
        cv::ellipse(picture, c, cv::Size(17, 11), 36, 0, 360, cv::Scalar::all(160), cv::FILLED);
        cv::ellipse(picture, c, cv::Size(14, 8), 36, 0, 360, cv::Scalar::all(230), cv::FILLED);
    }
    return picture;
}

// All ten spreads as float bits, so that equality is bit for bit.
using SpreadBits = std::array<std::vector<uint32_t>, 10>;

SpreadBits spreadBitsOf(const hostkit::Instance& instance) {
    SpreadBits bits;
    for (uint32_t k = 0; k < 10; ++k) {
        const std::vector<float> values = instance.spread(k);
        bits[k].resize(values.size());
        if (!values.empty()) std::memcpy(bits[k].data(), values.data(), values.size() * sizeof(float));
    }
    return bits;
}

// While frames run and readers read, a setter thread toggles each parameter between its two values.
// Every frame read under the lock, by a reader or by the frame's own thread together with the
// returned picture, must be exactly what a fresh instance alone publishes for the scene under one
// combination of the values: a frame takes its settings once, never some of one and some of another.
TEST_F(LockTest, EveryFrameUsesOneCombinationOfSettings) {
    constexpr int kMinFrames = 120, kMinReads = 40, kReadersPerInstance = 2;
    struct Subject {
        std::vector<uint8_t> frame;
        std::vector<SpreadBits> spreads;                // per combination
        std::vector<std::vector<uint8_t>> pictures;     // per combination
        std::set<SpreadBits> knownSpreads;              // the empty state before the first frame too
        std::set<std::vector<uint8_t>> knownPictures;
        std::set<std::pair<std::vector<uint8_t>, SpreadBits>> knownFrames;
        std::unique_ptr<hostkit::Instance> instance;
    };
    const ToggleIndices toggles = toggleIndices(plugin);
    const uint32_t binSize = plugin.outputIndex("Contours BinSize");
    std::vector<std::unique_ptr<Subject>> subjects;
    for (const hostkit::BitDepth depth : {FF_DEPTH_24, FF_DEPTH_32}) {
        auto s = std::make_unique<Subject>();
        cv::Mat picture = dualScene();
        if (depth == FF_DEPTH_32) cv::cvtColor(picture, picture, cv::COLOR_BGR2BGRA);
        s->frame = hostkit::toHostFrame(picture);
        for (int c = 0; c < kCombinations; ++c) {
            hostkit::Instance reference(plugin, kSceneSize, kSceneSize, depth);
            applyCombination(reference, toggles, c);
            std::vector<uint8_t> work = s->frame;
            ASSERT_EQ(processAnswer(reference, work.data()), 0u);
            s->spreads.push_back(spreadBitsOf(reference));
            s->pictures.push_back(work);
            ASSERT_EQ(s->spreads.back()[binSize].size(), 5u) << "combination " << c << " changed the scene's blobs";
            s->knownFrames.emplace(work, s->spreads.back());
        }
        // Which toggles show: the first three and "Scaled Values" in the spreads; the first five in
        // the picture. "Unique ID" and "Max Countours" show nowhere.
        for (int p = 0; p < 8; ++p) {
            bool spreadsDiffer = false, picturesDiffer = false;
            for (int c = 0; c < kCombinations; ++c) {
                spreadsDiffer = spreadsDiffer || s->spreads[c] != s->spreads[c ^ (1 << p)];
                picturesDiffer = picturesDiffer || s->pictures[c] != s->pictures[c ^ (1 << p)];
            }
            ASSERT_EQ(spreadsDiffer, p <= 2 || p == 5) << kToggles[p].name;
            ASSERT_EQ(picturesDiffer, p <= 4) << kToggles[p].name;
        }
        s->knownSpreads.insert(s->spreads.begin(), s->spreads.end());
        s->knownSpreads.insert(SpreadBits{});
        s->knownPictures.insert(s->pictures.begin(), s->pictures.end());

        // One instance walked through combinations in turn: the scene keeps every blob's partner,
        // so each frame equals its combination's first frame.
        hostkit::Instance walked(plugin, kSceneSize, kSceneSize, depth);
        std::mt19937 random(5);
        for (int n = 0; n < 48; ++n) {
            const int c = static_cast<int>(random() % kCombinations);
            applyCombination(walked, toggles, c);
            std::vector<uint8_t> work = s->frame;
            ASSERT_EQ(processAnswer(walked, work.data()), 0u);
            ASSERT_TRUE(work == s->pictures[c] && spreadBitsOf(walked) == s->spreads[c])
                << "frame " << n << ", combination " << c << ": the scene lost a blob's partner";
        }
        s->instance = std::make_unique<hostkit::Instance>(plugin, kSceneSize, kSceneSize, depth);
        subjects.push_back(std::move(s));
    }

    std::atomic<int> mixed{0}, refusedCalls{0};
    std::mt19937 random(9);
    std::vector<int> current(subjects.size(), 0);  // the setter's own: each instance's combination
    const Race race{kMinFrames, kMinReads, static_cast<int>(subjects.size()) * kReadersPerInstance};
    const std::vector<int> framesRun = runRace(
        race, subjects.size(),
        [&](size_t i, int n) {
            Subject& s = *subjects[i];
            std::vector<uint8_t> work = s.frame;
            // Now and then the frame's thread reads the spreads of its own frame under the lock.
            const bool hold = n % 4 == 0;
            if (hold && !s.instance->lock()) ++refusedCalls;
            if (processAnswer(*s.instance, work.data()) != 0) ++refusedCalls;
            if (hold) {
                const SpreadBits seen = spreadBitsOf(*s.instance);
                if (!s.instance->unlock()) ++refusedCalls;
                if (s.knownFrames.count({work, seen}) == 0) ++mixed;
            } else if (s.knownPictures.count(work) == 0) {
                ++mixed;
            }
        },
        [&](int) {
            const size_t i = random() % subjects.size();
            const int p = static_cast<int>(random() % 8);
            current[i] ^= 1 << p;
            const float value = kToggles[p].values[(current[i] >> p) & 1];
            if (!subjects[i]->instance->setParameter(toggles[p], value)) ++refusedCalls;
        },
        [&](int r, int) {
            Subject& s = *subjects[static_cast<size_t>(r) % subjects.size()];
            if (!s.instance->lock()) ++refusedCalls;
            const SpreadBits seen = spreadBitsOf(*s.instance);
            if (!s.instance->unlock()) ++refusedCalls;
            if (s.knownSpreads.count(seen) == 0) ++mixed;
        });
    EXPECT_EQ(mixed, 0) << "a frame used the settings of no single combination";
    EXPECT_EQ(refusedCalls, 0);
    for (const int frames : framesRun) EXPECT_GE(frames, kMinFrames);
}

}  // namespace
