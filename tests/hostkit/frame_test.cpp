// The host's frame layout as the kit builds it: rows bottom first, each padded to a multiple of
// 4 bytes, at odd widths and at every depth; checked against the picture flipped by OpenCV.
#include "hostkit.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

using namespace velsark;  // hostkit::

namespace {

TEST(FrameLayout, RowsArePaddedToAMultipleOfFourBytes) {
    // Bytes per row: 3 per pixel at 24 bits, 4 at 32, 2 at 16, rounded up to a multiple of 4.
    const struct {
        uint32_t width;
        hostkit::BitDepth depth;
        size_t stride;
    } rows[] = {{1, FF_DEPTH_24, 4},  {2, FF_DEPTH_24, 8},  {3, FF_DEPTH_24, 12},   {4, FF_DEPTH_24, 12},
                {5, FF_DEPTH_24, 16}, {7, FF_DEPTH_24, 24}, {641, FF_DEPTH_24, 1924}, {1, FF_DEPTH_32, 4},
                {7, FF_DEPTH_32, 28}, {1, FF_DEPTH_16, 4},  {3, FF_DEPTH_16, 8},    {5, FF_DEPTH_16, 12},
                {0, FF_DEPTH_24, 0}};
    for (const auto& row : rows) {
        // At width 641 and 24 bits a row holds 1923 bytes and needs one more to reach 1924; width
        // 0 stays at 0 instead of being rounded up to 4.
        EXPECT_EQ(hostkit::rowStride(row.width, row.depth), row.stride) << row.width << " at code " << row.depth;
        EXPECT_EQ(hostkit::frameBytes(row.width, 3, row.depth), 3 * row.stride) << row.width << " at code " << row.depth;
    }
}

TEST(FrameLayout, PicturesGoInBottomRowFirstAndComeBackUnchanged) {
    // The fixed seed gives the same pictures on each run, so a failure can be repeated.
    cv::RNG random(7);
    for (int channels : {2, 3, 4}) {
        for (int width : {1, 2, 3, 5, 7, 33}) {
            for (int height : {1, 2, 5}) {
                cv::Mat picture(height, width, CV_8UC(channels));
                random.fill(picture, cv::RNG::UNIFORM, 0, 256);
                const std::vector<uint8_t> frame = hostkit::toHostFrame(picture);
                const size_t rowBytes = size_t(width) * channels;
                // Worked out here independently of rowStride: 5 pixels of 3 channels are 15 bytes,
                // and (15 + 3) / 4 * 4 gives 16.
                const size_t stride = (rowBytes + 3) / 4 * 4;
                // This must stop the test on a mismatch, because the loops below index the frame
                // by this stride.
                ASSERT_EQ(frame.size(), stride * height) << channels << " " << width << "x" << height;
                cv::Mat flipped;
                // Flip code 0 reverses the order of the rows and leaves each row's pixels in
                // place, so row y of the flipped picture is what stored row y must hold.
                cv::flip(picture, flipped, 0);
                for (int y = 0; y < height; ++y) {
                    const uint8_t* stored = &frame[stride * y];
                    EXPECT_EQ(std::vector<uint8_t>(stored, stored + rowBytes),
                              std::vector<uint8_t>(flipped.ptr(y), flipped.ptr(y) + rowBytes))
                        << "row " << y << " of " << channels << " " << width << "x" << height;
                    // The padding has to be zero, not leftover memory, which keeps equal pictures
                    // byte for byte equal as frames.
                    for (size_t pad = rowBytes; pad < stride; ++pad) EXPECT_EQ(stored[pad], 0) << "padding of row " << y;
                }
                // Channel counts 2, 3 and 4 become depth codes 0, 1 and 2, for 16, 24 and 32 bits;
                // this cast relies on the codes being consecutive.
                const auto depth = static_cast<hostkit::BitDepth>(channels - 2);
                const cv::Mat back = hostkit::fromHostFrame(frame.data(), uint32_t(width), uint32_t(height), depth);
                // cv::norm throws on matrices of different types, so the type is settled first.
                ASSERT_EQ(back.type(), picture.type());
                EXPECT_EQ(cv::norm(back, picture, cv::NORM_INF), 0.0) << channels << " " << width << "x" << height;
            }
        }
    }
}

TEST(FrameLayout, HostFramesTakeColourPicturesAtBothDepths) {
    cv::Mat picture(5, 7, CV_8UC3);
    cv::RNG(3).fill(picture, cv::RNG::UNIFORM, 0, 256);
    hostkit::HostFrame frame24(7, 5), frame32(7, 5, FF_DEPTH_32);
    frame24.load(picture);
    frame32.load(picture);
    // 7 pixels take 21 bytes at 24 bits, padded to 24; at 32 bits they take 28 and need no
    // padding.
    EXPECT_EQ(frame24.stride(), 24u);
    EXPECT_EQ(frame32.stride(), 28u);
    EXPECT_EQ(cv::norm(frame24.picture(), picture, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(frame32.picture(), picture, cv::NORM_INF), 0.0);
    cv::Mat withAlpha;
    cv::cvtColor(picture, withAlpha, cv::COLOR_BGR2BGRA);  // alpha 255
    // Reading the raw pixels keeps the fourth channel, which shows that load filled alpha with
    // 255.
    const cv::Mat stored32 = hostkit::fromHostFrame(frame32.pixels(), 7, 5, FF_DEPTH_32);
    EXPECT_EQ(cv::norm(stored32, withAlpha, cv::NORM_INF), 0.0);
}

TEST(FrameLayout, HostFramesRefusePicturesThatDoNotFit) {
    hostkit::HostFrame frame24(7, 5), frame32(7, 5, FF_DEPTH_32);
    // cv::Mat takes rows before columns, HostFrame width before height. Each misfit breaks one
    // thing: width, height, channel count, sample type, an alpha channel at 24 bits, or being
    // empty.
    const cv::Mat misfits[] = {cv::Mat(5, 6, CV_8UC3), cv::Mat(4, 7, CV_8UC3), cv::Mat(5, 7, CV_8UC1),
                               cv::Mat(5, 7, CV_16UC3), cv::Mat(5, 7, CV_8UC4), cv::Mat()};
    for (const cv::Mat& misfit : misfits) EXPECT_THROW(frame24.load(misfit), hostkit::Error) << misfit.size << " " << misfit.type();
    // Four channels are accepted at 32 bits, so the next refusal comes from the width of 8 alone.
    EXPECT_NO_THROW(frame32.load(cv::Mat(5, 7, CV_8UC4, cv::Scalar::all(9))));
    EXPECT_THROW(frame32.load(cv::Mat(5, 8, CV_8UC4)), hostkit::Error);
    EXPECT_THROW(hostkit::toHostFrame(cv::Mat(5, 7, CV_16UC3)), hostkit::Error);
    EXPECT_THROW(hostkit::toHostFrame(cv::Mat(5, 7, CV_8UC1)), hostkit::Error);
}

}  // namespace
