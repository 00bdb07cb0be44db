// The foreground brought to the frame's size block by block against its twin, OpenCV's resize
// (INTER_LINEAR), masked and turned into three channels by OpenCV: within one level everywhere, frame
// after frame while the foreground moves (so that stale blocks must be cleared), sparse or not.
#include "prepare/prepare.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

using namespace velsark;  // host::

namespace {

cv::Mat twin(const cv::Mat& foreground, cv::Size frame, const cv::Mat& mask) {
    cv::Mat up, out;
    cv::resize(foreground, up, frame, 0, 0, cv::INTER_LINEAR);
    if (!mask.empty()) cv::bitwise_and(up, mask, up);
    cv::cvtColor(up, out, cv::COLOR_GRAY2BGR);
    return out;
}

struct Sizes {
    cv::Size model, frame;
};

void PrintTo(const Sizes& s, std::ostream* os) {
    *os << s.model.width << "x" << s.model.height << " to " << s.frame.width << "x" << s.frame.height;
}

class Upsampler : public ::testing::TestWithParam<Sizes> {};

// Foregrounds of a few moving blobs (blurred, so values between 0 and 255 come too), then one busy
// all over (more than a third of the blocks: the dense way), then sparse again.
TEST_P(Upsampler, EqualsOpenCVsBilinearWithinOneLevelFrameAfterFrame) {
    const Sizes s = GetParam();
    for (bool masked : {false, true}) {
        cv::Mat mask;
        if (masked) {
            mask = cv::Mat(s.frame, CV_8UC1, cv::Scalar(255));
            cv::circle(mask, {s.frame.width / 3, s.frame.height / 2}, s.frame.height / 3, cv::Scalar(0), cv::FILLED);
        }
        host::ForegroundUpsampler upsampler;
        upsampler.reset(s.model, s.frame, mask);
        cv::Mat out;
        cv::RNG rng(4);
        for (int n = 0; n < 24; ++n) {
            cv::Mat fg = cv::Mat::zeros(s.model, CV_8UC1);
            if (n == 12) {
                rng.fill(fg, cv::RNG::UNIFORM, 0, 2);
                fg *= 255;
            } else {
                for (int b = 0; b < 3; ++b) {
                    const cv::Point at((n * 3 + b * 17) % s.model.width, (n * 2 + b * 11) % s.model.height);
                    cv::rectangle(fg, cv::Rect(at, cv::Size(1 + b, 2)), cv::Scalar(255), cv::FILLED);
                }
                if (n % 2) cv::GaussianBlur(fg, fg, cv::Size(3, 3), 0.8);
            }
            upsampler.apply(fg, out);
            ASSERT_EQ(out.size(), s.frame);
            EXPECT_LE(cv::norm(out, twin(fg, s.frame, mask), cv::NORM_INF), 1.0) << "frame " << n << (masked ? ", masked" : "");
            if (n == 12) {
                EXPECT_EQ(upsampler.blocksWritten(), upsampler.blocks()) << "dense";
            }
            if (n == 5 && s.model.area() >= 1000) {
                EXPECT_LT(upsampler.blocksWritten(), upsampler.blocks() / 10) << "sparse";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, Upsampler,
                         ::testing::Values(Sizes{{96, 72}, {768, 576}}, Sizes{{154, 115}, {768, 576}}, Sizes{{80, 60}, {640, 480}},
                                           Sizes{{7, 5}, {30, 22}}, Sizes{{40, 30}, {40, 30}}));

// After the owner blanks the picture (a relearn), nothing stale comes back.
TEST(UpsamplerForget, AfterTheOwnerBlanksThePictureOnlyTheNewForegroundIsWritten) {
    host::ForegroundUpsampler upsampler;
    upsampler.reset({20, 15}, {160, 120}, cv::Mat());
    cv::Mat fg = cv::Mat::zeros(15, 20, CV_8UC1), out;
    fg(cv::Rect(3, 3, 2, 2)).setTo(255);
    upsampler.apply(fg, out);
    out.setTo(cv::Scalar::all(0));
    upsampler.forget();
    fg.setTo(0);
    fg(cv::Rect(12, 8, 2, 2)).setTo(255);
    upsampler.apply(fg, out);
    EXPECT_LE(cv::norm(out, twin(fg, {160, 120}, cv::Mat()), cv::NORM_INF), 1.0);
}

}  // namespace
