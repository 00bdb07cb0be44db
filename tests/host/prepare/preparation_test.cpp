// The stage's steps against their oracles: the plugin file's own threshold on three equal channels,
// the median by sorting, the learning time by the frames' clock, relearning, a picture of the empty
// scene, the mask, the blur against the specks, the high-pass on a glowing table, the adaptive rate
// against MOG2's background rule, and a stream that changes size.
#include "built_plugin.h"
#include "prepare_support.h"
#include "report/report.h"
#include "run_program.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

using namespace velsark;  // hostkit::, host::
using namespace preparetest;

namespace {

using hosttest::TempFolder;

double secondsOf(long n, double fps = walkers::kFramesPerSecond) { return static_cast<double>(n) / fps; }

// ---- What the plugin sees ----

// The picture is handed on with three equal channels so that "Threshold" cuts the distance itself:
// OpenCV's colour to gray, the conversion the plugin makes, gives v for (v, v, v), every v.
TEST(PreparedPicture, TheGrayOfThreeEqualChannelsIsTheirValue) {
    cv::Mat row(1, 256, CV_8UC1);
    for (int v = 0; v < 256; ++v) row.at<uint8_t>(0, v) = static_cast<uint8_t>(v);
    cv::Mat bgr, gray;
    cv::cvtColor(row, bgr, cv::COLOR_GRAY2BGR);
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(gray.at<uint8_t>(0, v), v);
}

// And the plugin file itself, driven as a host drives it, turns white exactly the values above
// 255 x "Threshold".
TEST(PreparedPicture, ThePluginCutsTheValueAt255TimesThreshold) {
    cv::Mat ramp(4, 256, CV_8UC3);
    for (int x = 0; x < 256; ++x) ramp.col(x).setTo(cv::Scalar::all(x));
    const hostkit::Instance instance(testsupport::builtPlugin(), 256, 4);
    hostkit::HostFrame frame(256, 4);
    for (float threshold : {0.0f, 0.1f, 0.2f, 0.5f, 0.6f, 0.999f, 1.0f}) {
        instance.setParameter("Threshold", threshold);
        frame.load(ramp);
        ASSERT_TRUE(instance.processFrame(frame.pixels()));
        const cv::Mat back = frame.picture();
        for (int x = 0; x < 256; ++x) {
            const bool white = x > static_cast<double>(255.0f * threshold);
            EXPECT_EQ(back.at<cv::Vec3b>(2, x), cv::Vec3b::all(white ? 255 : 0)) << "value " << x << ", Threshold " << threshold;
        }
    }
}

// ---- The learnt background ----

cv::Mat randomPicture(cv::RNG& rng, cv::Size size) {
    cv::Mat p(size, CV_8UC3);
    rng.fill(p, cv::RNG::UNIFORM, 0, 256);
    return p;
}

// The lower median of each channel of each pixel, by sorting.
cv::Mat medianBySorting(const std::vector<cv::Mat>& frames) {
    cv::Mat median(frames.front().size(), CV_8UC3);
    std::vector<uint8_t> values(frames.size());
    for (int y = 0; y < median.rows; ++y)
        for (int x = 0; x < median.cols; ++x)
            for (int c = 0; c < 3; ++c) {
                for (size_t f = 0; f < frames.size(); ++f) values[f] = frames[f].at<cv::Vec3b>(y, x)[c];
                std::sort(values.begin(), values.end());
                median.at<cv::Vec3b>(y, x)[c] = values[(values.size() - 1) / 2];
            }
    return median;
}

TEST(MedianLearner, IsTheLowerMedianOfEveryChannelOfEveryPixel) {
    cv::RNG rng(21);
    for (int count : {1, 2, 3, 4, 7, 10, 17, 33}) {
        std::vector<cv::Mat> frames;
        host::MedianLearner learner;
        learner.start({37, 11});
        for (int f = 0; f < count; ++f) {
            frames.push_back(randomPicture(rng, {37, 11}));
            learner.offer(frames.back());
        }
        EXPECT_EQ(learner.kept(), static_cast<size_t>(count));
        EXPECT_EQ(cv::norm(learner.median(), medianBySorting(frames), cv::NORM_INF), 0.0) << count << " frames";
    }
}

// Within a budget of five frames: once full, every other frame goes and every other is taken, so
// the frames kept are offered frames 0, 4 and 8 of twelve.
TEST(MedianLearner, KeepsEvenlySpreadFramesWithinItsBudget) {
    const cv::Size size(16, 8);
    host::MedianLearner learner(5 * static_cast<size_t>(size.area()) * 3);
    learner.start(size);
    EXPECT_EQ(learner.capacity(), 5u);
    cv::RNG rng(7);
    std::vector<cv::Mat> offered;
    for (int f = 0; f < 12; ++f) {
        offered.push_back(randomPicture(rng, size));
        learner.offer(offered.back());
    }
    EXPECT_EQ(learner.kept(), 3u);
    EXPECT_EQ(cv::norm(learner.median(), medianBySorting({offered[0], offered[4], offered[8]}), cv::NORM_INF), 0.0);
}

// The learning time is read on the frames' own clock: frames before --learn seconds are learnt
// (and shown black), the first at or after it is the first compared, whatever the frame rate.
TEST(LearntBackground, LearnsTheFramesOfItsTimeAndShowsTheLargestChannelDifference) {
    const std::vector<double> times = {0.0, 0.5, 1.1, 1.99, 2.0, 2.7};
    cv::RNG rng(3);
    std::vector<cv::Mat> frames;
    for (size_t n = 0; n < times.size(); ++n) frames.push_back(randomPicture(rng, {20, 12}));
    host::Preparation preparation(optionsOf({{"--background", "learn"}}));
    for (size_t n = 0; n < times.size(); ++n) {
        const cv::Mat& shown = preparation.prepare(frames[n], times[n]);
        if (n < 4) {
            EXPECT_EQ(preparation.state(), host::PrepareState::kLearning) << "frame " << n;
            EXPECT_EQ(cv::countNonZero(thresholded(shown, 0.0f)), 0) << "black while learning";
            continue;
        }
        ASSERT_EQ(preparation.state(), host::PrepareState::kReady) << "frame " << n;
        const cv::Mat background = medianBySorting({frames[0], frames[1], frames[2], frames[3]});
        EXPECT_EQ(cv::norm(preparation.background(), background, cv::NORM_INF), 0.0);
        // The oracle: OpenCV's absolute difference, its channels' maximum.
        cv::Mat difference, channels[3], largest;
        cv::absdiff(frames[n], background, difference);
        cv::split(difference, channels);
        cv::max(channels[0], channels[1], largest);
        cv::max(largest, channels[2], largest);
        cv::Mat shownChannels[3];
        cv::split(shown, shownChannels);
        for (const cv::Mat& c : shownChannels) EXPECT_EQ(cv::norm(c, largest, cv::NORM_INF), 0.0) << "frame " << n;
    }
}

// Relearning starts the learning time again from the next frame, asked from any thread.
TEST(LearntBackground, RelearnsFromTheNextFrameOn) {
    host::Preparation preparation(optionsOf({{"--background", "learn"}, {"--learn", "1"}}));
    std::atomic<bool> asked{false};
    cv::Mat frame;
    std::vector<cv::Mat> relearnt;
    long readyAgainAt = -1;
    std::thread asker;
    for (long n = 0; n < 150; ++n) {
        if (n == 90) {
            asker = std::thread([&] {
                preparation.relearn();
                asked = true;
            });
            asker.join();
        }
        walkers::render(n, frame);
        preparation.prepare(frame, secondsOf(n));
        if (n >= 90 && n < 120) relearnt.push_back(frame.clone());
        if (n >= 90 && readyAgainAt < 0 && preparation.state() == host::PrepareState::kReady) readyAgainAt = n;
        if (n == 89) {
            EXPECT_EQ(preparation.state(), host::PrepareState::kReady);
        }
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(readyAgainAt, 120) << "one second of frames 90 to 119 learnt";
    EXPECT_EQ(preparation.statistics().relearns, 1);
    EXPECT_EQ(preparation.statistics().learningFrames, 60);
    // Compared at every 13th pixel, which keeps the sorting short.
    const cv::Mat background = preparation.background();
    std::vector<uint8_t> values(relearnt.size());
    for (int i = 0; i < background.rows * background.cols; i += 13) {
        const int y = i / background.cols, x = i % background.cols;
        for (int c = 0; c < 3; ++c) {
            for (size_t f = 0; f < relearnt.size(); ++f) values[f] = relearnt[f].at<cv::Vec3b>(y, x)[c];
            std::nth_element(values.begin(), values.begin() + (values.size() - 1) / 2, values.end());
            ASSERT_EQ(background.at<cv::Vec3b>(y, x)[c], values[(values.size() - 1) / 2]) << "pixel " << x << ", " << y;
        }
    }
}

// ---- A picture of the empty scene ----

TEST(EmptySceneImage, IsTheBackgroundFromTheFirstFrameOn) {
    const TempFolder folder;
    cv::Mat empty;
    walkers::renderEmpty(0, empty, false);
    const std::string file = (folder / "empty.png").string();
    ASSERT_TRUE(cv::imwrite(file, empty));
    for (const char* mode : {"learn", "adaptive"}) {
        host::Preparation preparation(optionsOf({{"--background", mode}, {"--background-image", file}, {"--blur", "2"}}));
        const bool learntMode = std::string(mode) == "learn";
        cv::Mat frame;
        long off = 0, missed = 0;
        for (long n = 0; n < 60; ++n) {
            walkers::render(n, frame);
            const cv::Mat& shown = preparation.prepare(frame, secondsOf(n));
            ASSERT_EQ(preparation.state(), host::PrepareState::kReady) << mode << ", frame " << n;
            // The adaptive model at its default scale blurs 2 pixels over a quarter of a cell, so its
            // blobs reach a cell past the walker, and its threshold is the majority.
            const auto blobs = blobBoxes(thresholded(shown, learntMode ? 0.2f : 0.5f));
            for (const cv::Rect& b : blobs) off += !onWalkers(b, walkers::truth(n), learntMode ? 4 : 12);
            missed += static_cast<long>(missedWalkers(blobs, walkers::truth(n), 200).size());
        }
        EXPECT_EQ(missed, 0) << mode;
        if (learntMode) {
            EXPECT_EQ(off, 0) << mode;
        }
    }
}

// ---- The mask ----

// Frames with something flickering under the mask's black part give the very same pictures as
// frames without it, and nothing there is ever white.
TEST(Mask, ItsBlackPartsAreNeverLookedAt) {
    const TempFolder folder;
    cv::Mat mask(walkers::kHeight, walkers::kWidth, CV_8UC1, cv::Scalar(255));
    const cv::Rect hidden(0, 0, 213, walkers::kHeight);  // the left third: A, E, B and C pass there
    mask(hidden).setTo(0);
    const std::string file = (folder / "mask.png").string();
    ASSERT_TRUE(cv::imwrite(file, mask));
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {{"--background", "learn"}, {"--blur", "2"}, {"--highpass", "15"}},
        {{"--background", "adaptive"}, {"--blur", "2"}},
        {{"--background", "adaptive"}, {"--model-scale", "1"}, {"--blur", "2"}},
        {{"--blur", "3"}},
    };
    for (auto args : cases) {
        args.emplace_back("--mask", file);
        host::Preparation plain(optionsOf(args)), flickered(optionsOf(args));
        cv::RNG rng(5);
        cv::Mat frame, noisy;
        long differing = 0, whiteUnderMask = 0, missedInView = 0;
        for (long n = 0; n < 160; ++n) {
            walkers::render(n, frame);
            frame.copyTo(noisy);
            for (int k = 0; k < 6; ++k) {
                const cv::Rect r(rng.uniform(0, hidden.width - 20), rng.uniform(0, hidden.height - 20), rng.uniform(4, 20),
                                 rng.uniform(4, 20));
                noisy(r).setTo(cv::Scalar::all(rng.uniform(0, 256)));
            }
            const cv::Mat a = plain.prepare(frame, secondsOf(n)).clone();
            const cv::Mat& b = flickered.prepare(noisy, secondsOf(n));
            differing += cv::norm(a, b, cv::NORM_INF) != 0.0;
            whiteUnderMask += cv::countNonZero(thresholded(a, 0.0f)(hidden));
            if (plain.state() == host::PrepareState::kReady && args.front().second != "3") {
                walkers::Truth inView = walkers::truth(n);
                inView.walkers.erase(std::remove_if(inView.walkers.begin(), inView.walkers.end(),
                                                    [&](const walkers::Walker& w) { return !(w.visibleBox & hidden).empty(); }),
                                     inView.walkers.end());
                missedInView += static_cast<long>(missedWalkers(blobBoxes(thresholded(a, 0.2f)), inView, 200).size());
            }
        }
        EXPECT_EQ(differing, 0) << args.front().second;
        EXPECT_EQ(whiteUnderMask, 0) << args.front().second;
        EXPECT_EQ(missedInView, 0) << args.front().second;
    }
}

// ---- The blur ----

// Without it the flickering specks become blobs of their own (all of them on the specks); a blur of
// 2 leaves them under the threshold (the walkers scene's tests).
TEST(Blur, WithoutItTheSpecksAreBlobs) {
    host::Preparation preparation(optionsOf({{"--background", "learn"}}));
    cv::Mat frame;
    long specks = 0, elsewhere = 0;
    for (long n = 0; n < 200; ++n) {
        walkers::render(n, frame);
        const cv::Mat& shown = preparation.prepare(frame, secondsOf(n));
        if (preparation.state() != host::PrepareState::kReady) continue;
        const walkers::Truth truth = walkers::truth(n);
        for (const cv::Rect& b : blobBoxes(thresholded(shown, 0.2f))) {
            if (onWalkers(b, truth, 4)) continue;
            const bool onSpeck = std::any_of(truth.specks.begin(), truth.specks.end(), [&](const cv::Rect& s) {
                const cv::Rect around(s.x - 1, s.y - 1, s.width + 2, s.height + 2);
                return (around & b) == b;
            });
            onSpeck ? ++specks : ++elsewhere;
        }
    }
    EXPECT_GT(specks, 50);
    EXPECT_EQ(elsewhere, 0);
}

// With the background off the plugin is shown the frame's gray, blurred: OpenCV's Gaussian of it.
TEST(Blur, IsOpenCVsGaussianOfWhatIsShown) {
    cv::Mat frame;
    walkers::render(33, frame);
    host::Preparation preparation(optionsOf({{"--blur", "1.5"}}));
    const cv::Mat& shown = preparation.prepare(frame, 0.0);
    cv::Mat gray, blurred, channels[3];
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(gray, blurred, cv::Size(), 1.5, 1.5, cv::BORDER_REPLICATE);
    cv::split(shown, channels);
    for (const cv::Mat& c : channels) EXPECT_EQ(cv::norm(c, blurred, cv::NORM_INF), 0.0);
}

// ---- High-pass and gain: faint touches on a glowing table ----

struct Table {
    cv::Mat picture;
    std::vector<cv::Point> touches;
};

// An infrared table: a glow from 60 at the edge to 190 in the middle and a brighter band, noise of
// up to 3 levels, and eight touches 14 levels brighter than the glow under them, 6 pixels across.
Table glowingTable() {
    Table t;
    cv::Mat gray(480, 640, CV_32F);
    for (int y = 0; y < gray.rows; ++y)
        for (int x = 0; x < gray.cols; ++x) {
            const double r2 = (x - 320.0) * (x - 320.0) + (y - 240.0) * (y - 240.0);
            gray.at<float>(y, x) =
                static_cast<float>(60.0 + 130.0 * std::exp(-r2 / (2.0 * 220.0 * 220.0)) + 25.0 * std::exp(-std::pow((y - 90.0) / 30.0, 2)));
        }
    t.touches = {{100, 100}, {320, 240}, {500, 90}, {560, 400}, {200, 380}, {420, 300}, {80, 250}, {330, 60}};
    for (const cv::Point& p : t.touches) {
        cv::Mat spot = cv::Mat::zeros(gray.size(), CV_32F);
        cv::circle(spot, p, 3, cv::Scalar(14.0), cv::FILLED, cv::LINE_AA);
        gray += spot;
    }
    cv::Mat noise(gray.size(), CV_32F);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::UNIFORM, -3.0, 3.0);
    gray += noise;
    cv::Mat eight;
    gray.convertTo(eight, CV_8U);
    cv::cvtColor(eight, t.picture, cv::COLOR_GRAY2BGR);
    return t;
}

// Blob centres of the thresholded picture, by OpenCV's moments.
std::vector<cv::Point2d> centres(const cv::Mat& binary) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    std::vector<cv::Point2d> found;
    for (const auto& c : contours) {
        const cv::Moments m = cv::moments(c);
        found.push_back(m.m00 > 0 ? cv::Point2d(m.m10 / m.m00, m.m01 / m.m00) : cv::Point2d(c.front()));
    }
    return found;
}

void expectTouches(const std::vector<cv::Point2d>& found, const std::vector<cv::Point>& touches, const std::string& what) {
    EXPECT_EQ(found.size(), touches.size()) << what;

    for (const cv::Point& t : touches) {
        const bool near =
            std::any_of(found.begin(), found.end(), [&](const cv::Point2d& f) { return cv::norm(f - cv::Point2d(t)) <= 1.5; });
        EXPECT_TRUE(near) << what << ": no blob at the touch at " << t.x << ", " << t.y;
    }
}

TEST(HighpassAndGain, FindFaintTouchesOnAGlowingTable) {
    const Table table = glowingTable();
    // The touches stand 14 levels above the glow: a blur of 1.5 leaves some 12 of them and under 1
    // of the noise, times 6 that is 72 and 6, cut at 0.2 (51 levels); a radius of 15 holds a
    // touch's surroundings.
    const std::vector<std::pair<std::string, std::string>> settings = {{"--blur", "1.5"}, {"--highpass", "15"}, {"--amplify", "6"}};
    host::Preparation table15(optionsOf(settings));
    expectTouches(centres(thresholded(table15.prepare(table.picture, 0.0), 0.2f)), table.touches, "highpass 15, amplify 6");

    // Without the high-pass no threshold tells the touches from the glow: cut above the glow's
    // middle, the bright middle is one blob.
    host::Preparation plain(optionsOf({{"--amplify", "1.5"}}));
    const auto found = centres(thresholded(plain.prepare(table.picture, 0.0), 0.7f));
    EXPECT_NE(found.size(), table.touches.size());

    // A mask that cuts the table's glow: its edge makes no blob, since the mean is taken over what
    // is looked at only.
    const TempFolder folder;
    cv::Mat mask = cv::Mat::zeros(480, 640, CV_8UC1);
    cv::circle(mask, {320, 240}, 300, cv::Scalar(255), cv::FILLED);
    cv::rectangle(mask, cv::Rect(0, 0, 640, 40), cv::Scalar(0), cv::FILLED);
    ASSERT_TRUE(cv::imwrite((folder / "table.png").string(), mask));
    auto withMask = settings;
    withMask.emplace_back("--mask", (folder / "table.png").string());
    host::Preparation masked(optionsOf(withMask));
    expectTouches(centres(thresholded(masked.prepare(table.picture, 0.0), 0.2f)), table.touches, "with a mask");
}

// ---- The adaptive model's rate ----

// MOG2 counts a mode as background once the modes weighed above it hold less than 90 % of the
// weight, so what stands still in front of an old model joins the background after
// ln(0.9) / ln(1 - rate) seconds (a little sooner: MOG2 also prunes weights by 5 % of the rate),
// at 10 frames a second as at 30.
TEST(AdaptiveModel, WhatStandsStillJoinsTheBackgroundAfterTheRatesTime) {
    for (double rate : {0.1, 0.2})
        for (double fps : {10.0, 30.0}) {
            host::AdaptiveModel model(rate, 1.0, 0.5);
            cv::Mat floor(60, 80, CV_8UC3), frame, foreground;
            cv::RNG rng(9);
            rng.fill(floor, cv::RNG::UNIFORM, 60, 120);
            model.reset(floor.size());
            // Old enough that its own start (1 / 2n) has fallen below the rate.
            long n = 0;
            const long old = static_cast<long>(std::ceil(0.5 / (1.0 - std::pow(1.0 - rate, 1.0 / fps)))) + 10;
            for (; n < old; ++n) model.apply(floor, n / fps, foreground);
            floor.copyTo(frame);
            frame(cv::Rect(30, 20, 20, 20)).setTo(cv::Scalar(250, 250, 250));
            const long placed = n;
            double joined = -1.0;
            for (; n < placed + static_cast<long>(10 * fps) && joined < 0; ++n) {
                model.apply(frame, n / fps, foreground);
                if (foreground.at<uint8_t>(30, 40) == 0) joined = (n - placed) / fps;
            }
            const double expected = std::log(0.9) / std::log(1.0 - rate);
            EXPECT_NEAR(joined, expected, 0.1 * expected + 1.0 / fps) << "rate " << rate << ", " << fps << " frames a second";
        }
}

// ---- Bad input ----

struct Refusal {
    const char* name;
    std::vector<std::pair<std::string, std::string>> options;  // {FOLDER} stands for the test's folder
    const char* expected;                                      // the one line, {FOLDER} likewise
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

std::string inFolder(std::string text, const std::string& folder) {
    for (size_t at; (at = text.find("{FOLDER}")) != std::string::npos;) text.replace(at, 8, folder);
    return text;
}

const Refusal kRefusals[] = {
    {"missing_mask", {{"--mask", "{FOLDER}/none.png"}}, "--mask {FOLDER}/none.png: no such file"},
    {"mask_folder", {{"--mask", "{FOLDER}"}}, "--mask {FOLDER}: is a folder, not a picture"},
    {"mask_not_a_picture", {{"--mask", "{FOLDER}/text.png"}}, "--mask {FOLDER}/text.png: cannot be read as a picture"},
    {"black_mask", {{"--mask", "{FOLDER}/black.png"}}, "--mask {FOLDER}/black.png: is black everywhere, so nothing would be looked at"},
    {"missing_background", {{"--background-image", "{FOLDER}/none.png"}}, "--background-image {FOLDER}/none.png: no such file"},
    {"background_not_a_picture",
     {{"--background", "adaptive"}, {"--background-image", "{FOLDER}/text.png"}},
     "--background-image {FOLDER}/text.png: cannot be read as a picture"},
    {"image_without_background",
     {{"--background", "none"}, {"--background-image", "{FOLDER}/small.png"}},
     "--background-image needs --background learn (a fixed background) or adaptive (the model's start), not none"},
    {"rate_without_adaptive", {{"--background", "learn"}, {"--learn-rate", "0.1"}}, "--learn-rate needs --background adaptive"},
    {"scale_without_adaptive", {{"--model-scale", "0.5"}}, "--model-scale needs --background adaptive"},
    {"learn_without_background", {{"--learn", "3"}, {"--blur", "1"}}, "--learn needs --background learn or adaptive"},
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, OneLineAndExitStatus2) {
    const TempFolder folder;
    std::ofstream(folder / "text.png") << "not a picture\n";
    ASSERT_TRUE(cv::imwrite((folder / "black.png").string(), cv::Mat::zeros(48, 64, CV_8UC1)));
    ASSERT_TRUE(cv::imwrite((folder / "small.png").string(), cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(90))));
    auto args = GetParam().options;
    for (auto& [name, value] : args) value = inFolder(value, folder.path().string());
    try {
        host::Preparation preparation(optionsOf(args));
        FAIL() << "accepted";
    } catch (const host::HostError& error) {
        EXPECT_EQ(error.what(), inFolder(GetParam().expected, folder.path().string()));
        EXPECT_EQ(error.status(), host::kExitUsage);
    }
}

INSTANTIATE_TEST_SUITE_P(Stage, Refusals, ::testing::ValuesIn(kRefusals), [](const auto& info) { return std::string(info.param.name); });

// Pictures of another size than the frames are refused by the check the host makes at start, and
// by the first frame when it was not made (a camera or a stream).
TEST(SizeRefusals, PicturesOfAnotherSizeThanTheFrames) {
    const TempFolder folder;
    const std::string mask = (folder / "mask.png").string(), empty = (folder / "empty.png").string();
    ASSERT_TRUE(cv::imwrite(mask, cv::Mat(240, 320, CV_8UC1, cv::Scalar(255))));
    ASSERT_TRUE(cv::imwrite(empty, cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(90))));
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(90));
    const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
        {{{"--mask", mask}}, "--mask " + mask + ": is 320x240, the frames are 640x480"},
        {{{"--background-image", empty}}, "--background-image " + empty + ": is 320x240, the frames are 640x480"},
    };
    for (const auto& [args, expected] : cases) {
        host::Preparation checked(optionsOf(args)), unchecked(optionsOf(args));
        for (int way = 0; way < 2; ++way) {
            try {
                if (way == 0) checked.checkSize(frame.size());
                else unchecked.prepare(frame, 0.0);
                ADD_FAILURE() << expected << ": accepted";
            } catch (const host::HostError& error) {
                EXPECT_EQ(error.what(), expected);
                EXPECT_EQ(error.status(), host::kExitUsage);
            }
        }
        EXPECT_NO_THROW(checked.checkSize({320, 240}));
    }
}

// A stream that changes size: the background is dropped and learnt again at the new size, with one
// warning; the mask follows, scaled.
TEST(SizeChange, DropsTheBackgroundAndLearnsAgainWithAWarning) {
    const TempFolder folder;
    cv::Mat mask(walkers::kHeight, walkers::kWidth, CV_8UC1, cv::Scalar(255));
    mask(cv::Rect(0, 0, 320, walkers::kHeight)).setTo(0);
    const std::string file = (folder / "mask.png").string();
    ASSERT_TRUE(cv::imwrite(file, mask));
    host::Preparation preparation(optionsOf({{"--background", "learn"}, {"--learn", "1"}, {"--mask", file}}));
    cv::Mat frame, small;
    long n = 0;
    for (; n < 40; ++n) {
        walkers::render(n, frame);
        preparation.prepare(frame, secondsOf(n));
    }
    ASSERT_EQ(preparation.state(), host::PrepareState::kReady);
    EXPECT_TRUE(preparation.takeWarnings().empty());
    for (; n < 80; ++n) {
        walkers::render(n, frame);
        cv::resize(frame, small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
        const cv::Mat& shown = preparation.prepare(small, secondsOf(n));
        EXPECT_EQ(shown.size(), cv::Size(320, 240));
        if (n == 40) {
            EXPECT_EQ(preparation.state(), host::PrepareState::kLearning);
            const auto warnings = preparation.takeWarnings();
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings.front(),
                      "frame 40 is 320x240 after 640x480 before it: the background is dropped and learnt again, "
                      "the mask scaled to the new size");
        }
        EXPECT_EQ(cv::countNonZero(thresholded(shown, 0.0f)(cv::Rect(0, 0, 160, 240))), 0) << "the scaled mask, frame " << n;
    }
    EXPECT_EQ(preparation.state(), host::PrepareState::kReady);
    EXPECT_EQ(preparation.statistics().sizeChanges, 1);
    EXPECT_TRUE(preparation.takeWarnings().empty());
}

TEST(Stage, OffWithoutOptionsAndThenTheFrameItself) {
    host::Preparation preparation(host::PrepareOptions{});
    cv::Mat frame;
    walkers::render(5, frame);
    const cv::Mat& shown = preparation.prepare(frame, 0.0);
    EXPECT_EQ(shown.data, frame.data);
    EXPECT_EQ(preparation.state(), host::PrepareState::kOff);
    EXPECT_THROW(preparation.prepare(cv::Mat(4, 4, CV_8UC1), 0.0), host::HostError);
}

}  // namespace
