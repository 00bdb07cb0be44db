// The parameter guide held against the plugin itself, driven through its entry as a host drives it.
// The guide must know exactly the plugin's parameters; and for every parameter and a table of values
// (plain ones, fractions, negatives, the smallest float, huge ones, the infinities, NaN), the plugin
// must treat a value exactly as it treats the plain value that the guide's verdict names: 1 or 0 for
// a switch, the count, the line width. Threshold's verdict is a level, held against the picture the
// plugin returns: a gray value turns white exactly when it is above the level.
#include "built_plugin.h"
#include "parameter_guide.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace velsark;  // hostkit::, guide::

namespace {

constexpr int kWidth = 64, kHeight = 48;
constexpr float kInf = std::numeric_limits<float>::infinity();

const hostkit::PluginFile& plugin() { return testsupport::builtPlugin(); }

// Every value the tests try, for every parameter.
const std::vector<float> kValues = {0.0f,   -0.0f,   1.0f,   -1.0f, 0.5f,  -0.5f, 0.999f, 1.5f, 2.5f,  7.9f,
                                    1e-45f, 0.0039f, 0.004f, 0.01f, 0.05f, 1e10f, -1e10f, kInf, -kInf, std::nanf("")};

std::string shown(float value) { return std::isnan(value) ? "nan" : std::to_string(value); }

using Settings = std::map<std::string, float>;

// What the plugin returned and published for each picture of a sequence, on one fresh instance.
struct Seen {
    std::vector<cv::Mat> frames;
    std::vector<std::vector<std::vector<float>>> outputs;
};

Seen run(const std::vector<cv::Mat>& pictures, const Settings& settings) {
    const hostkit::Instance instance(plugin(), kWidth, kHeight);
    for (const auto& [name, value] : settings) EXPECT_TRUE(instance.setParameter(name, value)) << name;
    Seen seen;
    for (const cv::Mat& picture : pictures) {
        hostkit::HostFrame frame(kWidth, kHeight);
        frame.load(picture);
        EXPECT_TRUE(instance.processFrame(frame.pixels()));
        seen.frames.push_back(frame.picture());
        seen.outputs.push_back(instance.readOutputs());
    }
    return seen;
}

bool sameFloats(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    return true;
}

bool same(const Seen& a, const Seen& b) {
    for (size_t n = 0; n < a.frames.size(); ++n) {
        if (cv::norm(a.frames[n], b.frames[n], cv::NORM_INF) != 0.0) return false;
        for (size_t k = 0; k < a.outputs[n].size(); ++k)
            if (!sameFloats(a.outputs[n][k], b.outputs[n][k])) return false;
    }
    return true;
}

cv::Mat black() { return cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar::all(0)); }

cv::Mat withSquares(const std::vector<cv::Rect>& squares) {
    cv::Mat picture = black();
    for (const cv::Rect& r : squares) cv::rectangle(picture, r, cv::Scalar::all(255), cv::FILLED);
    return picture;
}

// The plain value that means what the verdict says.
float plainValue(const guide::Verdict& verdict) {
    switch (verdict.reading) {
        case guide::Reading::kAboveZero:
        case guide::Reading::kNotZero:
        case guide::Reading::kTruncatedNotZero: return verdict.on ? 1.0f : 0.0f;
        case guide::Reading::kTruncated: return static_cast<float>(verdict.number);
        case guide::Reading::kTimes255Truncated: return verdict.number <= 0 ? 0.0f : static_cast<float>((verdict.number + 0.5) / 255.0);
        case guide::Reading::kTimes255: break;
    }
    ADD_FAILURE() << "a level has no plain value";
    return 0.0f;
}

// For each parameter: pictures on which its plain values look different, the other settings it
// needs, and two plain values that must not give the same result (else the case proves nothing).
struct Case {
    const char* name;
    std::vector<cv::Mat> pictures;
    Settings others;
    float plainA, plainB;
};

std::vector<Case> cases() {
    cv::Mat halves = black();
    halves(cv::Rect(0, 0, kWidth / 2, kHeight)).setTo(cv::Scalar::all(40));
    halves(cv::Rect(kWidth / 2, 0, kWidth / 2, kHeight)).setTo(cv::Scalar::all(200));
    cv::Mat salted = withSquares({{20, 12, 24, 24}});
    for (const cv::Point p : {cv::Point(3, 3), cv::Point(60, 5), cv::Point(8, 40)}) salted.at<cv::Vec3b>(p) = cv::Vec3b(255, 255, 255);
    const cv::Mat square = withSquares({{38, 10, 16, 20}});
    // Two squares, then the left one alone, then both again: the right one comes back as a new blob.
    const cv::Mat both = withSquares({{4, 14, 12, 12}, {44, 14, 12, 12}}), left = withSquares({{4, 14, 12, 12}});
    const cv::Mat five = withSquares({{2, 2, 8, 8}, {20, 2, 8, 8}, {38, 2, 8, 8}, {2, 30, 8, 8}, {30, 30, 8, 8}});
    // clang-format off
    return {
        {"Invert", {halves}, {}, 0.0f, 1.0f},
        {"Cleanse", {salted}, {}, 0.0f, 1.0f},
        {"Show Contours", {square}, {}, 0.0f, 1.0f},
        {"Thickness", {square}, {{"Show Contours", 1.0f}}, 0.0f, 2.5f / 255.0f},
        {"Scaled Values", {square}, {}, 0.0f, 1.0f},
        {"Unique ID", {both, left, both, left, both}, {}, 0.0f, 1.0f},
        {"Max Countours", {five}, {}, 1.0f, 3.0f},
    };
    // clang-format on
}

TEST(ParameterGuide, KnowsExactlyThePluginsParametersAndItsSwitchesAreItsBooleans) {
    ASSERT_EQ(plugin().info().name, guide::kPluginName);
    const auto parameters = plugin().parameters();
    ASSERT_EQ(parameters.size(), guide::table().size());
    for (size_t i = 0; i < parameters.size(); ++i) {
        const guide::Parameter* row = guide::find(parameters[i].name);
        ASSERT_NE(row, nullptr) << parameters[i].name;
        EXPECT_EQ(row, &guide::table()[i]) << "the plugin's order";
        EXPECT_EQ(row->kind == guide::Kind::kSwitch, parameters[i].type == FF_TYPE_BOOLEAN) << row->name;
        EXPECT_LE(row->control.min, row->control.max) << row->name;
        EXPECT_GT(row->control.step, 0.0) << row->name;
        EXPECT_NE(std::string(row->hint), "") << row->name;
    }
    EXPECT_EQ(guide::find("Max Contours"), nullptr) << "names are the plugin's, exactly";
    EXPECT_EQ(guide::find("threshold"), nullptr);
}

TEST(ParameterGuide, HostDefaultsAndFiniteEndsArePlainValues) {
    for (const guide::Parameter& row : guide::table()) {
        SCOPED_TRACE(row.name);
        const double high = guide::finiteHigh(row);
        ASSERT_TRUE(std::isfinite(high));
        EXPECT_LE(row.low, high);
        EXPECT_LE(high, double(std::numeric_limits<float>::max())) << "a float control can hold it";
        if (std::isfinite(row.high)) {
            EXPECT_EQ(high, row.high);
        } else {
            // A control clamped at the finite end loses nothing: every value beyond reads as the end.
            const float end = static_cast<float>(high);
            for (const float beyond : {std::nextafter(end, kInf), 1e20f, std::numeric_limits<float>::max(), kInf})
                EXPECT_EQ(guide::verdict(row.reading, beyond).number, guide::verdict(row.reading, end).number) << shown(beyond);
        }
        // A host's default is a plain value: in the useful range and read as it looks.
        if (row.hostDefault) {
            EXPECT_EQ(guide::valueWarning(row, static_cast<float>(*row.hostDefault)), std::nullopt);
        }
    }
}

TEST(ParameterGuide, ThePluginTreatsEveryValueAsThePlainValueOfItsVerdict) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const guide::Parameter* row = guide::find(c.name);
        ASSERT_NE(row, nullptr);
        const auto resultFor = [&](float value) {
            Settings settings = c.others;
            settings[c.name] = value;
            return run(c.pictures, settings);
        };
        ASSERT_FALSE(same(resultFor(c.plainA), resultFor(c.plainB))) << "the pictures do not tell the plain values apart";
        for (const float value : kValues) {
            const guide::Verdict verdict = guide::verdict(row->reading, value);
            EXPECT_TRUE(same(resultFor(value), resultFor(plainValue(verdict))))
                << c.name << "=" << shown(value) << " is not treated as its verdict \"" << verdict.text() << "\" says";
        }
    }
}

TEST(ParameterGuide, ThresholdsAtTheLevelItsVerdictNames) {
    // Column g of the picture has the gray value 4g, so that 64 columns cover 0 to 252; the values
    // around each level come from the settings below, chosen to fall on and between those grays.
    cv::Mat ramp(kHeight, kWidth, CV_8UC3);
    for (int x = 0; x < kWidth; ++x) ramp.col(x).setTo(cv::Scalar::all(4 * x));
    const guide::Parameter& threshold = *guide::find("Threshold");
    std::vector<float> values = kValues;
    values.insert(values.end(), {100.0f / 255, 100.5f / 255, 101.0f / 255, 252.0f / 255, 253.0f / 255});
    for (const float value : values) {
        const guide::Verdict verdict = guide::verdict(threshold.reading, value);
        const cv::Mat returned = run({ramp}, {{"Threshold", value}}).frames[0];
        for (int x = 0; x < kWidth; ++x) {
            const bool white = returned.at<cv::Vec3b>(kHeight / 2, x)[0] == 255;
            EXPECT_EQ(white, 4.0 * x > verdict.number)
                << "Threshold=" << shown(value) << " (level " << verdict.text() << "), gray " << 4 * x;
        }
    }
}

TEST(ParameterGuide, VerdictsReadAsTheUserSeesThem) {
    const struct {
        guide::Reading reading;
        float value;
        const char* text;
    } cases[] = {
        {guide::Reading::kAboveZero, kInf, "on"},
        {guide::Reading::kAboveZero, std::nanf(""), "off"},
        {guide::Reading::kNotZero, -1.0f, "on"},
        {guide::Reading::kNotZero, -0.0f, "off"},
        {guide::Reading::kTruncatedNotZero, 0.5f, "off"},
        {guide::Reading::kTruncatedNotZero, -1.5f, "on"},
        {guide::Reading::kTruncated, 64.75f, "64"},
        {guide::Reading::kTruncated, 1e6f, "1000000"},
        {guide::Reading::kTruncated, kInf, "2147483647"},
        {guide::Reading::kTruncated, std::nanf(""), "0"},
        {guide::Reading::kTimes255, 0.5f, "127.5"},
        {guide::Reading::kTimes255, 0.4f, "102"},
        {guide::Reading::kTimes255, -kInf, "-inf"},
        {guide::Reading::kTimes255Truncated, 0.01f, "2 px"},
        {guide::Reading::kTimes255Truncated, 0.0039f, "filled"},
        {guide::Reading::kTimes255Truncated, 128.5f, "32767 px"},
        {guide::Reading::kTimes255Truncated, 1000.0f, "not drawn"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guide::verdict(c.reading, c.value).text(), c.text) << guide::readingText(c.reading) << ", " << shown(c.value);
}

// OpenCV draws lines up to 32767 pixels wide and refuses wider ones, so a huge "Thickness" does not
// fill the frame: it silently draws nothing. The plugin shows where that starts, and the warning
// says so there and only there.
TEST(ParameterGuide, AThicknessTooWideToDrawIsWarnedOfWhereThePluginDrawsNothing) {
    const cv::Mat square = withSquares({{38, 10, 16, 20}});
    const Seen none = run({square}, {{"Show Contours", 0.0f}});
    const guide::Parameter& thickness = *guide::find("Thickness");
    const struct {
        float value;
        bool drawn;
    } cases[] = {{100.0f, true}, {128.5f, true}, {128.51f, false}, {1000.0f, false}, {kInf, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("Thickness=" + shown(c.value));
        EXPECT_EQ(!same(run({square}, {{"Show Contours", 1.0f}, {"Thickness", c.value}}), none), c.drawn);
        const std::optional<std::string> warning = guide::valueWarning(thickness, c.value);
        ASSERT_TRUE(warning);  // all of them are outside the useful range
        EXPECT_EQ(warning->find("draws no outlines") != std::string::npos, !c.drawn) << *warning;
        EXPECT_EQ(guide::verdict(thickness.reading, c.value).text() == "not drawn", !c.drawn);
    }
}

TEST(ParameterGuide, AnUnknownNameGetsTheNearestNameSuggested) {
    std::vector<std::string> names;
    for (const guide::Parameter& p : guide::table()) names.push_back(p.name);
    const struct {
        const char* asked;
        std::optional<std::string> meant;
    } cases[] = {
        {"threshold", "Threshold"},          {"THICKNESS", "Thickness"},        {"Treshold", "Threshold"},
        {"Max Contours", "Max Countours"},   {"Max Countour", "Max Countours"}, {"Thresh", "Threshold"},
        {"Show", "Show Contours"},           {"scaled values", "Scaled Values"}, {"Unqiue ID", "Unique ID"},
        {"Brightness", std::nullopt},        {"S", std::nullopt},               {"", std::nullopt},
        {"Threshold and more", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(guide::nearestName(c.asked, names), c.meant) << c.asked;
}

}  // namespace
