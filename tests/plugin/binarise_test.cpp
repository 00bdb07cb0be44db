// The returned picture: threshold, invert and cleanse, on host-layout frames of 24 and 32 bits.
#include "built_plugin.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <limits>
#include <random>

using namespace velsark;  // hostkit::

namespace {

using hostkit::fromHostFrame;
using hostkit::toHostFrame;

class BinariseTest : public ::testing::Test {
protected:
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();

    // Runs one frame through a new instance with the given parameters; returns the top-down result.
    cv::Mat run(const cv::Mat& picture, std::initializer_list<std::pair<const char*, float>> params = {}) {
        const auto width = static_cast<uint32_t>(picture.cols), height = static_cast<uint32_t>(picture.rows);
        const hostkit::BitDepth depth = picture.channels() == 4 ? FF_DEPTH_32 : FF_DEPTH_24;
        hostkit::Instance instance(plugin, width, height, depth);
        for (auto [name, value] : params) instance.setParameter(name, value);
        std::vector<uint8_t> frame = toHostFrame(picture);
        EXPECT_EQ(testsupport::processAnswer(instance, frame.data()), 0u);
        return fromHostFrame(frame.data(), width, height, depth);
    }
};

cv::Mat grayPicture(int width, int height, uint8_t value) { return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(value)); }

// Every pixel of the result is (v, v, v) with v the expected black-and-white value.
void expectBlackWhite(const cv::Mat& result, const cv::Mat& expected) {
    ASSERT_EQ(expected.type(), CV_8UC1);
    for (int y = 0; y < result.rows; ++y)
        for (int x = 0; x < result.cols; ++x) {
            const uint8_t* p = result.ptr<uint8_t>(y) + x * result.channels();
            const uint8_t v = expected.at<uint8_t>(y, x);
            ASSERT_TRUE(p[0] == v && p[1] == v && p[2] == v) << "pixel " << x << "," << y;
            if (result.channels() == 4) {
                ASSERT_EQ(p[3], 255);
            }
        }
}

cv::Mat constant(int width, int height, uint8_t v) { return cv::Mat(height, width, CV_8UC1, cv::Scalar(v)); }

TEST_F(BinariseTest, ThresholdLevelAndInversion) {
    struct Row {
        const char* what;
        uint8_t gray;
        float threshold;
        float invert;
        uint8_t expected;
    };
    const Row rows[] = {
        {"127 at the default", 127, 0.5f, 0.0f, 0},
        {"128 at the default", 128, 0.5f, 0.0f, 255},
        {"threshold 1.0 is all black", 255, 1.0f, 0.0f, 0},
        {"threshold 1.0 inverted is all white", 255, 1.0f, 1.0f, 255},
        {"invert 0.5 counts as on", 200, 0.5f, 0.5f, 0},
        {"invert -1 counts as off", 200, 0.5f, -1.0f, 255},
        {"invert NaN counts as off", 200, 0.5f, std::numeric_limits<float>::quiet_NaN(), 255},
        {"threshold 0 keeps only black", 0, 0.0f, 0.0f, 0},
        {"threshold 0 turns 1 white", 1, 0.0f, 0.0f, 255},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const cv::Mat result = run(grayPicture(6, 3, row.gray), {{"Threshold", row.threshold}, {"Invert", row.invert}});
        expectBlackWhite(result, constant(6, 3, row.expected));
    }
}

// The picture is the comparison "gray value greater than 255 x Threshold" for every float level, also
// beyond the int range, infinite and not a number, whatever the level comes to as an int.
TEST_F(BinariseTest, EveryThresholdGivesThePictureOfTheComparison) {
    const float inf = std::numeric_limits<float>::infinity();
    // The largest float whose level still fits an int, and the next one up.
    ASSERT_LE(255.0 * 8421504.0f, double(INT_MAX));
    ASSERT_GT(255.0 * double(std::nextafter(8421504.0f, inf)), double(INT_MAX));
    const float thresholds[] = {inf, -inf, std::numeric_limits<float>::quiet_NaN(), 1e30f, 8421505.0f, 8421504.0f,
                                1.0f, 0.999f, 0.0f, -0.001f, -1e30f};
    // Every gray value on the left, random colours on the right.
    cv::Mat picture(16, 32, CV_8UC3);
    for (int v = 0; v < 256; ++v) picture.at<cv::Vec3b>(v / 16, v % 16) = cv::Vec3b::all(uint8_t(v));
    std::mt19937 random(3);
    for (int y = 0; y < 16; ++y)
        for (int x = 16; x < 32; ++x)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(random()), uint8_t(random()), uint8_t(random()));
    cv::Mat gray;
    cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    for (const float threshold : thresholds) {
        for (const float invert : {0.0f, 1.0f}) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + (invert > 0 ? ", inverted" : ""));
            const double level = 255.0 * double(threshold);
            cv::Mat expected(gray.size(), CV_8UC1);
            for (int y = 0; y < gray.rows; ++y)
                for (int x = 0; x < gray.cols; ++x)
                    expected.at<uint8_t>(y, x) = (double(gray.at<uint8_t>(y, x)) > level) != (invert > 0) ? 255 : 0;
            expectBlackWhite(run(picture, {{"Threshold", threshold}, {"Invert", invert}}), expected);
        }
    }
}

TEST_F(BinariseTest, ColourGoesThroughTheGrayConversion) {
    std::mt19937 random(7);
    cv::Mat picture(31, 17, CV_8UC3);
    cv::randu(picture, 0, 256);
    cv::Mat gray, expected;
    cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    cv::threshold(gray, expected, 127.5, 255, cv::THRESH_BINARY);
    expectBlackWhite(run(picture), expected);
}

// Rows of 3 x 5 = 15 bytes are padded to 16: inversion covers every pixel, padding stays as it was.
TEST_F(BinariseTest, InversionCoversOddWidthsAndLeavesPaddingAlone) {
    const int width = 5, height = 3;
    hostkit::Instance instance(plugin, width, height);
    instance.setParameter("Invert", 1.0f);
    const size_t stride = hostkit::rowStride(width, FF_DEPTH_24);
    std::vector<uint8_t> frame(stride * height, 0);
    for (int y = 0; y < height; ++y) frame[stride * y + stride - 1] = 0xA5;  // padding byte
    ASSERT_EQ(testsupport::processAnswer(instance, frame.data()), 0u);
    for (int y = 0; y < height; ++y) {
        for (size_t b = 0; b < static_cast<size_t>(width) * 3; ++b) ASSERT_EQ(frame[stride * y + b], 255) << y << "," << b;
        EXPECT_EQ(frame[stride * y + stride - 1], 0xA5);
    }
}

TEST_F(BinariseTest, CleanseRemovesAnIsolatedSpeckAndMatchesTheMedian) {
    cv::Mat picture = grayPicture(21, 15, 0);
    picture.at<cv::Vec3b>(7, 10) = cv::Vec3b(255, 255, 255);
    expectBlackWhite(run(picture, {{"Cleanse", 1.0f}}), constant(21, 15, 0));

}

// The cleaned picture is OpenCV's own 9 x 9 median (replicated border) of the thresholded picture,
// on random pictures of odd sizes, thin strips, sizes smaller than the window and rows wider than the
// vector loops, dense and sparse.
TEST_F(BinariseTest, CleanseEqualsTheNineByNineMedian) {
    std::mt19937 random(11);
    const cv::Size sizes[] = {{1, 1}, {3, 5}, {9, 9}, {1, 17}, {17, 1}, {4, 4}, {23, 19}, {61, 37}, {10, 2}, {333, 41}};
    for (const cv::Size& size : sizes) {
        for (int density : {20, 50, 80}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " + std::to_string(density));
            cv::Mat gray(size, CV_8UC1);
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x)
                    gray.at<uint8_t>(y, x) = static_cast<int>(random() % 100) < density ? 200 : 30;
            cv::Mat binary, expected, colour;
            cv::threshold(gray, binary, 127.5, 255, cv::THRESH_BINARY);
            cv::medianBlur(binary, expected, 9);
            cv::cvtColor(gray, colour, cv::COLOR_GRAY2BGR);
            expectBlackWhite(run(colour, {{"Cleanse", 1.0f}}), expected);
            // Inversion comes before cleaning.
            cv::Mat inverted = 255 - binary, expectedInverted;
            cv::medianBlur(inverted, expectedInverted, 9);
            expectBlackWhite(run(colour, {{"Invert", 1.0f}, {"Cleanse", 1.0f}}), expectedInverted);
        }
    }
}

TEST_F(BinariseTest, ThirtyTwoBitFramesGiveTheSamePicture) {
    cv::Mat picture(12, 9, CV_8UC3);
    cv::randu(picture, 0, 256);
    cv::Mat withAlpha;
    cv::cvtColor(picture, withAlpha, cv::COLOR_BGR2BGRA);
    for (int y = 0; y < withAlpha.rows; ++y)
        for (int x = 0; x < withAlpha.cols; ++x) withAlpha.at<cv::Vec4b>(y, x)[3] = static_cast<uint8_t>(x * 20);
    for (float invert : {0.0f, 1.0f}) {
        const cv::Mat r24 = run(picture, {{"Invert", invert}});
        const cv::Mat r32 = run(withAlpha, {{"Invert", invert}});
        cv::Mat bw;
        cv::extractChannel(r24, bw, 0);
        expectBlackWhite(r32, bw);
    }
}

}  // namespace
