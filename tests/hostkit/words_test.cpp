// The kit's entry words: junk goes only where a number does not travel, and typed calls read only
// the half a number travels in, whatever a plugin leaves in the other.
#include "hostkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace velsark;  // hostkit::

namespace {

TEST(EntryWords, JunkFillsOnlyTheHalfANumberDoesNotUse) {
    static_assert(sizeof(FFMixed) == 8, "these words are 64-bit ones");
    const struct {
        uint32_t value, junk;
    } rows[] = {{0, 0}, {7, 0xDEADBEEF}, {0xFFFFFFFF, 0}, {0, 0xFFFFFFFF}, {0x3F000000, 0x12345678}};
    for (const auto& row : rows) {
        const FFMixed word = hostkit::numberWord(row.value, row.junk);
        EXPECT_EQ(hostkit::wholeOf(word), uint64_t{row.junk} << 32 | row.value) << row.value << " " << row.junk;
        EXPECT_EQ(word.UIntValue, row.value);  // the member a FreeFrame host reads
        EXPECT_EQ(hostkit::numberOf(word), row.value);
    }
    EXPECT_EQ(hostkit::floatOf(hostkit::numberWord(hostkit::bitsOf(-2.5f), 0xFFFFFFFF)), -2.5f);
    int target = 0;
    const FFMixed address = hostkit::addressWord(&target);
    EXPECT_EQ(hostkit::wholeOf(address), reinterpret_cast<uintptr_t>(&target));
    EXPECT_EQ(hostkit::addressOf(address), &target);
}

// A stand-in plugin that answers every number with junk in the other half, as a host may meet: two
// parameters, one with a 16-character name (no zero byte), two outputs, instances of any format.
const char kNames[2][16] = {{'G', 'a', 'i', 'n'}, {'S', 'i', 'x', 't', 'e', 'e', 'n', ' ', 'l', 'e', 't', 't', 'e', 'r', 's', '!'}};
const char kOutputNames[2][16] = {"Level", "Peaks"};
const float kPeaks[3] = {1.0f, 2.0f, 3.0f};

FFMixed junkAnswer(uint32_t value) { return hostkit::numberWord(value, 0xA5A5A5A5); }

FFMixed sloppyEntry(uint32_t code, FFMixed input, FFMixed instance) {
    const uint32_t index = hostkit::numberOf(input);
    switch (code) {
        case FF_GETNUMPARAMETERS:
        case FF_GETNUMOUTPUTS: return junkAnswer(2);
        case FF_GETPARAMETERNAME: return index < 2 ? hostkit::addressWord(kNames[index]) : junkAnswer(FF_FAIL);
        case FF_GETOUTPUTNAME: return index < 2 ? hostkit::addressWord(kOutputNames[index]) : junkAnswer(FF_FAIL);
        case FF_GETPARAMETERTYPE:
        case FF_GETOUTPUTTYPE: return junkAnswer(FF_TYPE_STANDARD);
        case FF_GETPARAMETERDEFAULT: return junkAnswer(hostkit::bitsOf(0.25f));
        case FF_GETPLUGINCAPS: return junkAnswer(1);
        case FF_INSTANTIATE: return junkAnswer(41);
        case FF_GETPARAMETER: return junkAnswer(hostkit::bitsOf(hostkit::numberOf(instance) == 41 ? 0.75f : -1.0f));
        case FF_GETOUTPUTSLICECOUNT: return junkAnswer(index == 1 ? 3 : 0);
        case FF_GETOUTPUT: return index == 1 ? hostkit::addressWord(kPeaks) : junkAnswer(FF_FAIL);
        case FF_GETPARAMETERDISPLAY: return junkAnswer(FF_FAIL);
        default: return junkAnswer(FF_SUCCESS);
    }
}

TEST(EntryWords, TypedCallsReadNumbersFromTheirHalfOnly) {
    const hostkit::Plugin plugin(sloppyEntry);
    const auto parameters = plugin.parameters();
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters[1].name, "Sixteen letters!");
    EXPECT_EQ(parameters[1].type, FF_TYPE_STANDARD);
    EXPECT_EQ(parameters[1].defaultValue, 0.25f);
    EXPECT_EQ(plugin.parameterIndex("Sixteen letters!"), 1u);
    EXPECT_EQ(plugin.outputIndex("Peaks"), 1u);
    EXPECT_EQ(plugin.capability(FF_CAP_24BITVIDEO), 1u);

    const hostkit::Instance instance(plugin, 4, 4);
    EXPECT_EQ(instance.id(), 41u);
    EXPECT_EQ(instance.parameter("Gain"), 0.75f);
    EXPECT_TRUE(instance.setParameter("Gain", 0.5f));
    EXPECT_EQ(instance.parameterDisplay(0), "");  // refused, with junk around the failure word
    const auto spreads = instance.readOutputs();
    ASSERT_EQ(spreads.size(), 2u);
    EXPECT_TRUE(spreads[0].empty());
    EXPECT_EQ(spreads[1], (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

}  // namespace
