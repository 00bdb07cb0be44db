// The queue of parameter changes against the built plugin: changes to one parameter from one source
// coalesce between frames, last value winning, in the order of their last change; the queue never
// holds more than one entry per parameter and source however many threads flood it; and every
// change is applied, coalesced or discarded, never lost. Also run under ThreadSanitizer.
#include "built_plugin.h"
#include "loop/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

using namespace velsark;        // hostkit::
using namespace velsark::host;  // ParameterChanges, AppliedChange

namespace {

struct Entry {
    std::string name, by;
    float value;
    uint64_t replaced;
    bool operator==(const Entry& o) const { return name == o.name && by == o.by && value == o.value && replaced == o.replaced; }
};

std::vector<Entry> entriesOf(const std::vector<AppliedChange>& applied) {
    std::vector<Entry> out;
    for (const AppliedChange& c : applied) out.push_back({c.name, c.by, c.value, c.replaced});
    return out;
}

TEST(ParameterChanges, ChangesCoalescePerParameterAndSourceInTheOrderOfTheirLastChange) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    const hostkit::Instance instance(plugin, 64, 48);
    ParameterChanges changes(plugin.parameters());
    changes.publish(instance);
    changes.post({{"Threshold", 0.1f}}, "control");
    changes.post({{"Invert", 1.0f}}, "control");
    changes.submit({{"Threshold", 0.3f}, {"Cleanse", 1.0f}}, "console");
    changes.post({{"Threshold", 0.2f}}, "control");
    changes.post({{"Threshold", 0.4f}}, "control");
    bool answered = false;
    changes.whenApplied([&](const ParameterValues* values) { answered = values != nullptr; });

    std::vector<AppliedChange> record;
    EXPECT_EQ(changes.record(record, changes.apply(instance)), 4u);
    EXPECT_EQ(entriesOf(record), (std::vector<Entry>{{"Invert", "control", 1.0f, 0},
                                                     {"Threshold", "console", 0.3f, 0},
                                                     {"Cleanse", "console", 1.0f, 0},
                                                     {"Threshold", "control", 0.4f, 2}}));
    EXPECT_TRUE(answered);
    EXPECT_EQ(instance.parameter("Threshold"), 0.4f) << "the last entry applied wins";
    // Applied again before the frame (as while the loop waits for one): the record coalesces too.
    changes.post({{"Invert", 0.0f}}, "control");
    EXPECT_EQ(changes.record(record, changes.apply(instance)), 0u);
    EXPECT_EQ(entriesOf(record).back(), (Entry{"Invert", "control", 0.0f, 1}));
    EXPECT_EQ(record.size(), 4u);
    EXPECT_EQ(changes.counts("control").coalesced, 3u);
    EXPECT_EQ(changes.counts("console").coalesced, 0u);

    // An answer with nothing waiting gets the values as they stand; what the end leaves is discarded.
    const ParameterValues* seen = nullptr;
    ParameterValues kept;
    changes.whenApplied([&](const ParameterValues* values) {
        kept = *values;
        seen = &kept;
    });
    EXPECT_TRUE(changes.apply(instance).empty());
    ASSERT_NE(seen, nullptr);
    changes.post({{"Max Countours", 5.0f}}, "control");
    changes.close();
    changes.post({{"Max Countours", 6.0f}}, "control");
    EXPECT_EQ(changes.counts("control").discarded, 2u);
    EXPECT_THROW(changes.post({{"threshold", 0.5f}}, "control"), std::invalid_argument);
    try {
        changes.post({{"threshold", 0.5f}}, "control");
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("did you mean \"Threshold\"?"), std::string::npos) << e.what();
    }
}

// Four threads post 20,000 changes each over three parameters and two sources while the analysis
// side applies and records frames: no frame's record holds two entries of one parameter and source,
// and the changes add up.
TEST(ParameterChanges, AFloodFromManyThreadsStaysBoundedAndIsAccountedFor) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    const hostkit::Instance instance(plugin, 64, 48);
    ParameterChanges changes(plugin.parameters());
    changes.publish(instance);
    constexpr int kThreads = 4, kEach = 20000;
    const char* names[] = {"Threshold", "Thickness", "Max Countours"};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) changes.post({{names[k % 3], float(k)}}, t % 2 ? "console" : "control");
            --running;
        });
    size_t entries = 0, frames = 0, largest = 0;
    while (running > 0 || frames == 0) {
        std::vector<AppliedChange> record;
        for (int k = 0; k < 5; ++k) entries += changes.record(record, changes.apply(instance));
        std::set<std::pair<std::string, std::string>> seen;
        for (const AppliedChange& c : record) EXPECT_TRUE(seen.insert({c.name, c.by}).second) << c.name << " by " << c.by;
        largest = std::max(largest, record.size());
        ++frames;
    }
    for (auto& t : posters) t.join();
    std::vector<AppliedChange> last;
    entries += changes.record(last, changes.apply(instance));
    EXPECT_LE(largest, 6u);
    EXPECT_LE(last.size(), 6u);
    const uint64_t coalesced = changes.counts("control").coalesced + changes.counts("console").coalesced;
    EXPECT_EQ(entries + coalesced, uint64_t(kThreads) * kEach);
    EXPECT_GT(coalesced, 0u);
}

}  // namespace
