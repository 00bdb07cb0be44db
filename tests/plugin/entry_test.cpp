// The code table of plugMain, driven through the built plugin file as a host drives it.
#include "built_plugin.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

using namespace velsark;  // hostkit::

namespace {

using hostkit::addressWord;
using hostkit::bitsOf;
using hostkit::numberWord;
using hostkit::wholeOf;

// Answers are compared as 64-bit values, so a refusal has to be exactly this: the low 32 bits set
// and nothing above them. An answer of all 64 bits set would not match.
constexpr uint64_t kFail = 0xFFFFFFFFu;

// The fixture holds a reference to the plugin, not a copy, and its tests expect the name and
// default tables to be filled in already. Checks that need uninitialised tables cannot use it and
// load a library of their own instead.
class EntryTest : public ::testing::Test {
protected:
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
};

// The explicit length of 16 matters: the field may have no terminating zero, and any zero bytes
// after a shorter name must stay in the string to be compared. The pointer is read unchecked, so
// pass only answers that really point to a name field.
std::string name16(FFMixed answer) { return std::string(static_cast<const char*>(answer.PointerValue), 16); }
// Builds the expected field in full, so a comparison also demands that the tail is zero:
// "Threshold" is 9 characters followed by 7 zero bytes. A text longer than 16 would be cut to fit.
std::string padded(const char* text) {
    std::string s(text);
    s.resize(16, '\0');
    return s;
}

// Junk in the upper half of a number word must change nothing.
constexpr uint32_t kJunk[] = {0, 0xDEADBEEF, 0xFFFFFFFF};

// Covers the codes whose answer needs no instance. Each row runs once per junk value, with the
// same junk above both the input and the instance word.
TEST_F(EntryTest, ConstantAnswersWithJunkInTheUpperHalf) {
    struct Row {
        uint32_t code;
        uint32_t input;
        uint64_t answer;
    };
    // Defaults are answered as the raw bits of a float, not as a converted integer: 0x3F000000 is
    // 0.5, 0x3C23D70A is 0.01, 0x3F800000 is 1 and 0x41200000 is 10. Index 8 is the first past the
    // parameters and index 10 the first past the outputs, so both must be refused.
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
            // The instance word has a zero low half but, with junk, is not zero as a whole, so
            // code that tests all 64 bits for an instance would behave differently between the
            // three rounds.
            EXPECT_EQ(wholeOf(plugin.call(row.code, numberWord(row.input, junk), numberWord(0, junk))), row.answer);
        }
    }
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(wholeOf(plugin.call(FF_GETOUTPUTTYPE, numberWord(k, 0xABCD))), 10u);
}

TEST_F(EntryTest, NamesAreSixteenByteFields) {
    // The position in each list is the index a host passes, and the spelling is compared byte for
    // byte. Reordering or respelling a name in the plugin fails here, and would also break callers
    // that look a parameter or output up by name.
    const char* parameters[] = {"Threshold", "Invert",        "Cleanse",   "Show Contours",
                                "Thickness", "Scaled Values", "Unique ID", "Max Countours"};
    const char* outputs[] = {"Contours X", "Contours Y", "Contours BinSize", "X",    "Y",
                             "Width",      "Height",     "Orientation",      "Area", "ID"};
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(name16(plugin.call(FF_GETPARAMETERNAME, numberWord(i, 0x5555), numberWord(0))),
                  padded(parameters[i]));
    for (uint32_t k = 0; k < 10; ++k)
        EXPECT_EQ(name16(plugin.call(FF_GETOUTPUTNAME, numberWord(k, 0x5555), numberWord(0))), padded(outputs[k]));
    // A name of sixteen characters fills its field with no zero byte.
    EXPECT_EQ(name16(plugin.call(FF_GETOUTPUTNAME, numberWord(2))), "Contours BinSize");
}

TEST_F(EntryTest, InformationRecordsAreStableAndByteExact) {
    const FFMixed first = plugin.call(FF_GETINFO, numberWord(0));
    // A different input, instance word and junk must make no difference: the same address has to
    // come back, so the record must live in storage that outlasts a call.
    const FFMixed second = plugin.call(FF_GETINFO, numberWord(7, 0x1234), numberWord(9, 0x99));
    ASSERT_EQ(first.PointerValue, second.PointerValue);
    // The expected 32 bytes are major version at 0, minor version at 4, a four-byte identifier at
    // 8, a 16-byte name at 12 and the type at 28. The name is 12 characters long, so bytes 24 to
    // 27 keep their initial zeros, and the comparison below checks those too.
    unsigned char expected[32] = {};
    const uint32_t major = 2, minor = 201, type = 0;
    std::memcpy(expected, &major, 4);
    std::memcpy(expected + 4, &minor, 4);
    std::memcpy(expected + 8, "KWPX", 4);
    std::memcpy(expected + 12, "Velsark_Fill", 12);
    std::memcpy(expected + 28, &type, 4);
    EXPECT_EQ(std::memcmp(first.PointerValue, expected, 32), 0);

    const auto* extended =
        static_cast<const PlugExtendedInfoStruct*>(plugin.call(FF_GETEXTENDEDINFO, numberWord(0)).PointerValue);
    ASSERT_EQ(extended, plugin.call(FF_GETEXTENDEDINFO, numberWord(0)).PointerValue);
    EXPECT_EQ(extended->PluginMajorVersion, 1u);
    EXPECT_EQ(extended->PluginMinorVersion, 10u);
    // Hosts copy both texts without a null check: they are empty texts, not null.
    ASSERT_NE(extended->Description, nullptr);
    ASSERT_NE(extended->About, nullptr);
    EXPECT_STREQ(extended->Description, "");
    EXPECT_STREQ(extended->About, "");
    // The size and the block must agree: no extra data means a zero length together with a null
    // address.
    EXPECT_EQ(extended->FreeFrameExtendedDataSize, 0u);
    EXPECT_EQ(extended->FreeFrameExtendedDataBlock, nullptr);
}

TEST_F(EntryTest, NewInstanceStartsWithDefaultsAndEmptySpreads) {
    hostkit::Instance instance(plugin, 16, 8);
    // The same defaults as in the constant table, in index order, but now read from an instance: a
    // new one must have copied them rather than start from zeros.
    const uint32_t expected[] = {0x3F000000, 0, 0, 0, 0x3C23D70A, 0x3F800000, 0, 0x41200000};
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(wholeOf(plugin.call(FF_GETPARAMETER, numberWord(i, 0xFFFF0000), numberWord(instance.id(), 0xCAFE))),
                  expected[i]);
    // Before the first frame a valid output index answers a count of 0, which a host can tell
    // apart from the refusal given for a bad index.
    for (uint32_t k = 0; k < 10; ++k)
        EXPECT_EQ(wholeOf(plugin.call(FF_GETOUTPUTSLICECOUNT, numberWord(k), numberWord(instance.id()))), 0u);
}

// A new value is compared as a float with the stored one and kept only when the two differ.
// Comparing bits afterwards shows which of two equal values was kept.
TEST_F(EntryTest, SetParameterStoresOnlyUnequalValues) {
    hostkit::Instance instance(plugin, 4, 4);
    // Had it been stored, the bits read back would be 0x80000000 instead of 0.
    instance.setParameter("Invert", -0.0f);  // compares equal to the stored 0.0
    EXPECT_EQ(bitsOf(instance.parameter("Invert")), 0u);
    // NaN is unequal to every value, so the comparison must let it through.
    instance.setParameter("Invert", std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(instance.parameter("Invert")));
    // Values far outside 0 to 1 come back bit for bit, so the stages that use a setting have to
    // cope with whatever a host stores.
    const float unclamped[] = {-3.0f, 1e30f, std::numeric_limits<float>::infinity(), 0.25f};
    for (float v : unclamped) {
        EXPECT_TRUE(instance.setParameter("Threshold", v));
        EXPECT_EQ(bitsOf(instance.parameter("Threshold")), bitsOf(v));
    }
}

// One row of the bad-input table: how its own fresh instance starts (size, settings, frame), one call,
// and what that call answers.
struct Setting {
    const char* name;
    float value;
};
// The defaults describe an 8 x 8 instance with untouched settings. Any other size must also set
// white, because the four-square scene has a fixed size and its buffer would not fit the instance.
struct Start {
    int width = 8, height = 8;
    bool white = false;  // a whole white frame instead of the four-square scene (8 x 8 only)
    std::vector<Setting> settings;
};
// Selects what goes into the input word: a plain number, the address of the row's frame, a null
// address, or the address of a setting record whose index is 8.
enum class Input { Index, Frame, Null, OutOfRangeSetting };
// Selects the identifier in the instance word: the row's own instance, or one of three that name
// no live instance.
enum class Target { Fresh, Zero, NeverHandedOut, AllOnes };
struct Call {
    uint32_t code;
    Input input;
    uint32_t index;  // for Input::Index
    Target target;
};
// The rows are filled in by position, so the order of these fields matters. A row that leaves out
// the last one skips the blob count check.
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
    std::vector<uint8_t> frame(hostkit::frameBytes(8, 8, FF_DEPTH_24), 0);
    for (int y = 1; y < 7; ++y)
        for (int x = 1; x < 7; ++x)
            if (x % 3 != 0 && y % 3 != 0) std::memset(&frame[static_cast<size_t>(y) * 24 + x * 3], 255, 3);
    return frame;
}

std::vector<uint8_t> frameFor(const Start& start) {
    if (!start.white) return fourSquares();
    const auto width = static_cast<uint32_t>(start.width), height = static_cast<uint32_t>(start.height);
    return std::vector<uint8_t>(hostkit::frameBytes(width, height, FF_DEPTH_24), 255);
}

// Bits rather than floats, because one row stores NaN: as a float it would be unequal to itself,
// and the comparison before and after the call would fail although nothing had changed.
std::array<uint32_t, 8> parameterBits(const hostkit::Instance& instance) {
    std::array<uint32_t, 8> bits;
    for (uint32_t i = 0; i < 8; ++i) bits[i] = bitsOf(instance.parameter(i));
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
    const Setting shown{"Show Contours", 1.0f}, thick{"Thickness", 1e10f};
    // The cap rows reuse the four-square scene, so the effect of the cap shows in the count: 1e10
    // must let all four blobs through, while -1e10 and NaN must let none through. The frame still
    // succeeds in each case.
    const Start capHuge{8, 8, false, {{"Max Countours", 1e10f}}}, capNegative{8, 8, false, {{"Max Countours", -1e10f}}},
        capNaN{8, 8, false, {{"Max Countours", nan}}}, drawnThick{8, 8, false, {shown, thick}},
        lone{1, 1, true, {shown}}, odd{3, 5, true, {shown}}, row{4095, 1, true, {shown}},
        rowThick{4095, 1, true, {shown, thick}};
    // Most rows expect a refusal, but two groups do not. Deinstantiating zero or an unknown
    // identifier answers 0, and odd settings or frame sizes must process normally and leave the
    // stated number of blobs.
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
    // Index 8 is one past the last parameter. The record is declared outside the loop because the
    // call is given its address.
    const SetParameterStruct outOfRange{8, 1.0f};
    for (const BadInputRow& row : rows) {
        SCOPED_TRACE(row.what);
        // A new instance for each row keeps the settings and spreads of one row from reaching the
        // next.
        hostkit::Instance instance(plugin, static_cast<uint32_t>(row.start.width),
                                   static_cast<uint32_t>(row.start.height));
        // A setting that fails to arrive ends the whole test, since the row would then pass or
        // fail for the wrong reason.
        for (const Setting& setting : row.start.settings)
            ASSERT_TRUE(instance.setParameter(setting.name, setting.value));
        std::vector<uint8_t> frame = frameFor(row.start);
        // Taken after the row's own settings and before its call, so a later difference can only
        // come from the call or the count query after it.
        const std::array<uint32_t, 8> settingsBefore = parameterBits(instance);

        // Starts as a plain number and is replaced for the other kinds of input, so the index of
        // those rows is not used.
        FFMixed input = numberWord(row.call.index);
        if (row.call.input == Input::Frame) input = addressWord(frame.data());
        if (row.call.input == Input::Null) input = addressWord(nullptr);
        if (row.call.input == Input::OutOfRangeSetting) input = addressWord(&outOfRange);
        uint32_t target = instance.id();
        if (row.call.target == Target::Zero) target = 0;
        // Relies on the plugin not having handed out a number this far above its newest
        // identifier.
        if (row.call.target == Target::NeverHandedOut) target = instance.id() + 1000;
        if (row.call.target == Target::AllOnes) target = 0xFFFFFFFF;

        EXPECT_EQ(wholeOf(plugin.call(row.call.code, input, numberWord(target))), row.answer);
        if (row.blobs >= 0) {
            const uint32_t x = plugin.outputIndex("X");
            // The count is asked of the row's own instance, even if the call itself was aimed at
            // another identifier.
            EXPECT_EQ(wholeOf(plugin.call(FF_GETOUTPUTSLICECOUNT, numberWord(x), numberWord(instance.id()))),
                      static_cast<uint64_t>(row.blobs));
        }
        // The row's instance keeps its settings and still processes frames.
        EXPECT_EQ(parameterBits(instance), settingsBefore);
        // The frame is built again because processing works in place: with contours shown, the
        // first call may have drawn into the buffer.
        frame = frameFor(row.start);
        EXPECT_EQ(testsupport::processAnswer(instance, frame.data()), 0u);
    }
}

TEST_F(EntryTest, InstantiateAcceptsOnlyDepthsZeroToTwo) {
    for (uint32_t depth : {3u, 4u, 0xFFFFFFFFu}) {
        VideoInfoStruct info{8, 8, depth, 1};
        EXPECT_EQ(wholeOf(plugin.call(FF_INSTANTIATE, addressWord(&info), numberWord(0))), kFail);
    }
    // Sizes OpenCV cannot make an image of are refused rather than handed out half made.
    VideoInfoStruct huge{0x80000000u, 2, 1, 1};
    EXPECT_EQ(wholeOf(plugin.call(FF_INSTANTIATE, addressWord(&huge), numberWord(0))), kFail);
    // Here each side fits an int, so a check of the sides alone would accept it. It is the
    // product, 2^60 pixels, that no allocation can meet.
    VideoInfoStruct tooLarge{1u << 30, 1u << 30, 1, 1};
    EXPECT_EQ(wholeOf(plugin.call(FF_INSTANTIATE, addressWord(&tooLarge), numberWord(0))), kFail);

    // One buffer serves both instances below: 8 x 8 pixels need 128 bytes at 16 bits and all 256
    // at 32 bits.
    std::array<uint8_t, 8 * 8 * 4> frame;
    frame.fill(0x80);
    const std::array<uint8_t, 8 * 8 * 4> before = frame;
    {
        // A depth of 16 bits is accepted when the instance is made and refused only when a frame
        // arrives. The refusal must leave the pixels alone, and the instance must still answer for
        // its parameters.
        hostkit::Instance sixteen(plugin, 8, 8, FF_DEPTH_16);
        EXPECT_EQ(testsupport::processAnswer(sixteen, frame.data()), kFail);  // 16-bit frames are not processed
        EXPECT_EQ(frame, before);
        EXPECT_EQ(bitsOf(sixteen.parameter("Max Countours")), 0x41200000u);
    }
    hostkit::Instance thirtyTwo(plugin, 8, 8, FF_DEPTH_32);
    EXPECT_EQ(testsupport::processAnswer(thirtyTwo, frame.data()), 0u);
}

TEST_F(EntryTest, IdentifiersAreSmallAndNeverComeBack) {
    uint32_t stale;
    {
        hostkit::Instance a(plugin, 4, 4);
        // The number is kept after the inner scope has ended its instance, as a host would that
        // holds on to an old identifier.
        stale = a.id();
        // Zero has to stay free to mean no instance, and the failure value must stay
        // distinguishable from a successful instantiate.
        EXPECT_NE(stale, 0u);
        EXPECT_NE(stale, FF_FAIL);
    }
    hostkit::Instance b(plugin, 4, 4);
    // If the number were reused, a call with the old identifier would quietly reach the new
    // instance instead of being refused.
    EXPECT_NE(b.id(), stale);
    EXPECT_EQ(wholeOf(plugin.call(FF_GETPARAMETER, numberWord(0), numberWord(stale))), kFail);
    // The instance word is read from its low half only.
    EXPECT_EQ(wholeOf(plugin.call(FF_GETPARAMETER, numberWord(0), numberWord(b.id(), 0xFFFFFFFF))), 0x3F000000u);
}

TEST_F(EntryTest, DeinitialiseKeepsTablesAndInstances) {
    hostkit::Instance instance(plugin, 4, 4);
    // Sent while an instance is still alive: names must stay readable and that instance must go on
    // taking frames.
    EXPECT_EQ(wholeOf(plugin.call(FF_DEINITIALISE, numberWord(0))), 0u);
    EXPECT_EQ(name16(plugin.call(FF_GETPARAMETERNAME, numberWord(7))), padded("Max Countours"));
    std::array<uint8_t, 4 * 4 * 3> frame{};
    EXPECT_EQ(testsupport::processAnswer(instance, frame.data()), 0u);
    EXPECT_EQ(wholeOf(plugin.call(FF_INITIALISE, numberWord(0))), 0u);  // again: the same tables
    EXPECT_EQ(name16(plugin.call(FF_GETPARAMETERNAME, numberWord(3))), padded("Show Contours"));
}

// The table has gaps at 16 to 18 and 25 to 29, and ends at 30. A code added to the plugin has to
// be added here too, or callEveryCode will expect it to be refused.
bool isKnownCode(uint32_t code) { return code <= 15 || (code >= 19 && code <= 24) || code == 30; }

// Each code but initialise once, with a buffer of the right kind where the code reads one; codes
// outside the table refuse, and the instance's own codes succeed whatever state the library is in.
void callEveryCode(const hostkit::Plugin& plugin, const hostkit::Instance& instance) {
    std::vector<uint8_t> frame(hostkit::frameBytes(4, 4, FF_DEPTH_24), 200);
    const SetParameterStruct request{1, 1.0f};  // by number: before initialise, no name is filled in
    const VideoInfoStruct info{4, 4, 1, 1};
    const uint8_t take = 1, release = 0;
    std::vector<uint32_t> codes;
    // Initialise is left out because it would fill in the tables, and the remaining codes would no
    // longer run in the state the caller set up.
    for (uint32_t code = 0; code <= 64; ++code)
        if (code != FF_INITIALISE) codes.push_back(code);
    codes.push_back(0xFFFFFFFF);
    for (uint32_t code : codes) {
        SCOPED_TRACE("code " + std::to_string(code));
        const FFMixed id = numberWord(instance.id(), 0xA5A5A5A5);
        switch (code) {
            case FF_PROCESSFRAME: EXPECT_EQ(wholeOf(plugin.call(code, addressWord(frame.data()), id)), 0u); break;
            case FF_SETPARAMETER: EXPECT_EQ(wholeOf(plugin.call(code, addressWord(&request), id)), 0u); break;
            case FF_INSTANTIATE: {
                // Makes a second instance and releases it at once, so the caller's is untouched. A
                // failed instantiate stops here, before the failure value can be used as an
                // identifier.
                const uint64_t other = wholeOf(plugin.call(code, addressWord(&info), numberWord(0)));
                ASSERT_NE(other, kFail);
                const FFMixed otherId = numberWord(static_cast<uint32_t>(other));
                EXPECT_EQ(wholeOf(plugin.call(FF_DEINSTANTIATE, numberWord(0), otherId)), 0u);
                break;
            }
            // Sent to identifier 0, which is accepted without effect. The real identifier is still
            // needed by the codes that follow and by the caller.
            case FF_DEINSTANTIATE: EXPECT_EQ(wholeOf(plugin.call(code, numberWord(0), numberWord(0))), 0u); break;
            case FF_LOCK:
                // Taken and released in a pair, so the lock is free again for later calls.
                EXPECT_EQ(wholeOf(plugin.call(code, addressWord(&take), id)), 0u);
                EXPECT_EQ(wholeOf(plugin.call(code, addressWord(&release), id)), 0u);
                break;
            default: {
                // An input of 1 is a valid index for both parameters and outputs. For known codes
                // the answer is not checked, since a valid one may still be a refusal, as with
                // FF_PROCESSFRAMECOPY; the point is that the call returns.
                const uint64_t answer = wholeOf(plugin.call(code, numberWord(1, 0x5A5A5A5A), id));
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
    // Opening a file that is already loaded gives back the same library with its static data,
    // already initialised by other tests. A copy under another path is a separate file and gets
    // its own data.
    const std::string copy = ::testing::TempDir() + "velsark_fresh_copy.so";
    {
        std::FILE* in = std::fopen(testsupport::kPluginPath, "rb");
        std::FILE* out = std::fopen(copy.c_str(), "wb");
        ASSERT_TRUE(in && out);
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, out);
        std::fclose(in);
        // Closing writes out what is still buffered, so it must happen before the copy is loaded
        // below.
        std::fclose(out);
    }
    // Loads the library without sending initialise, which the test does itself further down.
    hostkit::PluginFile fresh(copy, hostkit::Lifecycle::kLoadedOnly);
    EXPECT_EQ(fresh.answer(FF_GETNUMPARAMETERS), 8u);
    EXPECT_EQ(fresh.answer(FF_GETNUMOUTPUTS), 10u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(name16(fresh.call(FF_GETPARAMETERNAME, numberWord(i))), std::string(16, '\0'));
        EXPECT_EQ(wholeOf(fresh.call(FF_GETPARAMETERTYPE, numberWord(i))), 0u);
        EXPECT_EQ(wholeOf(fresh.call(FF_GETPARAMETERDEFAULT, numberWord(i))), 0u);
    }
    for (uint32_t k = 0; k < 10; ++k)
        EXPECT_EQ(name16(fresh.call(FF_GETOUTPUTNAME, numberWord(k))), std::string(16, '\0'));
    {
        hostkit::Instance early(fresh, 4, 4);
        // The instance copies its defaults from tables that are still zero, so "Threshold" starts
        // at 0 here rather than 0.5.
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(bitsOf(early.parameter(i)), 0u);
        callEveryCode(fresh, early);  // all before initialise
    }
    // Initialise must still work after all the calls above, deinitialise among them, and fill in
    // the names.
    EXPECT_EQ(fresh.answer(FF_INITIALISE), 0u);
    EXPECT_EQ(name16(fresh.call(FF_GETPARAMETERNAME, numberWord(0))), padded("Threshold"));
    std::remove(copy.c_str());
}

}  // namespace
