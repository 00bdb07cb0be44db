// The stage's options read from their text: what each takes and refuses (one line naming the option
// and the text), how they combine, and the settings run.json records.
#include "prepare/prepare.h"

#include <gtest/gtest.h>

#include <set>

using namespace velsark;  // host::

namespace {

// One row of the table below. An option's text is read on its own here, so a row says nothing
// about how options combine; the tests on combinations do that.
struct Reading {
    const char* option;
    const char* text;
    const char* refusal;  // nullptr: taken
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of Reading. Without it a failing row would be shown as the raw bytes of its
// pointers.
void PrintTo(const Reading& r, std::ostream* os) { *os << r.option << " " << r.text; }

// Rows sit on and just past the limits: 3600 seconds is taken while 0 is refused, and a rate of
// 0.99 is taken while 1 is refused. "2s" and " 2" show that the text must be a number from its
// first character to its last, and "nan" and "inf" that a text which parses as a floating-point
// number can still be refused. An empty picture name gets a message without the "got" part. The
// last row has a name the stage does not know, which is refused by name whatever its text.
const Reading kReadings[] = {
    {"--background", "adaptive", nullptr},
    {"--background", "median", "--background: expects none, learn or adaptive, got \"median\""},
    {"--learn", "0.5", nullptr},
    {"--learn", "3600", nullptr},
    {"--learn", "0", "--learn: expects seconds, more than 0 and at most 3600, got \"0\""},
    {"--learn", "-2", "--learn: expects seconds, more than 0 and at most 3600, got \"-2\""},
    {"--learn", "2s", "--learn: expects seconds, more than 0 and at most 3600, got \"2s\""},
    {"--learn", "nan", "--learn: expects seconds, more than 0 and at most 3600, got \"nan\""},
    {"--learn-rate", "0", nullptr},
    {"--learn-rate", "0.99", nullptr},
    {"--learn-rate", "1", "--learn-rate: expects the share of the model renewed per second, from 0 to 0.99, got \"1\""},
    {"--learn-rate", "-0.1", "--learn-rate: expects the share of the model renewed per second, from 0 to 0.99, got \"-0.1\""},
    {"--model-scale", "1", nullptr},
    {"--model-scale", "0.005", "--model-scale: expects a scale factor from 0.01 to 1, got \"0.005\""},
    {"--model-scale", "2", "--model-scale: expects a scale factor from 0.01 to 1, got \"2\""},
    {"--background-image", "empty.png", nullptr},
    {"--background-image", "", "--background-image: expects a picture file"},
    {"--mask", "", "--mask: expects a picture file"},
    {"--blur", "0", nullptr},
    {"--blur", "2.5", nullptr},
    {"--blur", "-1", "--blur: expects a Gaussian sigma in pixels from 0 (off) to 50, got \"-1\""},
    {"--blur", "inf", "--blur: expects a Gaussian sigma in pixels from 0 (off) to 50, got \"inf\""},
    {"--blur", " 2", "--blur: expects a Gaussian sigma in pixels from 0 (off) to 50, got \" 2\""},
    {"--highpass", "20", nullptr},
    {"--highpass", "-3", "--highpass: expects a whole number of pixels from 0 (off) to 1000, got \"-3\""},
    {"--highpass", "2.5", "--highpass: expects a whole number of pixels from 0 (off) to 1000, got \"2.5\""},
    {"--highpass", "1001", "--highpass: expects a whole number of pixels from 0 (off) to 1000, got \"1001\""},
    {"--amplify", "8", nullptr},
    {"--amplify", "0", "--amplify: expects a gain above 0 and at most 255 (1: off), got \"0\""},
    {"--amplify", "-2", "--amplify: expects a gain above 0 and at most 255 (1: off), got \"-2\""},
    {"--sharpen", "1", "--sharpen: not an option of the preparation stage"},
};

class Options : public ::testing::TestWithParam<Reading> {};

TEST_P(Options, TakeTheirTextOrRefuseItInOneLine) {
    const Reading& r = GetParam();
    host::PrepareOptions options;
    // The parser reports through its return value: an empty string means the text was taken,
    // anything else is the refusal. That is why a null refusal is compared as "" below.
    const std::string reason = host::parsePrepareOption(r.option, r.text, options);
    EXPECT_EQ(reason, r.refusal == nullptr ? "" : r.refusal);
    EXPECT_EQ(reason.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stage, Options, ::testing::ValuesIn(kReadings));

TEST(OptionTable, EveryOptionOnceWithAValueWordAndHelp) {
    std::set<std::string> names;
    for (const host::PrepareOption& o : host::prepareOptionTable()) {
        // insert().second is false when the name is already in the set, so a duplicate row fails
        // here and is named.
        EXPECT_TRUE(names.insert(o.name).second) << o.name;
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix "--"; a name without it gives npos.
        EXPECT_EQ(std::string(o.name).rfind("--", 0), 0u) << o.name;
        EXPECT_FALSE(std::string(o.value).empty()) << o.name;
        EXPECT_FALSE(std::string(o.help).empty()) << o.name;
    }
    // Equality of the sets fails both for an option missing from the table and for one added to
    // it, so a new option has to be entered here too.
    EXPECT_EQ(names, (std::set<std::string>{"--background", "--learn", "--learn-rate", "--model-scale", "--background-image", "--mask",
                                            "--blur", "--highpass", "--amplify"}));
}

// Applies the pairs in order to one set of options, as a command line would. It uses EXPECT
// because GoogleTest's ASSERT macros cannot be used in a function that returns a value; a refused
// text is reported and the remaining pairs are still read.
host::PrepareOptions read(const std::vector<std::pair<const char*, const char*>>& args) {
    host::PrepareOptions o;
    for (const auto& [name, text] : args) EXPECT_EQ(host::parsePrepareOption(name, text, o), "") << name;
    return o;
}

TEST(OptionCombinations, AnImageMeansALearntBackgroundUnlessTheModeIsGiven) {
    EXPECT_EQ(read({{"--background-image", "e.png"}}).mode(), host::BackgroundMode::kLearn);
    // The explicit mode wins although it comes after the image, so the image's implied mode must
    // not be fixed in a way that a later --background cannot override.
    EXPECT_EQ(read({{"--background-image", "e.png"}, {"--background", "adaptive"}}).mode(), host::BackgroundMode::kAdaptive);
    EXPECT_EQ(read({}).mode(), host::BackgroundMode::kNone);
    EXPECT_FALSE(read({}).active());
    // Options given with their off values count as off: a gain of 1 and a sigma of 0 change
    // nothing, so the stage stays inactive just as with no options.
    EXPECT_FALSE(read({{"--background", "none"}, {"--blur", "0"}, {"--amplify", "1"}}).active());
    EXPECT_TRUE(read({{"--amplify", "2"}}).active());
    EXPECT_TRUE(read({{"--mask", "m.png"}}).active());
    EXPECT_EQ(
        host::checkCombination(read({{"--background", "adaptive"}, {"--learn", "5"}, {"--learn-rate", "0.1"}, {"--model-scale", "0.5"}})),
        std::nullopt);
    // The image supplies the background at the start, yet --learn is not refused as useless beside
    // it.
    EXPECT_EQ(host::checkCombination(read({{"--background-image", "e.png"}, {"--learn", "5"}})), std::nullopt)
        << "a relearn learns for --learn seconds";
}

TEST(Settings, RecordWhatIsInEffectAndLeaveOutWhatTheModeDoesNotUse) {
    const host::PrepareSettings adaptive =
        host::describeSettings(read({{"--background", "adaptive"}, {"--blur", "2"}, {"--mask", "m.png"}}));
    EXPECT_EQ(adaptive.background, "adaptive");
    // Learning time, rate and scale were not given, so the record must hold the defaults in effect
    // rather than stay empty.
    EXPECT_EQ(adaptive.learnSeconds, host::kDefaultLearnSeconds);
    EXPECT_EQ(adaptive.learnRate, host::kDefaultLearnRate);
    EXPECT_EQ(adaptive.modelScale, host::kDefaultModelScale);
    EXPECT_EQ(adaptive.mask, "m.png");
    EXPECT_EQ(adaptive.blur, 2.0);
    // A step that is off is recorded with its neutral value, 0 here and 1.0 for the gain, whereas
    // a setting the mode does not use is left as nullopt.
    EXPECT_EQ(adaptive.highpass, 0);
    EXPECT_EQ(adaptive.amplify, 1.0);

    const host::PrepareSettings learnt = host::describeSettings(read({{"--background-image", "e.png"}}));
    // The mode recorded is the one worked out from the image, since --background was not given.
    EXPECT_EQ(learnt.background, "learn");
    EXPECT_EQ(learnt.backgroundImage, "e.png");
    // Rate and scale belong to the adaptive model, so a learnt background must not record their
    // defaults.
    EXPECT_EQ(learnt.learnRate, std::nullopt);
    EXPECT_EQ(learnt.modelScale, std::nullopt);

    const host::PrepareSettings none = host::describeSettings(read({{"--highpass", "12"}, {"--amplify", "4"}}));
    EXPECT_EQ(none.background, "none");
    EXPECT_EQ(none.learnSeconds, std::nullopt);
    EXPECT_EQ(none.highpass, 12);
    EXPECT_EQ(none.amplify, 4.0);
}

}  // namespace
