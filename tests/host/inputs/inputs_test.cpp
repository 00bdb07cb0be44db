// Every kind of input goes through the plugin exactly as a host hands frames over: the returned
// frames and the published spreads equal those of the plugin driven directly on the same pictures.
#include "built_plugin.h"
#include "host_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>

using namespace velsark;  // hostkit::

namespace {

using namespace hosttest;

// 30 pixels make a 90-byte row, which the host pads to 92; the picture differs between top and
// bottom and between left and right, so a row order or padding slip shows.
constexpr int kWidth = 30, kHeight = 22;

cv::Mat picture(int n) {
    cv::Mat p(kHeight, kWidth, CV_8UC3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) p.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(4 * x), static_cast<uint8_t>(5 * y), 60);
    cv::rectangle(p, cv::Rect(2 + 3 * n, 3, 7, 5), cv::Scalar(255, 255, 255), cv::FILLED);
    cv::rectangle(p, cv::Rect(20, 12 + n, 6, 4), cv::Scalar(40, 220, 250), cv::FILLED);
    return p;
}

std::string numbered(const fs::path& folder, const char* pattern, int n) {
    char name[64];
    std::snprintf(name, sizeof name, pattern, n);
    return (folder / name).string();
}

// The frames as the tool will decode them: for a video that is the decoder's output, not the
// pictures that went into the encoder.
struct Input {
    std::string argument;
    std::vector<cv::Mat> frames;
};

Input writeVideo(const fs::path& folder) {
    const std::string path = (folder / "tiny.avi").string();
    {
        cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(kWidth, kHeight));
        if (!writer.isOpened()) throw std::runtime_error("no MJPG writer");
        for (int n = 0; n < 6; ++n) writer.write(picture(n));
    }
    Input input{path, {}};
    cv::VideoCapture capture(path);
    for (cv::Mat f; capture.read(f);) input.frames.push_back(f.clone());
    return input;
}

Input writeImages(const fs::path& folder, int count) {
    fs::create_directories(folder);
    Input input{folder.string(), {}};
    // Written out of order, so that only sorting by name gives the frame order.
    for (int n = count - 1; n >= 0; --n) cv::imwrite(numbered(folder, "shot_%02d.png", n), picture(n));
    for (int n = 0; n < count; ++n) input.frames.push_back(picture(n));
    return input;
}

struct InputCase {
    const char* name;
    Input (*make)(const fs::path& folder);
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

const InputCase kInputs[] = {
    {"video", [](const fs::path& f) { return writeVideo(f); }},
    {"folder", [](const fs::path& f) { return writeImages(f / "shots", 4); }},
    {"glob", [](const fs::path& f) {
         Input in = writeImages(f / "shots", 4);
         cv::imwrite((f / "shots" / "other.png").string(), picture(9));  // not matched
         in.argument = (f / "shots" / "shot_*.png").string();
         return in;
     }},
    {"one image", [](const fs::path& f) {
         const std::string path = (f / "still.png").string();
         cv::imwrite(path, picture(2));
         return Input{path, {picture(2)}};
     }},
};

class HostInputs : public ::testing::TestWithParam<InputCase> {};

TEST_P(HostInputs, ReturnedFramesAndSpreadsEqualThePluginDrivenDirectly) {
    TempFolder folder;
    const Input input = GetParam().make(folder.path());
    ASSERT_FALSE(input.frames.empty());
    const fs::path out = folder / "out";
    const Result run = runHost(folder, {"--input", input.argument, "--frames", "png", "--out", out.string(), "--set", "Threshold=0.3",
                                        "--set", "Show Contours=1"});
    ASSERT_EQ(run.status, 0) << run.err;

    const auto lines = readJsonLines(out / "spreads.jsonl");
    ASSERT_EQ(lines.size(), input.frames.size());

    const hostkit::PluginFile plugin(testsupport::kPluginPath, hostkit::Lifecycle::kLoadedOnly);
    ASSERT_EQ(plugin.answer(FF_INITIALISE), FF_SUCCESS);
    const hostkit::Instance instance(plugin, kWidth, kHeight);
    instance.setParameter("Threshold", 0.3f);
    instance.setParameter("Show Contours", 1.0f);
    const std::vector<hostkit::OutputInfo> outputs = plugin.outputs();
    for (size_t n = 0; n < input.frames.size(); ++n) {
        auto frame = hostkit::toHostFrame(input.frames[n]);
        ASSERT_EQ(testsupport::processAnswer(instance, frame.data()), FF_SUCCESS);
        const cv::Mat expected = hostkit::fromHostFrame(frame.data(), kWidth, kHeight, FF_DEPTH_24);
        const cv::Mat returned = cv::imread(numbered(out / "frames", "%06d.png", static_cast<int>(n)), cv::IMREAD_COLOR);
        ASSERT_EQ(returned.size(), expected.size()) << "frame " << n;
        EXPECT_EQ(cv::norm(returned, expected, cv::NORM_INF), 0.0) << "frame " << n;
        EXPECT_EQ(lines[n].at("frame").get<long>(), static_cast<long>(n));
        for (const hostkit::OutputInfo& output : outputs)
            EXPECT_TRUE(sameFloats(spreadOf(lines[n], output.name), instance.spread(output.index)))
                << "frame " << n << ", output " << output.name;
    }
}

INSTANTIATE_TEST_SUITE_P(EachKind, HostInputs, ::testing::ValuesIn(kInputs),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

// The stand-in plugin takes 32-bit frames only and publishes what it was handed.
TEST(HostBits, ThirtyTwoBitFramesReachThePluginBottomRowFirstWithAlpha) {
    TempFolder folder;
    const std::string still = (folder / "still.png").string();
    cv::imwrite(still, picture(1));
    const fs::path out = folder / "out";
    const Result run = runHost(folder, {"--plugin", kProbePlugin, "--bits", "32", "--input", still, "--frames", "png", "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;

    const auto lines = readJsonLines(out / "spreads.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(spreadOf(lines[0], "Bit Depth"), std::vector<float>{2.0f});
    EXPECT_EQ(spreadOf(lines[0], "Frame Size"), (std::vector<float>{kWidth, kHeight}));
    const cv::Mat p = picture(1);
    const auto rowBytes = [&](int y) {
        std::vector<float> bytes;
        for (int x = 0; x < kWidth; ++x) {
            const cv::Vec3b c = p.at<cv::Vec3b>(y, x);
            bytes.insert(bytes.end(), {float(c[0]), float(c[1]), float(c[2]), 255.0f});
        }
        return bytes;
    };
    EXPECT_EQ(spreadOf(lines[0], "First Row"), rowBytes(kHeight - 1)) << "the buffer starts with the picture's bottom row";
    EXPECT_EQ(spreadOf(lines[0], "Last Row"), rowBytes(0));

    // The probe inverted every byte; the tool turns the frame back top-down and drops alpha.
    cv::Mat inverted;
    cv::bitwise_not(p, inverted);
    const cv::Mat returned = cv::imread((out / "frames" / "000000.png").string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(returned.empty());
    EXPECT_EQ(cv::norm(returned, inverted, cv::NORM_INF), 0.0);
}

}  // namespace
