// mediakit against the built plugin file loaded as a host loads it: pictures in every row layout a
// media host hands over give the plugin's own spreads and pictures and leave the bytes between the
// rows alone, each frame takes its own settings, and the reading rules the hosts apply are the
// plugin's (observed on its frames).
#include "mediakit.h"
#include "parameter_hints.h"

#include "blob_host.h"
#include "built_plugin.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace velsark;  // hostkit::, mediakit::, guide::

namespace {

using testsupport::builtPlugin;

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// ---- Filter against the plugin file

// White shapes on a shaded background: rectangles higher and lower in the picture, a ring with a
// hole, a tilted ellipse. Twelve outlines, so that a cap below twelve depends on the row order.
cv::Mat scene(int width, int height, int shift = 0) {
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) picture.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(20 + x % 50), uint8_t(30 + y % 40), 60);
    const cv::Scalar white(235, 240, 250);
    for (int k = 0; k < 8; ++k) cv::rectangle(picture, cv::Rect(15 + 37 * k + shift, 12 + 23 * k, 14 + k, 9 + 2 * k), white, cv::FILLED);
    cv::circle(picture, {width - 60, height / 2}, 30, white, cv::FILLED);
    cv::circle(picture, {width - 60, height / 2}, 12, cv::Scalar(0, 0, 0), cv::FILLED);
    cv::ellipse(picture, {width / 2, height - 40}, {45, 14}, 25 + shift, 0, 360, white, cv::FILLED);
    return picture;
}

struct PluginResult {
    mediakit::Spreads spreads;
    cv::Mat picture;  // top-down, 3 or 4 channels
};

// What the plugin file gives for the picture when a host hands it over in the plugin's own layout.
PluginResult pluginResult(const hostkit::Instance& instance, const cv::Mat& picture) {
    std::vector<uint8_t> frame = hostkit::toHostFrame(picture);
    EXPECT_EQ(testsupport::processAnswer(instance, frame.data()), 0u);
    PluginResult r;
    const auto all = instance.readOutputs();
    for (size_t k = 0; k < mediakit::kOutputs; ++k) r.spreads[k] = all.at(k);
    r.picture = hostkit::fromHostFrame(frame.data(), uint32_t(picture.cols), uint32_t(picture.rows),
                                       picture.channels() == 3 ? FF_DEPTH_24 : FF_DEPTH_32);
    return r;
}

void setAll(const hostkit::Instance& instance, const mediakit::Settings& settings) {
    for (size_t i = 0; i < settings.size(); ++i) ASSERT_TRUE(instance.setParameter(uint32_t(i), settings[i]));
}

mediakit::Settings settingsWith(std::initializer_list<std::pair<const char*, float>> changes) {
    mediakit::Settings s{};
    const auto& table = builtPlugin().parameters();
    for (size_t i = 0; i < s.size(); ++i) s[i] = table.at(i).defaultValue;
    for (const auto& [name, value] : changes) s[builtPlugin().parameterIndex(name)] = value;
    return s;
}

// A picture held as a host may hold it: rows `stride` bytes apart (bottom row first when negative),
// the bytes after each row set to a marker.
struct HeldPicture {
    std::vector<uint8_t> bytes;
    uint8_t* top;
    ptrdiff_t stride;
    size_t rowBytes;
    int rows;

    HeldPicture(const cv::Mat& picture, ptrdiff_t strideWanted) : rowBytes(picture.cols * picture.elemSize()), rows(picture.rows) {
        const size_t span = size_t(std::abs(strideWanted));
        bytes.assign(span * size_t(rows), kMarker);
        stride = strideWanted;
        top = bytes.data() + (stride < 0 ? span * size_t(rows - 1) : 0);
        for (int y = 0; y < rows; ++y) std::memcpy(top + y * stride, picture.ptr(y), rowBytes);
    }
    cv::Mat picture(int type) const {
        cv::Mat out(rows, int(rowBytes / CV_ELEM_SIZE(type)), type);
        for (int y = 0; y < rows; ++y) std::memcpy(out.ptr(y), top + y * stride, rowBytes);
        return out;
    }
    bool paddingUntouched() const {
        const size_t span = size_t(std::abs(stride));
        for (int y = 0; y < rows; ++y)
            for (size_t b = rowBytes; b < span; ++b)
                if (bytes[size_t(y) * span + b] != kMarker) return false;
        return true;
    }
    static constexpr uint8_t kMarker = 0xA5;
};

TEST(MediaFilter, EveryRowLayoutGivesThePluginFilesSpreadsAndPicture) {
    struct Case {
        const char* what;
        int width;
        mediakit::PixelFormat format;
        int extraBytes;    // beyond width x bytes a pixel
        bool bottomFirst;  // the host's rows stored bottom first (a negative stride)
        bool apart;        // in and out in separate buffers
    };
    const Case cases[] = {
        {"BGR, odd width, tight rows", 321, mediakit::PixelFormat::kBgr, 0, false, false},
        {"BGR, rows padded by 13 bytes", 320, mediakit::PixelFormat::kBgr, 13, false, false},
        {"BGRA, tight rows", 320, mediakit::PixelFormat::kBgra, 0, false, false},
        {"BGRx, rows padded to 64 bytes", 321, mediakit::PixelFormat::kBgra, 60, false, false},
        {"BGRA, bottom row first", 320, mediakit::PixelFormat::kBgra, 0, true, false},
        {"BGRA, in and out apart", 321, mediakit::PixelFormat::kBgra, 0, false, true},
        {"BGR, in and out apart, padded", 322, mediakit::PixelFormat::kBgr, 10, false, true},
    };
    const int height = 241;
    // Contours drawn (into a bottom-first copy when the rows go upwards) and not (on the rows alone).
    for (const float contours : {1.0f, 0.0f}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (contours > 0 ? ", contours drawn" : ", contours not drawn"));
            const mediakit::Settings settings = settingsWith({{"Max Countours", 5}, {"Show Contours", contours}});
            const bool bgra = c.format == mediakit::PixelFormat::kBgra;
            const hostkit::Instance reference(builtPlugin(), uint32_t(c.width), uint32_t(height), bgra ? FF_DEPTH_32 : FF_DEPTH_24);
            setAll(reference, settings);
            mediakit::Filter filter(uint32_t(c.width), uint32_t(height), c.format);
            for (int f = 0; f < 3; ++f) {
                SCOPED_TRACE("frame " + std::to_string(f));
                cv::Mat picture = scene(c.width, height, 3 * f);
                if (bgra) cv::cvtColor(picture, picture, cv::COLOR_BGR2BGRA);
                const PluginResult expected = pluginResult(reference, picture);

                const ptrdiff_t span = ptrdiff_t(picture.cols * picture.elemSize()) + c.extraBytes;
                HeldPicture held(picture, c.bottomFirst ? -span : span);
                HeldPicture out(cv::Mat::zeros(picture.size(), picture.type()), span);
                if (c.apart) {
                    filter.process(settings, mediakit::ConstPicture{held.top, held.stride}, mediakit::Picture{out.top, out.stride});
                } else {
                    filter.process(settings, mediakit::Picture{held.top, held.stride});
                }
                const HeldPicture& result = c.apart ? out : held;
                EXPECT_EQ(cv::countNonZero(result.picture(picture.type()).reshape(1) != expected.picture.reshape(1)), 0);
                EXPECT_TRUE(result.paddingUntouched());
                if (c.apart) {
                    EXPECT_EQ(cv::countNonZero(held.picture(picture.type()).reshape(1) != picture.reshape(1)), 0) << "input changed";
                }
                for (size_t k = 0; k < mediakit::kOutputs; ++k)
                    EXPECT_TRUE(sameBits(filter.spreads()[k], expected.spreads[k])) << mediakit::outputNames()[k];
                EXPECT_EQ(filter.blobs(), expected.spreads[builtPlugin().outputIndex("X")].size());
                EXPECT_EQ(filter.frames(), uint64_t(f + 1));
            }
        }
    }
}

TEST(MediaFilter, EachFrameRunsOnTheSettingsItWasGiven) {
    const int width = 320, height = 240;
    const std::vector<mediakit::Settings> sets = {
        settingsWith({}),
        settingsWith({{"Threshold", 0.2f}, {"Invert", 1}, {"Scaled Values", 0}}),
        settingsWith({{"Max Countours", 3}, {"Unique ID", 1}}),
        settingsWith({}),
    };
    const hostkit::Instance reference(builtPlugin(), width, height);
    mediakit::Filter filter(width, height, mediakit::PixelFormat::kBgr);
    for (size_t f = 0; f < sets.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const cv::Mat picture = scene(width, height, int(f));
        setAll(reference, sets[f]);
        const PluginResult expected = pluginResult(reference, picture);
        cv::Mat frame = picture.clone();
        filter.process(sets[f], mediakit::Picture{frame.data, ptrdiff_t(frame.step)});
        for (size_t k = 0; k < mediakit::kOutputs; ++k)
            EXPECT_TRUE(sameBits(filter.spreads()[k], expected.spreads[k])) << mediakit::outputNames()[k];
    }
}

TEST(MediaFilter, OutlinesCountEveryOutlineTakenUpToTheCap) {
    // Squares (blobs) and one-pixel lines and dots, whose outlines enclose no area.
    cv::Mat picture(120, 320, CV_8UC3, cv::Scalar::all(0));
    for (int k = 0; k < 6; ++k) cv::rectangle(picture, cv::Rect(10 + 50 * k, 10, 20, 20), cv::Scalar::all(255), cv::FILLED);
    for (int k = 0; k < 5; ++k) cv::line(picture, {15 + 60 * k, 60 + 3 * k}, {45 + 60 * k, 60 + 3 * k}, cv::Scalar::all(255));
    for (int k = 0; k < 4; ++k) picture.at<cv::Vec3b>(100, 30 + 70 * k) = cv::Vec3b(255, 255, 255);
    const std::vector<blobtest::Contour> list = blobtest::contourList(picture);  // OpenCV's own list
    ASSERT_EQ(list.size(), 15u);
    const size_t x = builtPlugin().outputIndex("X");
    for (float cap : {100.0f, 15.0f, 12.0f, 5.0f, 0.0f}) {
        SCOPED_TRACE("Max Countours " + std::to_string(cap));
        mediakit::Filter filter(uint32_t(picture.cols), uint32_t(picture.rows), mediakit::PixelFormat::kBgr);
        cv::Mat frame = picture.clone();
        filter.process(settingsWith({{"Max Countours", cap}}), mediakit::Picture{frame.data, ptrdiff_t(frame.step)});
        EXPECT_EQ(filter.outlines(), std::min(list.size(), size_t(cap)));
        EXPECT_EQ(filter.outlinesFound(), list.size()) << "before the cap";
        EXPECT_EQ(filter.spreads()[x].size(), blobtest::blobContours(picture, size_t(cap)).size());
    }
}

TEST(MediaFilter, AFormatThePluginRefusesIsAnError) {
    EXPECT_THROW(mediakit::Filter(70000, 70000, mediakit::PixelFormat::kBgra), hostkit::Error);
}

// ---- The parameter hints and reading rules

TEST(ParameterHints, NamesAndDefaultsAreThePluginTablesButMaxCountoursIsTheMediaDefault) {
    const auto table = builtPlugin().parameters();
    const auto& hints = mediakit::parameterHints();
    ASSERT_EQ(hints.size(), table.size());
    for (size_t i = 0; i < hints.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(hints[i].name, table[i].name);
        EXPECT_EQ(mediakit::parameterNames()[i], table[i].name);
        EXPECT_EQ(hints[i].row, guide::find(table[i].name)) << "the guide's row of the same name";
        const float expected = table[i].name == "Max Countours" ? 100000.0f : table[i].defaultValue;
        EXPECT_EQ(hints[i].defaultValue, expected);
        // A control bounded by the range can hold the default, and its ends are numbers.
        EXPECT_LE(hints[i].low, hints[i].defaultValue);
        EXPECT_GE(hints[i].high, hints[i].defaultValue);
        EXPECT_TRUE(std::isfinite(hints[i].low) && std::isfinite(hints[i].high));
        // The table's switches (type 0) are the guide's switches.
        EXPECT_EQ(hints[i].row->kind == guide::Kind::kSwitch, table[i].type == 0);
    }
    const auto outputs = builtPlugin().outputs();
    ASSERT_EQ(mediakit::outputNames().size(), outputs.size());
    for (size_t k = 0; k < outputs.size(); ++k) EXPECT_EQ(mediakit::outputNames()[k], outputs[k].name);
}

TEST(ParameterHints, FieldNamesAreLowerCaseWithHyphens) {
    const std::pair<const char*, const char*> cases[] = {
        {"Max Countours", "max-countours"}, {"Show Contours", "show-contours"}, {"Contours BinSize", "contours-binsize"}, {"ID", "id"},
        {"Threshold", "threshold"},         {"Scaled Values", "scaled-values"},
    };
    for (const auto& [plugin, field] : cases) EXPECT_EQ(mediakit::fieldName(plugin), field);
}

// One frame of `picture` on a fresh filter with one parameter changed.
mediakit::Spreads oneFrame(const cv::Mat& picture, const char* name, float value) {
    mediakit::Filter filter(uint32_t(picture.cols), uint32_t(picture.rows), mediakit::PixelFormat::kBgr);
    cv::Mat frame = picture.clone();
    filter.process(settingsWith({{name, value}}), mediakit::Picture{frame.data, ptrdiff_t(frame.step)});
    return filter.spreads();
}

const float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(ParameterHints, SwitchReadingsAreWhatThePluginDoes) {
    const size_t x = builtPlugin().outputIndex("X");
    // Invert on an all-black frame: one blob when the plugin took it as on.
    const cv::Mat black(60, 80, CV_8UC3, cv::Scalar::all(0));
    for (float v : {-1.0f, 0.0f, -0.0f, 1e-7f, 0.5f, 1.0f, kNan}) {
        SCOPED_TRACE("Invert " + std::to_string(v));
        EXPECT_EQ(mediakit::verdict(mediakit::parameterIndex("Invert"), v).on, !oneFrame(black, "Invert", v)[x].empty());
    }
    // Scaled Values on a 2:1 frame with one square right of centre: X is x/W - 0.5 when on and
    // (x - W/2)/H when off.
    cv::Mat square(100, 200, CV_8UC3, cv::Scalar::all(0));
    cv::rectangle(square, cv::Rect(140, 40, 21, 21), cv::Scalar::all(255), cv::FILLED);
    for (float v : {0.0f, -0.0f, 1.0f, -1.0f, 0.25f, kNan}) {
        SCOPED_TRACE("Scaled Values " + std::to_string(v));
        const auto spreads = oneFrame(square, "Scaled Values", v);
        ASSERT_EQ(spreads[x].size(), 1u);
        const bool scaled = std::abs(spreads[x][0] - (150.0f / 200 - 0.5f)) < 1e-4f;
        EXPECT_EQ(mediakit::verdict(mediakit::parameterIndex("Scaled Values"), v).on, scaled);
    }
    // Unique ID: square A alone, then with B (which gets 1), A alone, and B back: B gets 1 again, or 2
    // when identifiers are never handed out twice.
    const size_t id = builtPlugin().outputIndex("ID");
    for (float v : {0.0f, 0.5f, 0.99f, 1.0f, -1.0f, 1.5f, kNan}) {
        SCOPED_TRACE("Unique ID " + std::to_string(v));
        mediakit::Filter filter(200, 100, mediakit::PixelFormat::kBgr);
        float highest = -1;
        for (int f = 0; f < 4; ++f) {
            cv::Mat frame(100, 200, CV_8UC3, cv::Scalar::all(0));
            cv::rectangle(frame, cv::Rect(20, 20, 20, 20), cv::Scalar::all(255), cv::FILLED);
            if (f % 2 == 1) cv::rectangle(frame, cv::Rect(140, 60, 20, 20), cv::Scalar::all(255), cv::FILLED);
            filter.process(settingsWith({{"Unique ID", v}}), mediakit::Picture{frame.data, ptrdiff_t(frame.step)});
            for (float i : filter.spreads()[id]) highest = std::max(highest, i);
        }
        EXPECT_EQ(mediakit::verdict(mediakit::parameterIndex("Unique ID"), v).on, highest == 2.0f) << "highest ID " << highest;
    }
}

TEST(ParameterHints, TheContourCapIsTheOnePluginFramesKeepTo) {
    cv::Mat five(80, 300, CV_8UC3, cv::Scalar::all(0));
    for (int k = 0; k < 5; ++k) cv::rectangle(five, cv::Rect(10 + 55 * k, 20 + 5 * k, 30, 30), cv::Scalar::all(255), cv::FILLED);
    const size_t x = builtPlugin().outputIndex("X");
    const size_t maxContours = mediakit::parameterIndex("Max Countours");
    const auto cap = [&](float v) { return mediakit::verdict(maxContours, v).number; };
    for (float v : {0.0f, 2.9f, 3.0f, -1.0f, -2.5f, 0.5f, 4.99f, 100000.0f, 3e9f, kNan}) {
        SCOPED_TRACE("Max Countours " + std::to_string(v));
        const size_t blobs = oneFrame(five, "Max Countours", v)[x].size();
        EXPECT_EQ(double(blobs), std::clamp(cap(v), 0.0, 5.0));
    }
    EXPECT_EQ(cap(3e9f), INT32_MAX);
    EXPECT_EQ(cap(-3e9f), INT32_MIN);
    EXPECT_EQ(cap(kNan), 0);
    EXPECT_EQ(cap(-2.5f), -2);
}

}  // namespace
