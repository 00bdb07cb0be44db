// The whole frame through the loaded plugin against the OpenCV chain it replaced (reference_chain.h):
// random frames with random parameter changes from frame to frame, 24 and 32 bits, sizes from 0 x 0
// up. Every returned picture and every spread must be the same, bit for bit.
#include "blob_host.h"
#include "reference_chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using namespace velsark;  // hostkit::

namespace {

using blobtest::kOutputNames;

// A top-down colour picture of one of several kinds, so that the gray conversion, the threshold and
// the contours all see variety: blurred noise (blobs with holes and necks), drawn shapes (rings,
// touching boxes, lines one pixel wide), and salt.
cv::Mat randomPicture(int width, int height, std::mt19937& rng) {
    cv::Mat picture(height, width, CV_8UC3);
    if (width == 0 || height == 0) return picture;
    const int kind = int(rng() % 3);
    if (kind == 0) {
        cv::Mat noise(height, width, CV_8UC3), blurred;
        cv::randu(noise, 0, 256);
        cv::GaussianBlur(noise, blurred, cv::Size(0, 0), 1.0 + rng() % 3);
        cv::normalize(blurred, picture, 0, 255, cv::NORM_MINMAX);
    } else if (kind == 1) {
        picture.setTo(cv::Scalar(rng() % 120, rng() % 120, rng() % 120));
        for (int k = int(rng() % 12); k >= 0; --k) {
            const cv::Point centre(int(rng() % uint32_t(width)), int(rng() % uint32_t(height)));
            const cv::Scalar colour(rng() % 256, rng() % 256, rng() % 256);
            const int size = 1 + int(rng() % uint32_t(std::max(2, std::min(width, height) / 3)));
            switch (rng() % 4) {
                case 0: cv::ellipse(picture, centre, cv::Size(size, 1 + size / 2), double(rng() % 180), 0, 360, colour, cv::FILLED); break;
                case 1: cv::circle(picture, centre, size, colour, 1 + int(rng() % 3)); break;
                case 2: cv::rectangle(picture, cv::Rect(centre, cv::Size(size, size)), colour, cv::FILLED); break;
                default: cv::line(picture, centre, cv::Point(int(rng() % uint32_t(width)), int(rng() % uint32_t(height))), colour, 1); break;
            }
        }
    } else {
        const int density = int(rng() % 100);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                picture.at<cv::Vec3b>(y, x) = int(rng() % 100) < density
                                                  ? cv::Vec3b(uint8_t(rng()), uint8_t(rng()), uint8_t(rng()))
                                                  : cv::Vec3b(20, 20, 20);
    }
    return picture;
}

// Each parameter's usual values, and the odd ones that a quarter of the changes pick.
struct Parameter {
    const char* name;
    std::vector<float> usual, odd;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::vector<Parameter> kParameters = {
    {"Threshold", {0.5f, 0.25f, 0.4f, 0.6f, 0.75f, 0.3333f}, {0.0f, 1.0f, -0.2f, 1.5f, kNaN}},
    {"Invert", {0.0f, 1.0f}, {0.5f, -1.0f}},
    {"Cleanse", {0.0f, 1.0f}, {}},
    {"Show Contours", {0.0f, 1.0f}, {}},
    {"Thickness", {0.01f, 0.0f, 0.004f, 0.02f}, {0.003f, 0.05f, -1.0f}},
    {"Scaled Values", {1.0f, 0.0f}, {-2.0f}},
    {"Unique ID", {0.0f, 1.0f}, {0.5f}},
    {"Max Countours", {10.0f, 40.0f, 1000.0f, 3.0f}, {0.0f, 1.0f, -5.0f, 0.5f, kNaN}},
};

float pick(const Parameter& p, std::mt19937& rng) {
    if (!p.odd.empty() && rng() % 4 == 0) return p.odd[rng() % p.odd.size()];
    return p.usual[rng() % p.usual.size()];
}

// Bit for bit, NaN included.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// What the comparison went through.
struct Coverage {
    int frames = 0, framesWithBlobs = 0, framesDrawn = 0, framesCleansed = 0;
    size_t blobs = 0;
};

// One run: an instance of the plugin and the reference side by side over the same frames, each frame
// changing some parameters of both.
void compareRun(int width, int height, hostkit::BitDepth depth, int frames, std::mt19937& rng, Coverage& coverage) {
    const int channels = depth == FF_DEPTH_32 ? 4 : 3;
    hostkit::Instance plugin(blobtest::plugin(), uint32_t(width), uint32_t(height), depth);
    reference::Chain chain(width, height, channels);
    velsark::PluginInstance record;  // the parameters as the reference reads them
    for (size_t k = 0; k < kParameters.size(); ++k) record.params[k].value = kParameters[k].usual[0];
    for (int f = 0; f < frames; ++f) {
        for (size_t k = 0; k < kParameters.size(); ++k) {
            if (f > 0 && rng() % 3 != 0) continue;
            const float value = f == 0 && rng() % 2 ? kParameters[k].usual[0] : pick(kParameters[k], rng);
            plugin.setParameter(kParameters[k].name, value);
            record.params[k].value = value;
        }
        cv::Mat picture = randomPicture(width, height, rng);
        if (channels == 4 && width > 0) cv::cvtColor(picture, picture, cv::COLOR_BGR2BGRA);
        std::vector<uint8_t> mine = width > 0 && height > 0 ? hostkit::toHostFrame(picture)
                                                            : std::vector<uint8_t>(4, 0);
        std::vector<uint8_t> theirs = mine;
        const std::string which = std::to_string(width) + " x " + std::to_string(height) + ", " +
                                  std::to_string(channels) + " channels, frame " + std::to_string(f);
        EXPECT_EQ(testsupport::processAnswer(plugin, mine.data()), 0u) << which;
        const velsark::FrameSettings settings = velsark::readSettings(record);
        chain.process(theirs.data(), settings);
        const size_t blobs = chain.spreads[velsark::kCentreX].size();
        coverage.frames += 1;
        coverage.blobs += blobs;
        coverage.framesWithBlobs += blobs > 0;
        coverage.framesDrawn += blobs > 0 && settings.showContours;
        coverage.framesCleansed += width > 0 && height > 0 && settings.cleanse;
        EXPECT_EQ(mine, theirs) << which << ": the returned picture";
        for (size_t k = 0; k < chain.spreads.size(); ++k) {
            const std::vector<float> got = plugin.spread(kOutputNames[k]);
            EXPECT_TRUE(sameBits(got, chain.spreads[k])) << which << ": \"" << kOutputNames[k] << "\", " << got.size() << " values against "
                              << chain.spreads[k].size();
        }
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(OpenCVChain, RandomFramesWithRandomParameterChangesGiveTheSamePicturesAndSpreads) {
    std::mt19937 rng(20);
    struct Size {
        int w, h;
    };
    // The largest frames are cut into stripes for OpenCV's threads, cleaning included.
    const Size sizes[] = {{0, 0},   {1, 1},   {2, 2},   {3, 3},     {1, 9},     {9, 1},     {5, 4},     {7, 7},
                          {17, 9},  {33, 20}, {64, 48}, {97, 61},   {160, 120}, {321, 239}, {640, 480}, {1280, 720},
                          {1921, 1081}};
    Coverage coverage;
    for (const Size& s : sizes)
        for (hostkit::BitDepth depth : {FF_DEPTH_24, FF_DEPTH_32}) {
            const int runs = s.w * s.h > 100000 ? 1 : s.w * s.h > 100 ? 5 : 2;
            for (int run = 0; run < runs; ++run) {
                compareRun(s.w, s.h, depth, s.w * s.h > 100000 ? 5 : 10, rng, coverage);
                if (HasFailure()) return;
            }
        }
    RecordProperty("frames", coverage.frames);
    RecordProperty("blobs", int(coverage.blobs));
    EXPECT_GT(coverage.frames, 800);
    EXPECT_GT(coverage.framesWithBlobs, 300);
    EXPECT_GT(coverage.framesDrawn, 100);
    EXPECT_GT(coverage.framesCleansed, 200);
    EXPECT_GT(coverage.blobs, size_t{4000});
    std::printf("compared %d frames (%d with blobs, %d drawn, %d cleansed), %zu blobs\n", coverage.frames,
                coverage.framesWithBlobs, coverage.framesDrawn, coverage.framesCleansed, coverage.blobs);
}

// Frames large enough to be cut into stripes for OpenCV's threads (the test asks for 4 of them, as a
// host may), cleaned or not, inverted or not, with contours drawn: the stripes meet without a seam.
TEST(OpenCVChain, FramesCutIntoStripesAreTheWholeFrames) {
    const int threads = cv::getNumThreads();
    cv::setNumThreads(4);
    std::mt19937 rng(21);
    for (hostkit::BitDepth depth : {FF_DEPTH_24, FF_DEPTH_32}) {
        const int channels = depth == FF_DEPTH_32 ? 4 : 3;
        for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1023, 1031)}) {
            hostkit::Instance plugin(blobtest::plugin(), uint32_t(size.width), uint32_t(size.height), depth);
            reference::Chain chain(size.width, size.height, channels);
            velsark::PluginInstance record;
            for (size_t k = 0; k < kParameters.size(); ++k) record.params[k].value = kParameters[k].usual[0];
            const float cases[][3] = {{1, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 0}};  // Cleanse, Invert, Show Contours
            for (const auto& c : cases) {
                const char* names[] = {"Cleanse", "Invert", "Show Contours"};
                const size_t indices[] = {velsark::kCleanse, velsark::kInvert, velsark::kShowContours};
                for (int k = 0; k < 3; ++k) {
                    plugin.setParameter(names[k], c[k]);
                    record.params[indices[k]].value = c[k];
                }
                cv::Mat picture = randomPicture(size.width, size.height, rng);
                if (channels == 4) cv::cvtColor(picture, picture, cv::COLOR_BGR2BGRA);
                std::vector<uint8_t> mine = hostkit::toHostFrame(picture), theirs = mine;
                ASSERT_EQ(testsupport::processAnswer(plugin, mine.data()), 0u);
                chain.process(theirs.data(), velsark::readSettings(record));
                EXPECT_EQ(mine, theirs) << size << ", " << channels << " channels, cleanse " << c[0];
                for (size_t k = 0; k < chain.spreads.size(); ++k)
                    EXPECT_TRUE(sameBits(plugin.spread(kOutputNames[k]), chain.spreads[k])) << kOutputNames[k];
            }
        }
    }
    cv::setNumThreads(threads);
}

}  // namespace
