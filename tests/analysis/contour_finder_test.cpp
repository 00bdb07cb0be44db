// The contour finder against OpenCV's cvFindContours (list, simple chains) on the same pictures: every
// small picture, random pictures of every density, rings and nested holes, lines one pixel wide, the
// benchmarks' scenes, and every frame of opencv-doc's vtest.avi binarised several ways. Equal means
// the same count, the same contours in the same order, the same hole flags and the same points.
#include "finder_oracle.h"
#include "scene_pictures.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#if VELSARK_HAVE_VIDEOIO
#include <opencv2/videoio.hpp>
#endif

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using findertest::differenceFromOpenCV;

// Counts the pictures that differ and keeps the first difference for the report.
class Tally {
public:
    void check(const cv::Mat& binary, const std::string& what) {
        ++pictures_;
        const std::string difference = differenceFromOpenCV(binary, finder_);
        if (difference.empty()) return;
        if (differing_++ == 0) first_ = what + " (" + std::to_string(binary.cols) + " x " + std::to_string(binary.rows) + "): " + difference;
    }
    void expectNone() const {
        EXPECT_EQ(differing_, 0u) << "of " << pictures_ << " pictures; first: " << first_;
    }
    size_t pictures() const { return pictures_; }

private:
    velsark::ContourFinder finder_;
    size_t pictures_ = 0, differing_ = 0;
    std::string first_;
};

// The border is cleared before any contour is found, so a picture's interior is what counts: every
// interior up to 4 x 4 (and 5 x 3, 3 x 5, 1 to 16 pixels in a line), with random border pixels.
TEST(ContourFinder, EveryPictureWithASmallInteriorIsOpenCVs) {
    Tally tally;
    std::mt19937 rng(1);
    struct Size {
        int w, h;
    };
    std::vector<Size> sizes{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 5}, {5, 7}, {1, 5}, {5, 1}};
    for (int n = 1; n <= 16; ++n) sizes.push_back({n + 2, 3}), sizes.push_back({3, n + 2});
    for (const Size& s : sizes) {
        const int iw = std::max(0, s.w - 2), ih = std::max(0, s.h - 2);
        const int bits = iw * ih;
        if (bits > 16) continue;
        for (uint32_t interior = 0; interior < (1u << bits); ++interior) {
            cv::Mat picture(s.h, s.w, CV_8UC1);
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) {
                    const bool inside = x > 0 && y > 0 && x < s.w - 1 && y < s.h - 1;
                    const bool white = inside ? (interior >> ((y - 1) * iw + (x - 1))) & 1 : rng() % 2;
                    picture.at<uint8_t>(y, x) = white ? uint8_t(1 + rng() % 255) : 0;
                }
            tally.check(picture, "interior " + std::to_string(interior));
        }
    }
    EXPECT_GT(tally.pictures(), 100000u);
    tally.expectNone();
}

TEST(ContourFinder, RandomPicturesOfEveryDensityAreOpenCVs) {
    Tally tally;
    std::mt19937 rng(2);
    for (int density : {1, 5, 20, 35, 50, 65, 80, 95, 99}) {
        for (int round = 0; round < 60; ++round) {
            const int w = 1 + int(rng() % 97), h = 1 + int(rng() % 71);
            cv::Mat picture(h, w, CV_8UC1);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) picture.at<uint8_t>(y, x) = int(rng() % 100) < density ? 255 : 0;
            tally.check(picture, "density " + std::to_string(density));
        }
        // Blobs with holes and necks: blurred noise, thresholded near the middle.
        for (int round = 0; round < 6; ++round) {
            cv::Mat noise(240, 320, CV_8UC1), blurred;
            cv::randu(noise, 0, 256);
            cv::GaussianBlur(noise, blurred, cv::Size(0, 0), 1 + round % 4);
            tally.check(blurred > 100 + density, "blobs " + std::to_string(density));
        }
    }
    tally.expectNone();
}

TEST(ContourFinder, RingsNestedHolesLinesAndFullFramesAreOpenCVs) {
    Tally tally;
    const cv::Scalar white(255), black(0);
    // Rings inside rings, each with its hole.
    for (int width : {1, 2, 3, 7}) {
        cv::Mat rings(200, 220, CV_8UC1, black);
        for (int r = 95; r > 0; r -= 2 * width) cv::circle(rings, {110, 100}, r, white, width);
        tally.check(rings, "rings of width " + std::to_string(width));
        cv::Mat squares(120, 120, CV_8UC1, black);
        for (int k = 2; k < 60; k += 2 * width) cv::rectangle(squares, cv::Rect(k, k, 120 - 2 * k, 120 - 2 * k), white, width);
        tally.check(squares, "nested squares " + std::to_string(width));
    }
    // Lines one pixel wide in every direction, lone pixels, diagonal neighbours (8-connected).
    cv::Mat lines(64, 64, CV_8UC1, black);
    cv::line(lines, {3, 5}, {60, 5}, white, 1, cv::LINE_8);
    cv::line(lines, {5, 8}, {5, 60}, white, 1, cv::LINE_8);
    cv::line(lines, {10, 10}, {58, 58}, white, 1, cv::LINE_8);
    cv::line(lines, {58, 12}, {14, 56}, white, 1, cv::LINE_4);
    cv::line(lines, {20, 40}, {62, 31}, white, 1, cv::LINE_8);
    lines.at<uint8_t>(30, 50) = 255;
    lines.at<uint8_t>(2, 2) = 255;
    tally.check(lines, "lines");
    cv::Mat checker(33, 47, CV_8UC1);
    for (int y = 0; y < checker.rows; ++y)
        for (int x = 0; x < checker.cols; ++x) checker.at<uint8_t>(y, x) = (x + y) % 2 ? 255 : 0;
    tally.check(checker, "checkerboard");
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(2, 2), cv::Size(3, 3), cv::Size(3, 40), cv::Size(640, 480), cv::Size(97, 3)}) {
        tally.check(cv::Mat(size, CV_8UC1, white), "all white");
        tally.check(cv::Mat(size, CV_8UC1, black), "all black");
    }
    // White pixels right at the last column and row, which the clearing takes away.
    cv::Mat edges(40, 70, CV_8UC1, black);
    cv::rectangle(edges, cv::Rect(60, 0, 10, 40), white, cv::FILLED);
    cv::rectangle(edges, cv::Rect(0, 30, 70, 10), white, cv::FILLED);
    tally.check(edges, "white at the edges");
    tally.expectNone();
}

cv::Mat binarised(const cv::Mat& colour, double level, bool invert) {
    cv::Mat gray, binary;
    cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
    cv::threshold(gray, binary, level, 255, invert ? cv::THRESH_BINARY_INV : cv::THRESH_BINARY);
    return binary;
}

TEST(ContourFinder, TheBenchmarkScenesAreOpenCVs) {
    Tally tally;
    struct Scene {
        int w, h;
        size_t blobs;
    };
    for (const Scene& s : {Scene{640, 480, 10}, Scene{1280, 720, 10}, Scene{1920, 1080, 10}, Scene{1280, 720, 1000}})
        for (int f = 0; f < 8; ++f) {
            const cv::Mat colour = benchscene::scenePicture(s.w, s.h, s.blobs, f);
            cv::Mat stored;
            cv::flip(colour, stored, 0);  // as the pipeline takes it, bottom row first
            tally.check(binarised(stored, 127.5, false), std::to_string(s.blobs) + " blobs, frame " + std::to_string(f));
        }
    tally.expectNone();
}

std::string vtestPath() {
    for (const char* path : {"/usr/share/doc/opencv-doc/examples/data/vtest.avi"})
        if (std::ifstream(path).good()) return path;
    return "";
}

// 795 frames of a street, at two thresholds, one of them inverted.
TEST(ContourFinder, EveryFrameOfVtestIsOpenCVs) {
#if !VELSARK_HAVE_VIDEOIO
    GTEST_SKIP() << "built without OpenCV's video module";
#else
    const std::string path = vtestPath();
    if (path.empty()) GTEST_SKIP() << "opencv-doc's vtest.avi is not installed";
    // Small pictures one after the other: OpenCV's thread pool would only spin between them.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    cv::VideoCapture video(path);
    ASSERT_TRUE(video.isOpened()) << path;
    Tally tally;
    cv::Mat frame;
    int frames = 0;
    while (video.read(frame)) {
        const std::string which = "frame " + std::to_string(frames);
        tally.check(binarised(frame, 127.5, false), which + " at 0.5");
        tally.check(binarised(frame, 191.25, true), which + " at 0.75, inverted");
        ++frames;
    }
    cv::setNumThreads(threads);
    EXPECT_GT(frames, 700);
    tally.expectNone();
#endif
}

}  // namespace
