// The code table of plugMain, driven through the built plugin file as a host drives it.
#include "plugin_host.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testhost::address;
using testhost::bitsOf;
using testhost::number;
using testhost::whole;

constexpr uint64_t kFail = 0xFFFFFFFFu;

class EntryTest : public ::testing::Test {
protected:
    testhost::Plugin* const plugin = &testhost::initialisedPlugin();
};

std::string name16(FFMixed answer) { return std::string(static_cast<const char*>(answer.PointerValue), 16); }
std::string padded(const char* text) {
    std::string s(text);
    s.resize(16, '\0');
    return s;
}

// Junk in the upper half of a number word must change nothing.
constexpr uint32_t kJunk[] = {0, 0xDEADBEEF, 0xFFFFFFFF};

TEST_F(EntryTest, ConstantAnswersWithJunkInTheUpperHalf) {
    struct Row {
        uint32_t code;
        uint32_t input;
        uint64_t answer;
    };
    const Row rows[] = {
        {FF_DEINITIALISE, 0, 0},         {FF_GETNUMPARAMETERS, 0, 8}, {FF_GETNUMOUTPUTS, 0, 10},
        {FF_PROCESSFRAMECOPY, 0, kFail}, {FF_ACCEPTED, 0, 0},         {16, 0, kFail},
        {17, 0, kFail},                  {18, 0, kFail},              {25, 0, kFail},
        {29, 0, kFail},                  {31, 0, kFail},              {64, 0, kFail},
        {0xFFFFFFFF, 0, kFail},          {FF_GETPLUGINCAPS, 0, 0},    {FF_GETPLUGINCAPS, 1, 1},
        {FF_GETPLUGINCAPS, 2, 1},        {FF_GETPLUGINCAPS, 3, 0},    {FF_GETPLUGINCAPS, 10, 1},
        {FF_GETPLUGINCAPS, 11, 1},       {FF_GETPLUGINCAPS, 12, 0},   {FF_GETPLUGINCAPS, 15, 0},
        {FF_GETPLUGINCAPS, 100, 0},      {FF_GETPARAMETERTYPE, 0, 10}, {FF_GETPARAMETERTYPE, 1, 0},
        {FF_GETPARAMETERTYPE, 2, 0},     {FF_GETPARAMETERTYPE, 3, 0}, {FF_GETPARAMETERTYPE, 4, 10},
        {FF_GETPARAMETERTYPE, 5, 0},     {FF_GETPARAMETERTYPE, 6, 0}, {FF_GETPARAMETERTYPE, 7, 10},
        {FF_GETPARAMETERTYPE, 8, kFail}, {FF_GETPARAMETERDEFAULT, 0, 0x3F000000},
        {FF_GETPARAMETERDEFAULT, 1, 0},  {FF_GETPARAMETERDEFAULT, 4, 0x3C23D70A},
        {FF_GETPARAMETERDEFAULT, 5, 0x3F800000}, {FF_GETPARAMETERDEFAULT, 7, 0x41200000},
        {FF_GETPARAMETERDEFAULT, 8, kFail}, {FF_GETPARAMETERNAME, 8, kFail},
        {FF_GETOUTPUTNAME, 10, kFail},   {FF_GETOUTPUTTYPE, 10, kFail},
    };
    for (const Row& row : rows) {
        for (uint32_t junk : kJunk) {
            SCOPED_TRACE("code " + std::to_string(row.code) + " input " + std::to_string(row.input) + " junk " +
                         std::to_string(junk));
            EXPECT_EQ(whole(plugin->call(row.code, number(row.input, junk), number(0, junk))), row.answer);
        }
    }
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(whole(plugin->call(FF_GETOUTPUTTYPE, number(k, 0xABCD))), 10u);
}

TEST_F(EntryTest, NamesAreSixteenByteFields) {
    const char* parameters[] = {"Threshold", "Invert",        "Cleanse",   "Show Contours",
                                "Thickness", "Scaled Values", "Unique ID", "Max Countours"};
    const char* outputs[] = {"Contours X", "Contours Y", "Contours BinSize", "X",    "Y",
                             "Width",      "Height",     "Orientation",      "Area", "ID"};
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(name16(plugin->call(FF_GETPARAMETERNAME, number(i, 0x5555), number(0))), padded(parameters[i]));
    for (uint32_t k = 0; k < 10; ++k)
        EXPECT_EQ(name16(plugin->call(FF_GETOUTPUTNAME, number(k, 0x5555), number(0))), padded(outputs[k]));
    // A name of sixteen characters fills its field with no zero byte.
    EXPECT_EQ(name16(plugin->call(FF_GETOUTPUTNAME, 2)), "Contours BinSize");
}

TEST_F(EntryTest, InformationRecordsAreStableAndByteExact) {
    const FFMixed first = plugin->call(FF_GETINFO);
    const FFMixed second = plugin->call(FF_GETINFO, number(7, 0x1234), number(9, 0x99));
    ASSERT_EQ(first.PointerValue, second.PointerValue);
    unsigned char expected[32] = {};
    const uint32_t major = 2, minor = 201, type = 0;
    std::memcpy(expected, &major, 4);
    std::memcpy(expected + 4, &minor, 4);
    std::memcpy(expected + 8, "KWPX", 4);
    std::memcpy(expected + 12, "Velsark_Fill", 12);
    std::memcpy(expected + 28, &type, 4);
    EXPECT_EQ(std::memcmp(first.PointerValue, expected, 32), 0);

    const auto* extended = static_cast<const PlugExtendedInfoStruct*>(plugin->call(FF_GETEXTENDEDINFO).PointerValue);
    ASSERT_EQ(extended, plugin->call(FF_GETEXTENDEDINFO).PointerValue);
    EXPECT_EQ(extended->PluginMajorVersion, 1u);
    EXPECT_EQ(extended->PluginMinorVersion, 10u);
    // Hosts copy both texts without a null check: they are empty texts, not null.
    ASSERT_NE(extended->Description, nullptr);
    ASSERT_NE(extended->About, nullptr);
    EXPECT_STREQ(extended->Description, "");
    EXPECT_STREQ(extended->About, "");
    EXPECT_EQ(extended->FreeFrameExtendedDataSize, 0u);
    EXPECT_EQ(extended->FreeFrameExtendedDataBlock, nullptr);
}

TEST_F(EntryTest, NewInstanceStartsWithDefaultsAndEmptySpreads) {
    testhost::Instance instance(*plugin, 16, 8);
    const uint32_t expected[] = {0x3F000000, 0, 0, 0, 0x3C23D70A, 0x3F800000, 0, 0x41200000};
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(whole(plugin->call(FF_GETPARAMETER, number(i, 0xFFFF0000), number(instance.id(), 0xCAFE))),
                  expected[i]);
    for (uint32_t k = 0; k < 10; ++k)
        EXPECT_EQ(whole(plugin->call(FF_GETOUTPUTSLICECOUNT, number(k), number(instance.id()))), 0u);
}

TEST_F(EntryTest, SetParameterStoresOnlyUnequalValues) {
    testhost::Instance instance(*plugin, 4, 4);
    instance.set(1, -0.0f);  // compares equal to the stored 0.0
    EXPECT_EQ(bitsOf(instance.get(1)), 0u);
    instance.set(1, std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(instance.get(1)));
    const float unclamped[] = {-3.0f, 1e30f, std::numeric_limits<float>::infinity(), 0.25f};
    for (float v : unclamped) {
        EXPECT_EQ(instance.set(0, v), 0u);
        EXPECT_EQ(bitsOf(instance.get(0)), bitsOf(v));
    }
}

// One row of the bad-input table: how its own fresh instance starts (size, settings, frame), one call,
// and what that call answers.
struct Setting {
    uint32_t index;
    float value;
};
struct Start {
    int width = 8, height = 8;
    bool white = false;  // a whole white frame instead of the four-square scene (8 x 8 only)
    std::vector<Setting> settings;
};
enum class Input { Index, Frame, Null, OutOfRangeSetting };
enum class Target { Fresh, Zero, NeverHandedOut, AllOnes };
struct Call {
    uint32_t code;
    Input input;
    uint32_t index;  // for Input::Index
    Target target;
};
struct BadInputRow {
    const char* what;
    Start start;
    Call call;
    uint64_t answer;
    int blobs = -1;  // when not negative: the "X" spread's count afterwards
};

// Four separate white 2 x 2 squares clear of the border (the contour finder blanks the outermost
// pixels): four blobs under the default cap.
std::vector<uint8_t> fourSquares() {
    std::vector<uint8_t> frame(testhost::strideFor(8, 3) * 8, 0);
    for (int y = 1; y < 7; ++y)
        for (int x = 1; x < 7; ++x)
            if (x % 3 != 0 && y % 3 != 0) std::memset(&frame[static_cast<size_t>(y) * 24 + x * 3], 255, 3);
    return frame;
}

std::vector<uint8_t> frameFor(const Start& start) {
    if (!start.white) return fourSquares();
    return std::vector<uint8_t>(testhost::strideFor(start.width, 3) * static_cast<size_t>(start.height), 255);
}

std::array<uint32_t, 8> parameterBits(const testhost::Instance& instance) {
    std::array<uint32_t, 8> bits;
    for (uint32_t i = 0; i < 8; ++i) bits[i] = bitsOf(instance.get(i));
    return bits;
}

// Inputs that would make a plugin read or write outside its tables or through a null address, and
// settings and frame sizes at the edges of what the stages can take. A refused call changes nothing,
// and the instance goes on working.
TEST_F(EntryTest, BadHostInputIsRefusedAndChangesNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Start plain;
    // Settings whose conversion to an integer is out of range or undefined, and whole white frames of
    // awkward sizes with contours drawn: with the border blanked, none of them encloses any area.
    const Start capHuge{8, 8, false, {{7, 1e10f}}}, capNegative{8, 8, false, {{7, -1e10f}}},
        capNaN{8, 8, false, {{7, nan}}}, drawnThick{8, 8, false, {{3, 1.0f}, {4, 1e10f}}},
        lone{1, 1, true, {{3, 1.0f}}}, odd{3, 5, true, {{3, 1.0f}}}, row{4095, 1, true, {{3, 1.0f}}},
        rowThick{4095, 1, true, {{3, 1.0f}, {4, 1e10f}}};
    const BadInputRow rows[] = {
        {"display index 8", plain, {FF_GETPARAMETERDISPLAY, Input::Index, 8, Target::Fresh}, kFail},
        {"get index 8", plain, {FF_GETPARAMETER, Input::Index, 8, Target::Fresh}, kFail},
        {"get index 0xFFFFFFFF", plain, {FF_GETPARAMETER, Input::Index, 0xFFFFFFFF, Target::Fresh}, kFail},
        {"set index 8", plain, {FF_SETPARAMETER, Input::OutOfRangeSetting, 0, Target::Fresh}, kFail},
        {"output count 10", plain, {FF_GETOUTPUTSLICECOUNT, Input::Index, 10, Target::Fresh}, kFail},
        {"output values 10", plain, {FF_GETOUTPUT, Input::Index, 10, Target::Fresh}, kFail},
        {"null set record", plain, {FF_SETPARAMETER, Input::Null, 0, Target::Fresh}, kFail},
        {"null lock byte", plain, {FF_LOCK, Input::Null, 0, Target::Fresh}, kFail},
        {"null frame", plain, {FF_PROCESSFRAME, Input::Null, 0, Target::Fresh}, kFail},
        {"null video info", plain, {FF_INSTANTIATE, Input::Null, 0, Target::Zero}, kFail},
        {"identifier 0", plain, {FF_PROCESSFRAME, Input::Frame, 0, Target::Zero}, kFail},
        {"identifier never handed out", plain, {FF_GETPARAMETER, Input::Index, 0, Target::NeverHandedOut}, kFail},
        {"identifier 0xFFFFFFFF", plain, {FF_GETOUTPUTSLICECOUNT, Input::Index, 0, Target::AllOnes}, kFail},
        {"deinstantiate 0", plain, {FF_DEINSTANTIATE, Input::Index, 0, Target::Zero}, 0},
        {"deinstantiate unknown", plain, {FF_DEINSTANTIATE, Input::Index, 0, Target::NeverHandedOut}, 0},
        {"four blobs at the default cap", plain, {FF_PROCESSFRAME, Input::Frame, 0, Target::Fresh}, 0, 4},
        {"Max Countours 1e10", capHuge, {FF_PROCESSFRAME, Input::Frame, 0, Target::Fresh}, 0, 4},
        {"Max Countours -1e10", capNegative, {FF_PROCESSFRAME, Input::Frame, 0, Target::Fresh}, 0, 0},
        {"Max Countours NaN", capNaN, {FF_PROCESSFRAME, Input::Frame, 0, Target::Fresh}, 0, 0},
        {"contours drawn at thickness 1e10", drawnThick, {FF_PROCESSFRAME, Input::Frame, 0, Target::Fresh}, 0, 4},
        {"1 x 1 frame, contours on", lone, {FF_PROCESSFRAME, Input::Frame, 0, Target::Fresh}, 0, 0},
        {"3 x 5 frame, contours on", odd, {FF_PROCESSFRAME, Input::Frame, 0, Target::Fresh}, 0, 0},
        {"4095 x 1 frame, contours on", row, {FF_PROCESSFRAME, Input::Frame, 0, Target::Fresh}, 0, 0},
        {"4095 x 1 frame drawn at thickness 1e10", rowThick, {FF_PROCESSFRAME, Input::Frame, 0, Target::Fresh}, 0, 0},
    };
    const SetParameterStruct outOfRange{8, 1.0f};
    for (const BadInputRow& row : rows) {
        SCOPED_TRACE(row.what);
        testhost::Instance instance(*plugin, static_cast<uint32_t>(row.start.width),
                                    static_cast<uint32_t>(row.start.height));
        for (const Setting& setting : row.start.settings) ASSERT_EQ(instance.set(setting.index, setting.value), 0u);
        std::vector<uint8_t> frame = frameFor(row.start);
        const std::array<uint32_t, 8> settingsBefore = parameterBits(instance);

        FFMixed input = number(row.call.index);
        if (row.call.input == Input::Frame) input = address(frame.data());
        if (row.call.input == Input::Null) input = address(nullptr);
        if (row.call.input == Input::OutOfRangeSetting) input = address(&outOfRange);
        uint32_t target = instance.id();
        if (row.call.target == Target::Zero) target = 0;
        if (row.call.target == Target::NeverHandedOut) target = instance.id() + 1000;
        if (row.call.target == Target::AllOnes) target = 0xFFFFFFFF;

        EXPECT_EQ(whole(plugin->call(row.call.code, input, number(target))), row.answer);
        if (row.blobs >= 0) {
            EXPECT_EQ(whole(plugin->call(FF_GETOUTPUTSLICECOUNT, number(3), number(instance.id()))),
                      static_cast<uint64_t>(row.blobs));
        }
        // The row's instance keeps its settings and still processes frames.
        EXPECT_EQ(parameterBits(instance), settingsBefore);
        frame = frameFor(row.start);
        EXPECT_EQ(instance.process(frame.data()), 0u);
    }
}

TEST_F(EntryTest, InstantiateAcceptsOnlyDepthsZeroToTwo) {
    for (uint32_t depth : {3u, 4u, 0xFFFFFFFFu}) {
        VideoInfoStruct info{8, 8, depth, 1};
        EXPECT_EQ(whole(plugin->call(FF_INSTANTIATE, address(&info), number(0))), kFail);
    }
    // Sizes OpenCV cannot make an image of are refused rather than handed out half made.
    VideoInfoStruct huge{0x80000000u, 2, 1, 1};
    EXPECT_EQ(whole(plugin->call(FF_INSTANTIATE, address(&huge), number(0))), kFail);
    VideoInfoStruct tooLarge{1u << 30, 1u << 30, 1, 1};
    EXPECT_EQ(whole(plugin->call(FF_INSTANTIATE, address(&tooLarge), number(0))), kFail);

    std::array<uint8_t, 8 * 8 * 4> frame;
    frame.fill(0x80);
    const std::array<uint8_t, 8 * 8 * 4> before = frame;
    {
        testhost::Instance sixteen(*plugin, 8, 8, 0);
        EXPECT_EQ(sixteen.process(frame.data()), kFail);  // 16-bit frames are not processed
        EXPECT_EQ(frame, before);
        EXPECT_EQ(bitsOf(sixteen.get(7)), 0x41200000u);
    }
    testhost::Instance thirtyTwo(*plugin, 8, 8, 2);
    EXPECT_EQ(thirtyTwo.process(frame.data()), 0u);
}

TEST_F(EntryTest, IdentifiersAreSmallAndNeverComeBack) {
    uint32_t stale;
    {
        testhost::Instance a(*plugin, 4, 4);
        stale = a.id();
        EXPECT_NE(stale, 0u);
        EXPECT_NE(stale, FF_FAIL);
    }
    testhost::Instance b(*plugin, 4, 4);
    EXPECT_NE(b.id(), stale);
    EXPECT_EQ(whole(plugin->call(FF_GETPARAMETER, number(0), number(stale))), kFail);
    // The instance word is read from its low half only.
    EXPECT_EQ(whole(plugin->call(FF_GETPARAMETER, number(0), number(b.id(), 0xFFFFFFFF))), 0x3F000000u);
}

TEST_F(EntryTest, DeinitialiseKeepsTablesAndInstances) {
    testhost::Instance instance(*plugin, 4, 4);
    EXPECT_EQ(whole(plugin->call(FF_DEINITIALISE)), 0u);
    EXPECT_EQ(name16(plugin->call(FF_GETPARAMETERNAME, 7)), padded("Max Countours"));
    std::array<uint8_t, 4 * 4 * 3> frame{};
    EXPECT_EQ(instance.process(frame.data()), 0u);
    EXPECT_EQ(whole(plugin->call(FF_INITIALISE)), 0u);  // again: the same tables
    EXPECT_EQ(name16(plugin->call(FF_GETPARAMETERNAME, 3)), padded("Show Contours"));
}

bool isKnownCode(uint32_t code) { return code <= 15 || (code >= 19 && code <= 24) || code == 30; }

// Each code but initialise once, with a buffer of the right kind where the code reads one; codes
// outside the table refuse, and the instance's own codes succeed whatever state the library is in.
void callEveryCode(const testhost::Plugin& plugin, const testhost::Instance& instance) {
    std::vector<uint8_t> frame(testhost::strideFor(4, 3) * 4, 200);
    const SetParameterStruct request{1, 1.0f};
    const VideoInfoStruct info{4, 4, 1, 1};
    const uint8_t take = 1, release = 0;
    std::vector<uint32_t> codes;
    for (uint32_t code = 0; code <= 64; ++code)
        if (code != FF_INITIALISE) codes.push_back(code);
    codes.push_back(0xFFFFFFFF);
    for (uint32_t code : codes) {
        SCOPED_TRACE("code " + std::to_string(code));
        const FFMixed id = number(instance.id(), 0xA5A5A5A5);
        switch (code) {
            case FF_PROCESSFRAME: EXPECT_EQ(whole(plugin.call(code, address(frame.data()), id)), 0u); break;
            case FF_SETPARAMETER: EXPECT_EQ(whole(plugin.call(code, address(&request), id)), 0u); break;
            case FF_INSTANTIATE: {
                const uint64_t other = whole(plugin.call(code, address(&info), number(0)));
                ASSERT_NE(other, kFail);
                EXPECT_EQ(whole(plugin.call(FF_DEINSTANTIATE, number(0), number(static_cast<uint32_t>(other)))), 0u);
                break;
            }
            case FF_DEINSTANTIATE: EXPECT_EQ(whole(plugin.call(code, number(0), number(0))), 0u); break;
            case FF_LOCK:
                EXPECT_EQ(whole(plugin.call(code, address(&take), id)), 0u);
                EXPECT_EQ(whole(plugin.call(code, address(&release), id)), 0u);
                break;
            default: {
                const uint64_t answer = whole(plugin.call(code, number(1, 0x5A5A5A5A), id));
                if (!isKnownCode(code)) {
                    EXPECT_EQ(answer, kFail);
                }
                break;
            }
        }
    }
}

// A fresh copy of the library, so that its tables have never been initialised.
TEST(EntryBeforeInitialise, TablesAreZeroButCountsAreKnown) {
    const std::string copy = ::testing::TempDir() + "velsark_fresh_copy.so";
    {
        std::FILE* in = std::fopen(VELSARK_PLUGIN_PATH, "rb");
        std::FILE* out = std::fopen(copy.c_str(), "wb");
        ASSERT_TRUE(in && out);
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, out);
        std::fclose(in);
        std::fclose(out);
    }
    testhost::Plugin fresh(copy.c_str());
    EXPECT_EQ(fresh.answer(FF_GETNUMPARAMETERS), 8u);
    EXPECT_EQ(fresh.answer(FF_GETNUMOUTPUTS), 10u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(name16(fresh.call(FF_GETPARAMETERNAME, i)), std::string(16, '\0'));
        EXPECT_EQ(whole(fresh.call(FF_GETPARAMETERTYPE, i)), 0u);
        EXPECT_EQ(whole(fresh.call(FF_GETPARAMETERDEFAULT, i)), 0u);
    }
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(name16(fresh.call(FF_GETOUTPUTNAME, k)), std::string(16, '\0'));
    {
        testhost::Instance early(fresh, 4, 4);
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(bitsOf(early.get(i)), 0u);
        callEveryCode(fresh, early);  // all before initialise
    }
    EXPECT_EQ(fresh.answer(FF_INITIALISE), 0u);
    EXPECT_EQ(name16(fresh.call(FF_GETPARAMETERNAME, 0)), padded("Threshold"));
    std::remove(copy.c_str());
}

}  // namespace
