// processFrameRows, the entry for hosts whose frames are stored top row first or at their own stride:
// a top-first frame through negative strides, in place or into a separate buffer, gives exactly the
// picture and the spreads of the same frame stored bottom first through processFrame24/32, frame
// after frame, with and without contours drawn and cleaning.
#include "velsark_analysis.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using velsark::PluginInstance;

void configure(PluginInstance& instance, int width, int height, uint32_t depth, bool contours, bool cleanse) {
    instance.frameWidth = uint32_t(width);
    instance.frameHeight = uint32_t(height);
    instance.bitDepth = depth;
    const float values[velsark::kParameterCount] = {0.5f, 0.0f, cleanse ? 1.0f : 0.0f, contours ? 1.0f : 0.0f,
                                                    0.01f, 1.0f, 0.0f, 40.0f};
    for (uint32_t i = 0; i < velsark::kParameterCount; ++i) instance.params[i].value = values[i];
}

using Spreads = std::array<std::vector<float>, velsark::kOutputCount>;
Spreads spreadsOf(const PluginInstance& instance) {
    Spreads s;
    for (size_t k = 0; k < s.size(); ++k) {
        const auto& out = instance.outputs[k];
        s[k].assign(out.values.begin(), out.values.begin() + out.count);
    }
    return s;
}

// A top-first picture of blobs that move from frame to frame, with a few bright pixels of noise.
cv::Mat picture(int width, int height, int channels, int frame, std::mt19937& rng) {
    cv::Mat p(height, width, CV_8UC3, cv::Scalar(40, 60, 80));
    for (int b = 0; b < 6; ++b) {
        const cv::Point centre(width * (b + 1) / 7 + frame, height / 2 + (b % 3 - 1) * height / 4 - frame);
        cv::ellipse(p, centre, cv::Size(width / 12 + b, height / 10 + 1), 20.0 * b + 5 * frame, 0, 360,
                    cv::Scalar(210, 200, 190), cv::FILLED);
        cv::circle(p, centre, std::max(1, width / 40), cv::Scalar(10, 10, 10), cv::FILLED);
    }
    for (int k = 0; k < 20; ++k) p.at<cv::Vec3b>(int(rng() % uint32_t(height)), int(rng() % uint32_t(width))) = cv::Vec3b(250, 250, 250);
    if (channels == 4) cv::cvtColor(p, p, cv::COLOR_BGR2BGRA);
    return p;
}

// The picture in a buffer of the given stride, top row first.
std::vector<uint8_t> topFirst(const cv::Mat& p, size_t stride) {
    std::vector<uint8_t> buffer(stride * size_t(p.rows), 0x33);
    for (int y = 0; y < p.rows; ++y) std::memcpy(&buffer[stride * size_t(y)], p.ptr(y), size_t(p.cols) * p.elemSize());
    return buffer;
}

// The FreeFrame layout: bottom row first, rows padded to a multiple of 4 bytes.
std::vector<uint8_t> bottomFirst(const cv::Mat& p, size_t stride) {
    std::vector<uint8_t> buffer(stride * size_t(p.rows), 0);
    for (int y = 0; y < p.rows; ++y)
        std::memcpy(&buffer[stride * size_t(p.rows - 1 - y)], p.ptr(y), size_t(p.cols) * p.elemSize());
    return buffer;
}

TEST(ProcessFrameRows, TopFirstFramesThroughNegativeStridesGiveTheBottomFirstResult) {
    std::mt19937 rng(3);
    struct Case {
        int width, height;
        uint32_t depth;
        bool contours, cleanse;
    };
    const Case cases[] = {{97, 61, FF_DEPTH_24, false, false}, {97, 61, FF_DEPTH_24, true, false},
                          {97, 61, FF_DEPTH_24, true, true},   {64, 48, FF_DEPTH_32, false, true},
                          {64, 48, FF_DEPTH_32, true, false},  {5, 3, FF_DEPTH_24, true, true},
                          {1, 1, FF_DEPTH_32, true, false},    {0, 0, FF_DEPTH_24, true, true},
                          {321, 200, FF_DEPTH_24, true, true}};
    for (const Case& c : cases) {
        const int channels = c.depth == FF_DEPTH_32 ? 4 : 3;
        const size_t rowBytes = size_t(c.width) * size_t(channels);
        const size_t hostStride = (rowBytes + 3) & ~size_t{3};
        PluginInstance bottom, inPlace, separate;
        for (PluginInstance* instance : {&bottom, &inPlace, &separate})
            configure(*instance, c.width, c.height, c.depth, c.contours, c.cleanse);
        for (int frame = 0; frame < 4; ++frame) {
            SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + std::to_string(channels) +
                         " channels, contours " + std::to_string(c.contours) + ", cleanse " + std::to_string(c.cleanse) +
                         ", frame " + std::to_string(frame));
            const cv::Mat p = c.width > 0 ? picture(c.width, c.height, channels, frame, rng) : cv::Mat(0, 0, CV_8UC(channels));
            std::vector<uint8_t> host = bottomFirst(p, hostStride);
            auto* hostFrame = host.empty() ? nullptr : host.data();
            ASSERT_EQ(c.depth == FF_DEPTH_32 ? velsark::processFrame32(bottom, hostFrame) : velsark::processFrame24(bottom, hostFrame), 0u);

            // In place, top first, rows packed tightly (the row before the first row is the picture's last).
            const size_t tight = rowBytes;
            std::vector<uint8_t> shared = topFirst(p, tight);
            uint8_t* last = shared.empty() ? nullptr : shared.data() + tight * size_t(c.height - 1);
            ASSERT_EQ(velsark::processFrameRows(inPlace, last, -ptrdiff_t(tight), last, -ptrdiff_t(tight)), 0u);

            // Into a separate top-first buffer of another stride.
            const size_t sourceStride = rowBytes + 13, targetStride = rowBytes + 7;
            const std::vector<uint8_t> source = topFirst(p, sourceStride);
            std::vector<uint8_t> target(targetStride * size_t(c.height), 0x77);
            const uint8_t* sourceLast = source.empty() ? nullptr : source.data() + sourceStride * size_t(c.height - 1);
            uint8_t* targetLast = target.empty() ? nullptr : target.data() + targetStride * size_t(c.height - 1);
            ASSERT_EQ(velsark::processFrameRows(separate, sourceLast, -ptrdiff_t(sourceStride), targetLast,
                                                -ptrdiff_t(targetStride)),
                      0u);

            for (int y = 0; y < c.height; ++y) {
                const uint8_t* want = &host[hostStride * size_t(c.height - 1 - y)];
                ASSERT_EQ(std::memcmp(&shared[tight * size_t(y)], want, rowBytes), 0) << "in place, row " << y;
                ASSERT_EQ(std::memcmp(&target[targetStride * size_t(y)], want, rowBytes), 0) << "separate, row " << y;
                // The padding between the rows is not the frame's: it stays as it was.
                for (size_t b = rowBytes; b < targetStride; ++b) ASSERT_EQ(target[targetStride * size_t(y) + b], 0x77);
            }
            EXPECT_EQ(source, topFirst(p, sourceStride)) << "the source is only read";
            const Spreads want = spreadsOf(bottom);
            if (c.width > 32) {
                EXPECT_GE(want[velsark::kCentreX].size(), 3u) << "the blobs are there";
            }
            EXPECT_EQ(spreadsOf(inPlace), want);
            EXPECT_EQ(spreadsOf(separate), want);
        }
    }
}

// processFrame24 is the in-place, positive-stride case of processFrameRows.
TEST(ProcessFrameRows, BottomFirstRowsAreProcessFrame24) {
    std::mt19937 rng(4);
    PluginInstance a, b;
    configure(a, 90, 40, FF_DEPTH_24, true, false);
    configure(b, 90, 40, FF_DEPTH_24, true, false);
    const size_t stride = 272;  // 90 x 3 rounded up to a multiple of 4
    for (int frame = 0; frame < 3; ++frame) {
        std::vector<uint8_t> first = bottomFirst(picture(90, 40, 3, frame, rng), stride), second = first;
        velsark::processFrame24(a, first.data());
        velsark::processFrameRows(b, second.data(), ptrdiff_t(stride), second.data(), ptrdiff_t(stride));
        EXPECT_EQ(first, second);
        EXPECT_EQ(spreadsOf(a), spreadsOf(b));
    }
}

}  // namespace
