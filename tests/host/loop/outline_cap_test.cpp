// The outlines "Max Countours" drops from a frame, as the loop counts them for each processed frame:
// the built plugin driven as a host drives it, on drawn pictures. The oracle is OpenCV's own contour
// finder in list mode on OpenCV's own black-and-white picture of the input (threshold, inversion, the
// 9 x 9 median), with the picture's outermost pixels cleared as the finder the plugin calls clears
// them: dropped = max(0, found - cap).
#include "built_plugin.h"
#include "loop/loop.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <random>

using namespace velsark;  // hostkit::

namespace {

using namespace velsark::host;

constexpr int kWidth = 320, kHeight = 240;

cv::Mat black() { return cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar::all(0)); }

// n filled squares of 8 pixels, in rows, from the top left.
cv::Mat squares(int n, int gray = 255) {
    cv::Mat picture = black();
    for (int k = 0; k < n; ++k) cv::rectangle(picture, cv::Rect(10 + (k % 12) * 24, 10 + (k / 12) * 24, 8, 8), cv::Scalar::all(gray), cv::FILLED);
    return picture;
}

// Single white pixels along the top, which enclose no area and are no blobs, then shapes below them.
cv::Mat specksOverShapes(int specks, int shapes) {
    cv::Mat picture = black();
    for (int k = 0; k < specks; ++k) picture.at<cv::Vec3b>(4, 4 + 6 * k) = cv::Vec3b(255, 255, 255);
    for (int k = 0; k < shapes; ++k) cv::circle(picture, cv::Point(30 + 50 * k, 150), 15, cv::Scalar::all(255), cv::FILLED);
    return picture;
}

// Noise: many regions of every shape, holes among them.
cv::Mat noise(unsigned seed) {
    cv::Mat gray(kHeight, kWidth, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(gray, cv::RNG::UNIFORM, 0, 256);
    cv::Mat picture;
    cv::cvtColor(gray, picture, cv::COLOR_GRAY2BGR);
    return picture;
}

struct Settings {
    float threshold = 0.5f, invert = 0, cleanse = 0, showContours = 0, maxContours = 10;
};

size_t oracleOutlines(const cv::Mat& input, const Settings& s) {
    cv::Mat gray, bw;
    cv::cvtColor(input, gray, cv::COLOR_BGR2GRAY);
    cv::threshold(gray, bw, 255.0 * static_cast<double>(s.threshold), 255, cv::THRESH_BINARY);
    if (s.invert > 0) cv::bitwise_not(bw, bw);
    if (s.cleanse > 0) cv::medianBlur(bw, bw, 9);
    cv::rectangle(bw, cv::Rect(0, 0, bw.cols, bw.rows), 0, 1);  // the outermost pixels
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bw, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    return contours.size();
}

struct CapCase {
    const char* name;
    std::function<cv::Mat()> picture;
    Settings settings;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class OutlineCapCount : public ::testing::TestWithParam<CapCase> {};

TEST_P(OutlineCapCount, IsWhatTheFinderFoundBeyondTheCap) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    const hostkit::Instance instance(plugin, kWidth, kHeight);
    const Settings& s = GetParam().settings;
    instance.setParameter("Threshold", s.threshold);
    instance.setParameter("Invert", s.invert);
    instance.setParameter("Cleanse", s.cleanse);
    instance.setParameter("Show Contours", s.showContours);
    instance.setParameter("Max Countours", s.maxContours);
    const std::unique_ptr<OutlineCap> cap = OutlineCap::forPlugin(plugin.parameters());
    ASSERT_TRUE(cap);

    std::vector<std::string> names;
    for (const auto& o : plugin.outputs()) names.push_back(o.name);
    const BlobColumns columns(names);
    const cv::Mat input = GetParam().picture();
    hostkit::HostFrame frame(kWidth, kHeight);
    frame.load(input);
    EXPECT_EQ(cap->needsInput(instance), s.showContours > 0);
    ASSERT_TRUE(instance.processFrame(frame.pixels()));
    const FrameRecord record{0, 0.0, "", instance.readOutputs(static_cast<uint32_t>(names.size()))};
    const size_t blobs = columns.blobCount(record);

    const size_t found = oracleOutlines(input, s);
    const auto taken = static_cast<size_t>(s.maxContours);
    EXPECT_EQ(cap->dropped(instance, blobs, s.showContours > 0 ? &input : nullptr, frame), found > taken ? found - taken : 0)
        << found << " outlines, " << blobs << " blobs published";
}

const CapCase kCapCases[] = {
    {"TwentyFiveSquaresAtTen", [] { return squares(25); }, {}},
    {"TenSquaresAtTen", [] { return squares(10); }, {}},
    {"TenSquaresAtEleven", [] { return squares(10); }, {0.5f, 0, 0, 0, 11}},
    // The specks come first in the finder's list: fewer than 10 blobs published, outlines dropped all the same.
    {"SpecksBeforeShapes", [] { return specksOverShapes(30, 5); }, {}},
    {"SpecksAtAHighCap", [] { return specksOverShapes(30, 5); }, {0.5f, 0, 0, 0, 100}},
    {"GraysEitherSideOfTheLevel", [] { return squares(20, 128); }, {0.5f, 0, 0, 0, 5}},
    {"GraysBelowTheLevel", [] { return squares(20, 127); }, {0.5f, 0, 0, 0, 5}},
    {"NoiseAtTen", [] { return noise(7); }, {}},
    {"NoiseAtTheHostsCap", [] { return noise(8); }, {0.5f, 0, 0, 0, 100000}},
    {"CapOfZeroDropsEveryOutline", [] { return squares(7); }, {0.5f, 0, 0, 0, 0}},
    // Drawn outlines cover the returned picture: the input is made black and white instead.
    {"ShowContours", [] { return squares(25); }, {0.5f, 0, 0, 1, 10}},
    {"ShowContoursInverted", [] { return squares(25); }, {0.5f, 1, 0, 1, 10}},
    {"ShowContoursCleansedNoise", [] { return noise(11); }, {0.5f, 0, 1, 1, 10}},
    {"InvertedAndCleansedNoise", [] { return noise(12); }, {0.6f, 1, 1, 0, 20}},
    {"ThresholdAboveWhite", [] { return squares(25); }, {2.0f, 0, 0, 1, 3}},
};

INSTANTIATE_TEST_SUITE_P(EachPicture, OutlineCapCount, ::testing::ValuesIn(kCapCases), [](const auto& info) { return std::string(info.param.name); });

// A cap of exactly the outlines found drops nothing; one less drops one.
TEST(OutlineCapCount, ACapOfExactlyTheCountDropsNothing) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    const hostkit::Instance instance(plugin, kWidth, kHeight);
    std::vector<std::string> names;
    for (const auto& o : plugin.outputs()) names.push_back(o.name);
    const BlobColumns columns(names);
    const cv::Mat input = noise(9);
    Settings settings;
    settings.threshold = 0.3f;
    const size_t found = oracleOutlines(input, settings);
    instance.setParameter("Threshold", settings.threshold);
    const std::unique_ptr<OutlineCap> counter = OutlineCap::forPlugin(plugin.parameters());
    for (const size_t cap : {found - 1, found, found + 1}) {
        instance.setParameter("Max Countours", static_cast<float>(cap));
        hostkit::HostFrame frame(kWidth, kHeight);
        frame.load(input);
        ASSERT_TRUE(instance.processFrame(frame.pixels()));
        const FrameRecord record{0, 0.0, "", instance.readOutputs(static_cast<uint32_t>(names.size()))};
        EXPECT_EQ(counter->dropped(instance, columns.blobCount(record), nullptr, frame), cap < found ? 1u : 0u) << "cap " << cap;
    }
}

// The bound the count rests on: at least one first pixel for every 8-connected white region, the
// outermost pixels counted black; OpenCV's labelling is the oracle. In one channel and in three.
TEST(OutlineCapCount, FirstPixelsAreAtLeastTheWhiteRegions) {
    std::mt19937 random(3);
    for (int k = 0; k < 40; ++k) {
        const int w = 3 + static_cast<int>(random() % 60), h = 3 + static_cast<int>(random() % 40);
        cv::Mat picture(h, w, CV_8UC1);
        cv::RNG rng(k);
        rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
        cv::threshold(picture, picture, 100.0 + 20.0 * (k % 5), 255, cv::THRESH_BINARY);
        cv::Mat inner = picture.clone();
        cv::rectangle(inner, cv::Rect(0, 0, w, h), 0, 1);
        cv::Mat labels;
        const int regions = cv::connectedComponents(inner, labels, 8) - 1;
        const uint64_t starts = regionStarts(picture);
        EXPECT_GE(starts, static_cast<uint64_t>(regions)) << w << " x " << h;
        cv::Mat three;
        cv::cvtColor(picture, three, cv::COLOR_GRAY2BGR);
        EXPECT_EQ(regionStarts(three), starts) << w << " x " << h;
    }
    // Each region here is a single first pixel: a diagonal line, a block, a U, and a pixel on the border, which counts as black.
    cv::Mat picture(12, 20, CV_8UC1, cv::Scalar(0));
    for (int i = 0; i < 5; ++i) picture.at<uint8_t>(2 + i, 2 + i) = 255;
    picture(cv::Rect(9, 2, 3, 3)).setTo(255);
    picture(cv::Rect(14, 2, 1, 6)).setTo(255);
    picture(cv::Rect(17, 2, 1, 6)).setTo(255);
    picture(cv::Rect(14, 7, 4, 1)).setTo(255);
    picture.at<uint8_t>(0, 5) = 255;
    EXPECT_EQ(regionStarts(picture), 4u) << "the U has two first pixels, the border pixel none";
}

}  // namespace
