// Runs on the built-in scene: the files agree with each other, identifiers hold on the separated
// shapes, and an interrupted run leaves nothing that looks finished.
#include "built_plugin.h"
#include "tool_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

namespace {

using namespace tooltest;

std::vector<std::string> pluginOutputNames() {
    const hostkit::PluginFile plugin(testsupport::kPluginPath, hostkit::Lifecycle::kLoadedOnly);
    plugin.answer(FF_INITIALISE);
    std::vector<std::string> names;
    for (const hostkit::OutputInfo& output : plugin.outputs()) names.push_back(output.name);
    return names;
}

TEST(HostScene, WritesAVideoAndSpreadsAndBlobRowsThatAgree) {
    TempFolder folder;
    const fs::path out = folder / "out";
    constexpr int kFrames = 36;
    const Result run = runHost(folder, {"--limit", std::to_string(kFrames), "--set", "Show Contours=1", "--set", "Max Countours=64",
                                        "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(visibleFiles(out), (std::vector<std::string>{"blobs.csv", "frames.mp4", "spreads.jsonl", "tracks.png"}));
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();

    cv::VideoCapture video((out / "frames.mp4").string());
    int decoded = 0;
    for (cv::Mat f; video.read(f); ++decoded) ASSERT_EQ(f.size(), cv::Size(640, 480));
    EXPECT_EQ(decoded, kFrames);
    EXPECT_EQ(cv::imread((out / "tracks.png").string()).size(), cv::Size(640, 480));

    const auto lines = readJsonLines(out / "spreads.jsonl");
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFrames));
    const auto names = pluginOutputNames();
    const CsvTable blobs = readCsv(out / "blobs.csv");
    ASSERT_EQ(blobs.header, (std::vector<std::string>{"frame", "ID", "X", "Y", "Width", "Height", "Orientation", "Area", "points"}));
    std::map<long, std::vector<const std::vector<std::string>*>> rowsOfFrame;
    for (const auto& row : blobs.rows) {
        ASSERT_EQ(row.size(), blobs.header.size());
        rowsOfFrame[std::stol(row[0])].push_back(&row);
    }

    for (int n = 0; n < kFrames; ++n) {
        const Json& line = lines[n];
        EXPECT_EQ(line.at("frame").get<long>(), n);
        EXPECT_NEAR(line.at("timestamp").get<double>(), n / 30.0, 1e-6);  // read back as a float here
        std::vector<std::string> keys;
        for (const auto& item : line.at("outputs").items()) keys.push_back(item.key());
        EXPECT_EQ(keys, names) << "frame " << n;

        const auto bins = spreadOf(line, "Contours BinSize");
        const double points = std::accumulate(bins.begin(), bins.end(), 0.0);
        EXPECT_EQ(spreadOf(line, "Contours X").size(), points) << "frame " << n;
        EXPECT_EQ(spreadOf(line, "Contours Y").size(), points) << "frame " << n;

        const auto& rows = rowsOfFrame[n];
        ASSERT_EQ(rows.size(), spreadOf(line, "ID").size()) << "frame " << n;
        // Each row carries the blob's values from the spreads, column by column.
        const char* columns[] = {"ID", "X", "Y", "Width", "Height", "Orientation", "Area", "Contours BinSize"};
        for (size_t c = 0; c < 8; ++c) {
            const auto spread = spreadOf(line, columns[c]);
            ASSERT_EQ(spread.size(), rows.size()) << columns[c] << ", frame " << n;
            for (size_t d = 0; d < rows.size(); ++d)
                EXPECT_TRUE(sameFloats({cellFloat((*rows[d])[c + 1])}, {spread[d]})) << columns[c] << ", frame " << n << ", blob " << d;
        }
    }
}

// The scene's first 120 frames have five shapes' borders well apart (a disc, a box, the turning bar,
// the ring's outer and its off-centre hole border) and nothing entering or leaving; the median
// filter removes the specks. Each identifier must stay on one shape: the same five identifiers in
// every frame, each centre moving by no more than its shape does.
TEST(HostScene, IdentifiersStayOnTheirShapesWhileTheShapesAreApart) {
    TempFolder folder;
    const fs::path out = folder / "out";
    constexpr int kFrames = 100;
    const Result run = runHost(folder, {"--limit", std::to_string(kFrames), "--set", "Max Countours=64", "--set", "Cleanse=1",
                                        "--frames", "none", "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = readJsonLines(out / "spreads.jsonl");
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFrames));

    std::map<float, std::pair<float, float>> previous;
    for (int n = 0; n < kFrames; ++n) {
        const auto ids = spreadOf(lines[n], "ID"), xs = spreadOf(lines[n], "X"), ys = spreadOf(lines[n], "Y");
        ASSERT_EQ(ids.size(), 5u) << "frame " << n;
        ASSERT_EQ(xs.size(), ids.size());
        ASSERT_EQ(ys.size(), ids.size());
        std::map<float, std::pair<float, float>> current;
        for (size_t d = 0; d < ids.size(); ++d) current[ids[d]] = {xs[d], ys[d]};
        ASSERT_EQ(current.size(), ids.size()) << "an identifier is given twice in frame " << n;
        if (n > 0) {
            for (const auto& [id, at] : current) {
                ASSERT_EQ(previous.count(id), 1u) << "identifier " << id << " is new in frame " << n;
                // Scaled units: the fastest shape moves 1.6 px a frame (0.0025 of the width); the
                // nearest other border is 16 px away.
                EXPECT_LT(std::hypot(at.first - previous[id].first, at.second - previous[id].second), 0.01)
                    << "identifier " << id << " jumped in frame " << n;
            }
        }
        previous = current;
    }
    EXPECT_NE(run.out.find("distinct identifiers:  5"), std::string::npos) << run.out;
}

// tracks.png marks each identifier's last centre. The oracle is OpenCV's own centroid of each
// hole-free white region of the last returned frame, found top-down in pixels; the published centres
// come in either unit, so both settings of "Scaled Values" must land on the same pixels.
TEST(HostScene, TracksMarkTheCentresWhereTheShapesAre) {
    for (const char* scaled : {"Scaled Values=1", "Scaled Values=0"}) {
        SCOPED_TRACE(scaled);
        TempFolder folder;
        const fs::path out = folder / "out";
        const Result run = runHost(folder, {"--limit", "12", "--set", "Max Countours=64", "--set", "Cleanse=1", "--set", scaled,
                                            "--frames", "png", "--out", out.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const cv::Mat last = cv::imread((out / "frames" / "000011.png").string(), cv::IMREAD_GRAYSCALE);
        const cv::Mat tracks = cv::imread((out / "tracks.png").string(), cv::IMREAD_COLOR);
        ASSERT_FALSE(last.empty());
        ASSERT_EQ(tracks.size(), last.size());

        std::vector<std::vector<cv::Point>> contours;
        std::vector<cv::Vec4i> hierarchy;
        cv::findContours(last > 128, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
        int checked = 0;
        for (size_t i = 0; i < contours.size(); ++i) {
            if (hierarchy[i][3] >= 0 || hierarchy[i][2] >= 0) continue;  // holes and regions with holes
            const cv::Moments m = cv::moments(contours[i]);
            if (m.m00 < 100.0) continue;
            const cv::Point centre(static_cast<int>(std::lround(m.m10 / m.m00)), static_cast<int>(std::lround(m.m01 / m.m00)));
            const cv::Vec3b mark = tracks.at<cv::Vec3b>(centre);
            const int spread = std::max({mark[0], mark[1], mark[2]}) - std::min({mark[0], mark[1], mark[2]});
            EXPECT_GT(spread, 60) << "no coloured mark at " << centre << " in tracks.png";
            ++checked;
        }
        EXPECT_EQ(checked, 3) << "the disc, the box and the bar";
    }
}

TEST(HostScene, InterruptedRunLeavesNoFinishedLookingFile) {
    TempFolder folder;
    const fs::path out = folder / "out";
    const Result run = runHost(folder, {"--limit", "1000000", "--frames", "video", "--out", out.string()}, [&](pid_t pid) {
        // Interrupt once the run is under way, its files open under their temporary names.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(out / ".spreads.partial.jsonl") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGINT);
    });
    EXPECT_EQ(run.status, 130) << run.err;
    ASSERT_FALSE(lines(run.err).empty());
    EXPECT_NE(lines(run.err).back().find("interrupted"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_TRUE(fs::is_empty(out)) << "left behind: " << (fs::is_empty(out) ? "" : fs::directory_iterator(out)->path().string());
}

}  // namespace
