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

// Kept in 64 bits so that the whole answer word is compared: a refusal must have its upper half
// clear.
constexpr uint64_t kFail = 0xFFFFFFFFu;

// The tests share one loaded plugin that the fixture does not own, so a test that changes
// library-wide state must put it back for those that follow.
class EntryTest : public ::testing::Test {
protected:
    testhost::Plugin* const plugin = &testhost::initialisedPlugin();
};

// All 16 bytes are taken, zeros included, so stray bytes after a short name show up as a
// difference. The answer must be an address; a refusal would be read as one.
std::string name16(FFMixed answer) { return std::string(static_cast<const char*>(answer.PointerValue), 16); }
// "X" becomes one letter and fifteen zero bytes; a name of sixteen characters stays as it is.
std::string padded(const char* text) {
    std::string s(text);
    s.resize(16, '\0');
    return s;
}

// Junk in the upper half of a number word must change nothing.
constexpr uint32_t kJunk[] = {0, 0xDEADBEEF, 0xFFFFFFFF};

// Each row is called with three different upper halves in both words, and the answer must be the
// same each time.
TEST_F(EntryTest, ConstantAnswersWithJunkInTheUpperHalf) {
    struct Row {
        uint32_t code;
        uint32_t input;
        uint64_t answer;
    };
    // Defaults are listed as the bits of a float: 0x3F000000 is 0.5, 0x3C23D70A is 0.01,
    // 0x3F800000 is 1 and 0x41200000 is 10. In the last, the exponent field 130 gives 2^3 and the
    // fraction 1.25, so 1.25 x 8 = 10. The indexes 8 for parameters and 10 for outputs are the
    // first ones past their tables.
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
            // The trace names the row and the junk, since the EXPECT below is one line shared by
            // every combination.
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
    // The comparison covers the zero padding as well as the letters.
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(name16(plugin->call(FF_GETPARAMETERNAME, number(i, 0x5555), number(0))), padded(parameters[i]));
    for (uint32_t k = 0; k < 10; ++k)
        EXPECT_EQ(name16(plugin->call(FF_GETOUTPUTNAME, number(k, 0x5555), number(0))), padded(outputs[k]));
    // A name of sixteen characters fills its field with no zero byte.
    EXPECT_EQ(name16(plugin->call(FF_GETOUTPUTNAME, 2)), "Contours BinSize");
}

// Two calls must give the same record at the same address, with the same bytes.
TEST_F(EntryTest, InformationRecordsAreStableAndByteExact) {
    const FFMixed first = plugin->call(FF_GETINFO);
    // This code takes no input, so arbitrary words in both arguments must not affect the answer.
    const FFMixed second = plugin->call(FF_GETINFO, number(7, 0x1234), number(9, 0x99));
    ASSERT_EQ(first.PointerValue, second.PointerValue);
    // The layout is two 4-byte numbers, a 4-byte identifier, a 16-byte name and a 4-byte type: 4 +
    // 4 + 4 + 16 + 4 = 32. The name has 12 characters, so bytes 24 to 27 keep the zeros set here.
    unsigned char expected[32] = {};
    const uint32_t major = 2, minor = 201, type = 0;
    std::memcpy(expected, &major, 4);
    std::memcpy(expected + 4, &minor, 4);
    std::memcpy(expected + 8, "KWPX", 4);
    std::memcpy(expected + 12, "Velsark_Fill", 12);
    std::memcpy(expected + 28, &type, 4);
    EXPECT_EQ(std::memcmp(first.PointerValue, expected, 32), 0);

    const auto* extended = static_cast<const PlugExtendedInfoStruct*>(plugin->call(FF_GETEXTENDEDINFO).PointerValue);
    // As with the first record, repeated calls return one address.
    ASSERT_EQ(extended, plugin->call(FF_GETEXTENDEDINFO).PointerValue);
    EXPECT_EQ(extended->PluginMajorVersion, 1u);
    // The minor number is 10, not 1: the version reads as 1.10.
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
    // In parameter order these bits are 0.5, 0, 0, 0, 0.01, 1, 0 and 10. Comparing bits, not
    // floats, also tells 0.0 from -0.0.
    const uint32_t expected[] = {0x3F000000, 0, 0, 0, 0x3C23D70A, 0x3F800000, 0, 0x41200000};
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(whole(plugin->call(FF_GETPARAMETER, number(i, 0xFFFF0000), number(instance.id(), 0xCAFE))),
                  expected[i]);
    // No frame has been processed yet, so every output has a count of zero.
    for (uint32_t k = 0; k < 10; ++k)
        EXPECT_EQ(whole(plugin->call(FF_GETOUTPUTSLICECOUNT, number(k), number(instance.id()))), 0u);
}

TEST_F(EntryTest, SetParameterStoresOnlyUnequalValues) {
    testhost::Instance instance(*plugin, 4, 4);
    instance.set(1, -0.0f);  // compares equal to the stored 0.0
    // Had -0.0 been stored, its sign bit would make this 0x80000000.
    EXPECT_EQ(bitsOf(instance.get(1)), 0u);
    // NaN is unequal to every value, so the comparison that skipped -0.0 lets it through. Its bits
    // may vary, hence the isnan check.
    instance.set(1, std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(instance.get(1)));
    // Values below, far above and beyond the finite range come back bit for bit, so limits have to
    // be applied where a value is used, not where it is set.
    const float unclamped[] = {-3.0f, 1e30f, std::numeric_limits<float>::infinity(), 0.25f};
    for (float v : unclamped) {
        EXPECT_EQ(instance.set(0, v), 0u);
        EXPECT_EQ(bitsOf(instance.get(0)), bitsOf(v));
    }
}

// Inputs that would make a plugin read or write outside its tables or through a null address, and
// settings and frame sizes at the edges of what the stages can take.
TEST_F(EntryTest, BadHostInputIsRefusedAndChangesNothing) {
    testhost::Instance instance(*plugin, 8, 8);
    const uint32_t id = instance.id();
    // Valid indexes run from 0 to 7, so 8 is the first one past the end.
    const SetParameterStruct outOfRange{8, 1.0f};
    // A row is 8 x 3 = 24 bytes, already a multiple of 4, so the offsets below need no row
    // padding.
    std::array<uint8_t, 8 * 8 * 3> frame{};
    // Four separate white 2 x 2 squares clear of the border (the contour finder blanks the outermost
    // pixels): four blobs under the default cap.
    for (int y = 1; y < 7; ++y)
        for (int x = 1; x < 7; ++x)
            if (x % 3 != 0 && y % 3 != 0) std::memset(&frame[static_cast<size_t>(y) * 24 + x * 3], 255, 3);
    // Processing can draw on the frame in place, so the loop below restores it from this copy
    // before each frame.
    const std::array<uint8_t, 8 * 8 * 3> scene = frame;

    // Settings whose conversion to an integer is out of range or undefined, and whole white frames of
    // awkward sizes with contours drawn: with the border blanked, none of them encloses any area.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first field is the parameter: 7 is Max Countours, 3 is Show Contours and 4 is Thickness.
    // 1e10 lies beyond the 2147483647 a 32-bit int can hold.
    const SetParameterStruct capHuge{7, 1e10f}, capNegative{7, -1e10f}, capNaN{7, nan}, capTen{7, 10.0f},
        showContours{3, 1.0f}, thickHuge{4, 1e10f};
    // The pixels of one row take 3, 9 and 12285 bytes at these widths, none a multiple of 4, so
    // the buffers are sized with strideFor and not by width x 3.
    testhost::Instance lone(*plugin, 1, 1), odd(*plugin, 3, 5), row(*plugin, 4095, 1);
    std::vector<uint8_t> loneFrame(testhost::strideFor(1, 3), 255), oddFrame(testhost::strideFor(3, 3) * 5, 255),
        rowFrame(testhost::strideFor(4095, 3), 255);

    struct Row {
        const char* what;
        uint32_t code;
        FFMixed input;
        FFMixed instanceWord;
        uint64_t answer;
        // A count is given only for rows that process a frame, as other calls produce no new
        // spreads to check.
        int blobs = -1;  // when not negative: the "X" spread's count afterwards
    };
    // The rows form a sequence, because settings stay in their instance. The same four squares
    // give 4 blobs under a cap of 1e10, then 0 under -1e10 and 0 under NaN; the cap of 10 must
    // come next so that the contour drawing has blobs again. The rows also hold addresses of the
    // locals above, which must outlive the loop.
    const Row rows[] = {
        {"display index 8", FF_GETPARAMETERDISPLAY, number(8), number(id), kFail},
        {"get index 8", FF_GETPARAMETER, number(8), number(id), kFail},
        {"get index 0xFFFFFFFF", FF_GETPARAMETER, number(0xFFFFFFFF), number(id), kFail},
        {"set index 8", FF_SETPARAMETER, address(&outOfRange), number(id), kFail},
        {"output count 10", FF_GETOUTPUTSLICECOUNT, number(10), number(id), kFail},
        {"output values 10", FF_GETOUTPUT, number(10), number(id), kFail},
        {"null set record", FF_SETPARAMETER, address(nullptr), number(id), kFail},
        {"null lock byte", FF_LOCK, address(nullptr), number(id), kFail},
        {"null frame", FF_PROCESSFRAME, address(nullptr), number(id), kFail},
        {"null video info", FF_INSTANTIATE, address(nullptr), number(0), kFail},
        {"identifier 0", FF_PROCESSFRAME, address(frame.data()), number(0), kFail},
        {"identifier never handed out", FF_GETPARAMETER, number(0), number(id + 1000), kFail},
        {"identifier 0xFFFFFFFF", FF_GETOUTPUTSLICECOUNT, number(0), number(0xFFFFFFFF), kFail},
        {"deinstantiate 0", FF_DEINSTANTIATE, number(0), number(0), 0},
        {"deinstantiate unknown", FF_DEINSTANTIATE, number(0), number(id + 1000), 0},
        {"four blobs at the default cap", FF_PROCESSFRAME, address(frame.data()), number(id), 0, 4},
        {"Max Countours 1e10", FF_SETPARAMETER, address(&capHuge), number(id), 0},
        {"frame under a cap of 1e10", FF_PROCESSFRAME, address(frame.data()), number(id), 0, 4},
        {"Max Countours -1e10", FF_SETPARAMETER, address(&capNegative), number(id), 0},
        {"frame under a cap of -1e10", FF_PROCESSFRAME, address(frame.data()), number(id), 0, 0},
        {"Max Countours NaN", FF_SETPARAMETER, address(&capNaN), number(id), 0},
        {"frame under a cap of NaN", FF_PROCESSFRAME, address(frame.data()), number(id), 0, 0},
        {"Max Countours 10", FF_SETPARAMETER, address(&capTen), number(id), 0},
        {"Show Contours on", FF_SETPARAMETER, address(&showContours), number(id), 0},
        {"Thickness 1e10", FF_SETPARAMETER, address(&thickHuge), number(id), 0},
        {"contours drawn at thickness 1e10", FF_PROCESSFRAME, address(frame.data()), number(id), 0, 4},
        {"1 x 1 contours on", FF_SETPARAMETER, address(&showContours), number(lone.id()), 0},
        {"1 x 1 frame", FF_PROCESSFRAME, address(loneFrame.data()), number(lone.id()), 0, 0},
        {"3 x 5 contours on", FF_SETPARAMETER, address(&showContours), number(odd.id()), 0},
        {"3 x 5 frame", FF_PROCESSFRAME, address(oddFrame.data()), number(odd.id()), 0, 0},
        {"4095 x 1 contours on", FF_SETPARAMETER, address(&showContours), number(row.id()), 0},
        {"4095 x 1 frame", FF_PROCESSFRAME, address(rowFrame.data()), number(row.id()), 0, 0},
        {"4095 x 1 thickness 1e10", FF_SETPARAMETER, address(&thickHuge), number(row.id()), 0},
        {"4095 x 1 frame drawn at thickness 1e10", FF_PROCESSFRAME, address(rowFrame.data()), number(row.id()), 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Without this, a later row would search a picture that an earlier one may have drawn
        // over, and its blob count could change.
        if (row.code == FF_PROCESSFRAME) frame = scene;
        EXPECT_EQ(whole(plugin->call(row.code, row.input, row.instanceWord)), row.answer);
        if (row.blobs >= 0) {
            // Output 3 is "X", and its count equals the number of blobs. The row's own instance
            // word is used, so each frame size is checked on the instance that processed it.
            EXPECT_EQ(whole(plugin->call(FF_GETOUTPUTSLICECOUNT, number(3), row.instanceWord)),
                      static_cast<uint64_t>(row.blobs));
        }
    }
    // The instance is untouched and still works.
    EXPECT_EQ(bitsOf(instance.get(0)), 0x3F000000u);
    // One more frame goes through after all the refusals and extreme settings.
    EXPECT_EQ(instance.process(frame.data()), 0u);
}

// Refusals must happen at creation, before a host holds an identifier it cannot use.
TEST_F(EntryTest, InstantiateAcceptsOnlyDepthsZeroToTwo) {
    // 3 is the first depth past the valid ones; the largest value covers a comparison made with
    // signs.
    for (uint32_t depth : {3u, 4u, 0xFFFFFFFFu}) {
        VideoInfoStruct info{8, 8, depth, 1};
        EXPECT_EQ(whole(plugin->call(FF_INSTANTIATE, address(&info), number(0))), kFail);
    }
    // Sizes OpenCV cannot make an image of are refused rather than handed out half made.
    VideoInfoStruct huge{0x80000000u, 2, 1, 1};
    // A width of 2^31 is one more than an int can hold, and OpenCV keeps image sizes in ints.
    EXPECT_EQ(whole(plugin->call(FF_INSTANTIATE, address(&huge), number(0))), kFail);
    // Here each side fits an int, but together they make 2^60 pixels, far more than can be
    // allocated.
    VideoInfoStruct tooLarge{1u << 30, 1u << 30, 1, 1};
    EXPECT_EQ(whole(plugin->call(FF_INSTANTIATE, address(&tooLarge), number(0))), kFail);

    // 256 bytes are enough for an 8 x 8 frame at any of the three depths.
    std::array<uint8_t, 8 * 8 * 4> frame;
    frame.fill(0x80);
    const std::array<uint8_t, 8 * 8 * 4> before = frame;
    {
        testhost::Instance sixteen(*plugin, 8, 8, 0);
        EXPECT_EQ(sixteen.process(frame.data()), kFail);  // 16-bit frames are not processed
        // A refused frame must come back untouched.
        EXPECT_EQ(frame, before);
        // An instance of depth 0 is still a real one: only its frames are refused, and its
        // parameters hold their defaults.
        EXPECT_EQ(bitsOf(sixteen.get(7)), 0x41200000u);
    }
    testhost::Instance thirtyTwo(*plugin, 8, 8, 2);
    EXPECT_EQ(thirtyTwo.process(frame.data()), 0u);
}

// A host may keep an identifier after releasing its instance, so a reused number would silently
// reach somebody else's instance.
TEST_F(EntryTest, IdentifiersAreSmallAndNeverComeBack) {
    uint32_t stale;
    {
        testhost::Instance a(*plugin, 4, 4);
        stale = a.id();
        // Neither value could serve as an identifier: 0 is refused as one, and FF_FAIL would look
        // like a failed creation.
        EXPECT_NE(stale, 0u);
        EXPECT_NE(stale, FF_FAIL);
    }
    testhost::Instance b(*plugin, 4, 4);
    // `a` was released at the end of its scope, so its number is free at this point and must still
    // not be given to `b`.
    EXPECT_NE(b.id(), stale);
    EXPECT_EQ(whole(plugin->call(FF_GETPARAMETER, number(0), number(stale))), kFail);
    // The instance word is read from its low half only.
    EXPECT_EQ(whole(plugin->call(FF_GETPARAMETER, number(0), number(b.id(), 0xFFFFFFFF))), 0x3F000000u);
}

// Deinitialising must not pull the tables or live instances from under a host that goes on using
// them.
TEST_F(EntryTest, DeinitialiseKeepsTablesAndInstances) {
    testhost::Instance instance(*plugin, 4, 4);
    EXPECT_EQ(whole(plugin->call(FF_DEINITIALISE)), 0u);
    EXPECT_EQ(name16(plugin->call(FF_GETPARAMETERNAME, 7)), padded("Max Countours"));
    std::array<uint8_t, 4 * 4 * 3> frame{};
    EXPECT_EQ(instance.process(frame.data()), 0u);
    // This also leaves the shared plugin initialised for the tests that follow.
    EXPECT_EQ(whole(plugin->call(FF_INITIALISE)), 0u);  // again: the same tables
    EXPECT_EQ(name16(plugin->call(FF_GETPARAMETERNAME, 3)), padded("Show Contours"));
}

// The gaps are 16 to 18, 25 to 29 and everything from 31 up. Known does not mean accepted:
// FF_PROCESSFRAMECOPY lies inside the range and still answers with a failure.
bool isKnownCode(uint32_t code) { return code <= 15 || (code >= 19 && code <= 24) || code == 30; }

// Each code but initialise once, with a buffer of the right kind where the code reads one; codes
// outside the table refuse, and the instance's own codes succeed whatever state the library is in.
void callEveryCode(const testhost::Plugin& plugin, const testhost::Instance& instance) {
    // The buffer matches a 4 x 4 frame of 24 bits, so the instance passed in must have that size.
    std::vector<uint8_t> frame(testhost::strideFor(4, 3) * 4, 200);
    const SetParameterStruct request{1, 1.0f};
    const VideoInfoStruct info{4, 4, 1, 1};
    const uint8_t take = 1, release = 0;
    std::vector<uint32_t> codes;
    // Initialise is left out so that a caller can run this on a library whose tables are still
    // empty.
    for (uint32_t code = 0; code <= 64; ++code)
        if (code != FF_INITIALISE) codes.push_back(code);
    codes.push_back(0xFFFFFFFF);
    for (uint32_t code : codes) {
        SCOPED_TRACE("code " + std::to_string(code));
        const FFMixed id = number(instance.id(), 0xA5A5A5A5);
        // Codes that read through an address get a real one here; a plain number passed to them
        // would be taken as an address.
        switch (code) {
            case FF_PROCESSFRAME: EXPECT_EQ(whole(plugin.call(code, address(frame.data()), id)), 0u); break;
            case FF_SETPARAMETER: EXPECT_EQ(whole(plugin.call(code, address(&request), id)), 0u); break;
            case FF_INSTANTIATE: {
                const uint64_t other = whole(plugin.call(code, address(&info), number(0)));
                // A fatal failure returns from this function only, not from the test that called
                // it.
                ASSERT_NE(other, kFail);
                // The extra instance is released at once, so the sweep leaves only the caller's
                // behind.
                EXPECT_EQ(whole(plugin.call(FF_DEINSTANTIATE, number(0), number(static_cast<uint32_t>(other)))), 0u);
                break;
            }
            // Identifier 0 belongs to no instance, so this succeeds without releasing the one the
            // later codes still need.
            case FF_DEINSTANTIATE: EXPECT_EQ(whole(plugin.call(code, number(0), number(0))), 0u); break;
            // Taking and releasing come as a pair, so the instance is not left locked for the
            // codes after this one.
            case FF_LOCK:
                EXPECT_EQ(whole(plugin.call(code, address(&take), id)), 0u);
                EXPECT_EQ(whole(plugin.call(code, address(&release), id)), 0u);
                break;
            default: {
                // The number 1 is a valid index for both parameters and outputs. Answers of known
                // codes differ in kind, so only the refusal of unknown ones is checked.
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
    // The dynamic loader hands back the library already in memory when the same file is opened
    // again, with its tables filled. Only a separate file gives a second set of tables.
    const std::string copy = ::testing::TempDir() + "velsark_fresh_copy.so";
    {
        std::FILE* in = std::fopen(VELSARK_PLUGIN_PATH, "rb");
        std::FILE* out = std::fopen(copy.c_str(), "wb");
        ASSERT_TRUE(in && out);
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, out);
        std::fclose(in);
        // Closing writes out what is still buffered; the copy must be complete before it is loaded
        // below.
        std::fclose(out);
    }
    testhost::Plugin fresh(copy.c_str());
    EXPECT_EQ(fresh.answer(FF_GETNUMPARAMETERS), 8u);
    EXPECT_EQ(fresh.answer(FF_GETNUMOUTPUTS), 10u);
    // The counts are right, yet every entry is zero: Threshold has type 0 here and 10 once
    // initialised.
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(name16(fresh.call(FF_GETPARAMETERNAME, i)), std::string(16, '\0'));
        EXPECT_EQ(whole(fresh.call(FF_GETPARAMETERTYPE, i)), 0u);
        EXPECT_EQ(whole(fresh.call(FF_GETPARAMETERDEFAULT, i)), 0u);
    }
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(name16(fresh.call(FF_GETOUTPUTNAME, k)), std::string(16, '\0'));
    {
        testhost::Instance early(fresh, 4, 4);
        // An instance created now takes its defaults from the zeroed tables, so Threshold is 0 and
        // not 0.5. This is checked before the sweep below, which sets parameter 1 to 1.
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(bitsOf(early.get(i)), 0u);
        callEveryCode(fresh, early);  // all before initialise
    }
    EXPECT_EQ(fresh.answer(FF_INITIALISE), 0u);
    // The late initialise fills the same tables that were empty above.
    EXPECT_EQ(name16(fresh.call(FF_GETPARAMETERNAME, 0)), padded("Threshold"));
    // The library is still loaded here; on Linux, removing the file's name does not disturb the
    // mapped copy.
    std::remove(copy.c_str());
}

}  // namespace
