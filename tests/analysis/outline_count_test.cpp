// The instance's two outline counts, which hosts read to say whether "Max Countours" dropped
// outlines: contoursFound is every outline of the black-and-white picture, as many as OpenCV's
// findContours lists, and contourCount the first "Max Countours" of them, whatever the cap.
#include "velsark_analysis.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using velsark::PluginInstance;

// Pure black and white, shapes clear of the frame's border (OpenCV's C++ findContours pads the border,
// the plugin's finder clears it as cvFindContours does), so the threshold and the border leave no
// doubt about the picture.
cv::Mat shapes(int width, int height) {
    cv::Mat p(height, width, CV_8UC3, cv::Scalar::all(0));
    const cv::Scalar white = cv::Scalar::all(255), black = cv::Scalar::all(0);
    for (int k = 0; k < 5; ++k) cv::rectangle(p, cv::Rect(8 + 30 * k, 8, 18, 14), white, cv::FILLED);
    cv::circle(p, {60, 70}, 25, white, cv::FILLED);  // a ring around an island
    cv::circle(p, {60, 70}, 15, black, cv::FILLED);
    cv::circle(p, {60, 70}, 5, white, cv::FILLED);
    for (int k = 0; k < 4; ++k) cv::line(p, {110, 50 + 8 * k}, {150 + 5 * k, 50 + 8 * k}, white);  // no area
    for (int k = 0; k < 3; ++k) p.at<cv::Vec3b>(110, 100 + 20 * k) = cv::Vec3b(255, 255, 255);     // no area
    return p;
}

cv::Mat noise(int width, int height, double whiteShare, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution white(whiteShare);
    cv::Mat p(height, width, CV_8UC3, cv::Scalar::all(0));
    for (int y = 1; y + 1 < height; ++y)
        for (int x = 1; x + 1 < width; ++x)
            if (white(rng)) p.at<cv::Vec3b>(y, x) = cv::Vec3b(255, 255, 255);
    return p;
}

int openCvOutlines(const cv::Mat& picture) {
    cv::Mat gray;
    cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(gray > 127, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    return int(contours.size());
}

// One frame of the top-first picture through negative strides, as a media host hands it over.
void processTopFirst(PluginInstance& instance, cv::Mat picture, float maxContours) {
    instance.params[velsark::kMaxContours].value = maxContours;
    uint8_t* bottom = picture.ptr(picture.rows - 1);
    const ptrdiff_t up = -ptrdiff_t(picture.step);
    ASSERT_EQ(velsark::processFrameRows(instance, bottom, up, bottom, up), 0u);
}

TEST(OutlineCounts, FoundIsOpenCVsCountAndTakenIsItCappedForEveryCap) {
    struct Scene {
        const char* what;
        cv::Mat picture;
    };
    const Scene scenes[] = {
        {"rectangles, a ring with an island, lines and dots", shapes(180, 120)},
        {"sparse noise", noise(200, 150, 0.05, 1)},
        {"dense noise", noise(160, 120, 0.45, 2)},
        {"black", cv::Mat(40, 30, CV_8UC3, cv::Scalar::all(0))},
    };
    for (const Scene& scene : scenes) {
        const int expected = openCvOutlines(scene.picture);
        SCOPED_TRACE(std::string(scene.what) + ", " + std::to_string(expected) + " outlines");
        PluginInstance instance;
        instance.frameWidth = uint32_t(scene.picture.cols);
        instance.frameHeight = uint32_t(scene.picture.rows);
        instance.bitDepth = FF_DEPTH_24;
        const float defaults[velsark::kParameterCount] = {0.5f, 0.0f, 0.0f, 0.0f, 0.01f, 1.0f, 0.0f, 10.0f};
        for (uint32_t i = 0; i < velsark::kParameterCount; ++i) instance.params[i].value = defaults[i];
        // Frame after frame on one instance, the cap above, at, just below and far below the count.
        for (const float cap : {1e9f, float(expected), float(expected - 1), 3.0f, 0.0f, -2.0f}) {
            SCOPED_TRACE("Max Countours " + std::to_string(cap));
            processTopFirst(instance, scene.picture.clone(), cap);
            EXPECT_EQ(instance.contoursFound, expected);
            EXPECT_EQ(instance.contourCount, std::min(expected, int(cap)));
        }
    }
}

}  // namespace
