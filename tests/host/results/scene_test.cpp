// Runs on the built-in scene: the files agree with each other to the last digit, identifiers hold on
// the separated shapes, and tracks.png marks where the shapes are.
#include "built_plugin.h"
#include "host_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <regex>
#include <set>

using namespace velsark;  // hostkit::

namespace {

using namespace hosttest;

std::vector<std::string> pluginOutputNames() {
    const hostkit::PluginFile plugin(testsupport::kPluginPath, hostkit::Lifecycle::kLoadedOnly);
    plugin.answer(FF_INITIALISE);
    std::vector<std::string> names;
    for (const hostkit::OutputInfo& output : plugin.outputs()) names.push_back(output.name);
    return names;
}

// The digits of a number's text, without sign, leading zeros, point and exponent.
int significantDigits(const std::string& text) {
    const std::string mantissa = text.substr(0, text.find_first_of("eE"));
    std::string digits;
    for (char c : mantissa)
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (mantissa.find('.') != std::string::npos)
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return std::max<int>(1, static_cast<int>(digits.size()));
}

// The fewest significant digits that read back as this float (printf as the oracle).
int fewestDigits(float value) {
    for (int p = 1; p <= 9; ++p) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*g", p, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) return p;
    }
    return 9;
}

bool isWholeNumberText(const std::string& text) { return std::regex_match(text, std::regex("-?[0-9]+")); }

TEST(HostScene, WritesAVideoAndSpreadsAndBlobRowsThatAgree) {
    TempFolder folder;
    const fs::path out = folder / "out";
    constexpr int kFrames = 36;
    const Result run = runHost(folder, {"--limit", std::to_string(kFrames), "--set", "Show Contours=1", "--set", "Max Countours=64",
                                        "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(folderNames(out), (std::vector<std::string>{"blobs.csv", "frames.mp4", "run.json", "spreads.jsonl", "tracks.png"}));

    cv::VideoCapture video((out / "frames.mp4").string());
    int decoded = 0;
    cv::Mat firstDecoded;
    for (cv::Mat f; video.read(f); ++decoded) {
        ASSERT_EQ(f.size(), cv::Size(640, 480));
        if (decoded == 0) firstDecoded = f.clone();
    }
    EXPECT_EQ(decoded, kFrames);
    // Upright and in its colours: the first frame as the lossless PNG of another run has it.
    const fs::path png = folder / "png";
    ASSERT_EQ(runHost(folder, {"--limit", "1", "--set", "Show Contours=1", "--set", "Max Countours=64", "--frames", "png", "--out", png.string()})
                  .status,
              0);
    const cv::Mat first = cv::imread((png / "frames" / "000000.png").string());
    cv::Mat difference;
    cv::absdiff(first, firstDecoded, difference);
    EXPECT_LT(cv::mean(difference)[0] + cv::mean(difference)[1] + cv::mean(difference)[2], 6.0) << "the video differs from the frames";
    EXPECT_EQ(cv::imread((out / "tracks.png").string()).cols, 640);

    const auto spreads = readJsonLines(out / "spreads.jsonl");
    ASSERT_EQ(spreads.size(), static_cast<size_t>(kFrames));
    // The same file read with doubles: a float's text that is not its shortest one reads as
    // another double than the same float's shortest text in the other file.
    std::vector<nlohmann::json> exact;
    for (const auto& line : lines(readFile(out / "spreads.jsonl"))) exact.push_back(nlohmann::json::parse(line));
    const auto names = pluginOutputNames();
    const CsvTable blobs = readCsv(out / "blobs.csv");
    ASSERT_EQ(blobs.header, (std::vector<std::string>{"frame", "timestamp", "ID", "X", "Y", "Width", "Height", "Orientation", "Area",
                                                      "points", "hole", "source", "screen_x", "screen_y", "screen_angle", "screen_major",
                                                      "screen_minor", "selected", "track"}));
    std::map<long, std::vector<const std::vector<std::string>*>> rowsOfFrame;
    for (const auto& row : blobs.rows) {
        ASSERT_EQ(row.size(), blobs.header.size());
        rowsOfFrame[std::stol(row[0])].push_back(&row);
    }

    for (int n = 0; n < kFrames; ++n) {
        const Json& line = spreads[n];
        EXPECT_EQ(line.at("frame").get<long>(), n);
        EXPECT_EQ(exact[n].at("timestamp").get<double>(), n / 30.0);
        std::vector<std::string> keys;
        for (const auto& item : line.at("outputs").items()) keys.push_back(item.key());
        EXPECT_EQ(keys, names) << "frame " << n;

        const auto bins = spreadOf(line, "Contours BinSize");
        const double points = std::accumulate(bins.begin(), bins.end(), 0.0);
        EXPECT_EQ(spreadOf(line, "Contours X").size(), points) << "frame " << n;
        EXPECT_EQ(spreadOf(line, "Contours Y").size(), points) << "frame " << n;

        const auto& rows = rowsOfFrame[n];
        ASSERT_EQ(rows.size(), spreadOf(line, "ID").size()) << "frame " << n;
        const char* columns[] = {"ID", "X", "Y", "Width", "Height", "Orientation", "Area", "Contours BinSize"};
        const char* csvColumns[] = {"ID", "X", "Y", "Width", "Height", "Orientation", "Area", "points"};
        for (size_t c = 0; c < 8; ++c) {
            const auto& values = exact[n].at("outputs").at(columns[c]);
            const size_t column = blobs.column(csvColumns[c]);
            ASSERT_EQ(values.size(), rows.size()) << columns[c] << ", frame " << n;
            for (size_t d = 0; d < rows.size(); ++d) {
                const std::string& cell = (*rows[d])[column];
                SCOPED_TRACE(std::string(columns[c]) + ", frame " + std::to_string(n) + ", blob " + std::to_string(d) + ": " + cell);
                if (values[d].is_null()) {
                    EXPECT_TRUE(cell.empty());
                    continue;
                }
                EXPECT_EQ(std::strtod(cell.c_str(), nullptr), values[d].get<double>());
                if (c == 0 || c == 7) {
                    EXPECT_TRUE(isWholeNumberText(cell));
                } else {
                    EXPECT_EQ(significantDigits(cell), fewestDigits(std::strtof(cell.c_str(), nullptr)));
                }
            }
        }
        for (const auto* row : rows) EXPECT_EQ((*row)[blobs.column("timestamp")], (*rows[0])[blobs.column("timestamp")]);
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

// The summary's counts, recomputed from blobs.csv: identifiers, frames at the "Max Countours" cap,
// jumps of an identifier longer than a tenth of the diagonal (80 px here) and the longest track.
TEST(HostScene, TheSummaryCountsWhatTheFilesHold) {
    TempFolder folder;
    const fs::path out = folder / "out";
    const Result run = runHost(folder, {"--frames", "none", "--set", "Max Countours=5", "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const CsvTable blobs = readCsv(out / "blobs.csv");
    std::set<long> ids;
    std::map<long, std::vector<std::pair<long, cv::Point2d>>> stops;  // by identifier: frame, centre in pixels
    for (const auto& r : blobs.rows) {
        const long frame = std::stol(r[0]), id = std::stol(r[blobs.column("ID")]);
        ids.insert(id);
        const double x = std::stod(r[blobs.column("X")]), y = std::stod(r[blobs.column("Y")]);
        stops[id].push_back({frame, {(x + 0.5) * 640.0, (y + 0.5) * 480.0}});
    }
    long jumps = 0, longest = 0;
    for (const auto& [id, path] : stops) {
        long run = 1;
        for (size_t i = 1; i < path.size(); ++i) {
            const bool next = path[i].first == path[i - 1].first + 1;
            const bool jump = next && cv::norm(path[i].second - path[i - 1].second) > 80.0;
            jumps += jump;
            run = next && !jump ? run + 1 : 1;
            longest = std::max(longest, run);
        }
        longest = std::max(longest, run);
    }
    ASSERT_GT(jumps, 0) << "a cap of 5 hands identifiers from blob to blob";
    EXPECT_NE(run.out.find("distinct identifiers:  " + std::to_string(ids.size()) + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("identifier jumps:      " + std::to_string(jumps) + " longer than 80 px"), std::string::npos) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("longest tracks: +ID -?[0-9]+ " + std::to_string(longest) + " frames"))) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("wall time: +[0-9.]+ s, [0-9.]+ frames per second")));
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("time per frame: +decode [0-9.]+ ms, prepare [0-9.]+ ms, plugin [0-9.]+ ms \\(1 thread\\), track [0-9.]+ ms, "
                            "write [0-9.]+ ms, encode [0-9.]+ ms")))
        << run.out;
    EXPECT_NE(run.out.find("frames:                300 read of 300 announced, 0 missing"), std::string::npos) << run.out;
}

// The cap's warning counts the frames that really lost outlines, from the run's own pictures: three
// images whose outlines OpenCV's finder counts (their outermost pixels cleared, as the finder the
// plugin calls clears them), at a cap of 10; and none at velsark-host's own cap.
TEST(HostScene, TheCapWarningCountsTheFramesThatLostOutlines) {
    TempFolder folder;
    const fs::path shots = folder / "shots";
    fs::create_directories(shots);
    std::vector<size_t> found;
    for (const int kind : {0, 1, 2}) {
        cv::Mat picture(240, 320, CV_8UC3, cv::Scalar::all(0));
        const int shapes = kind == 0 ? 25 : kind == 1 ? 10 : 4;
        for (int k = 0; k < shapes; ++k) cv::rectangle(picture, cv::Rect(10 + (k % 12) * 24, 40 + (k / 12) * 24, 8, 8), cv::Scalar::all(255), cv::FILLED);
        if (kind == 2)  // specks, first in the finder's list: no blobs, yet outlines
            for (int k = 0; k < 30; ++k) picture.at<cv::Vec3b>(4, 4 + 6 * k) = cv::Vec3b(255, 255, 255);
        cv::imwrite((shots / ("frame" + std::to_string(kind) + ".png")).string(), picture);
        cv::Mat bw;
        cv::cvtColor(picture, bw, cv::COLOR_BGR2GRAY);
        cv::threshold(bw, bw, 127.5, 255, cv::THRESH_BINARY);
        cv::rectangle(bw, cv::Rect(0, 0, bw.cols, bw.rows), 0, 1);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(bw, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        found.push_back(contours.size());
    }
    long frames = 0, outlines = 0, most = 0;
    for (const size_t f : found)
        if (f > 10) {
            ++frames;
            outlines += static_cast<long>(f) - 10;
            most = std::max(most, static_cast<long>(f) - 10);
        }
    ASSERT_EQ(frames, 2) << "the 25 squares and the specks; the 10 squares fit";

    const fs::path out = folder / "out";
    const Result capped = runHost(folder, {"--input", shots.string(), "--frames", "none", "--set", "Max Countours=10", "--out", out.string()});
    ASSERT_EQ(capped.status, 0) << capped.err;
    EXPECT_NE(capped.err.find("warning: 2 frames had outlines dropped by \"Max Countours\" (10): " + std::to_string(outlines) +
                              " outlines in all, at most " + std::to_string(most) + " in a frame, the first at frame 0"),
              std::string::npos)
        << capped.err;
    const auto cap = nlohmann::json::parse(readFile(out / "run.json")).at("outline_cap");
    EXPECT_EQ(cap.at("max_contours"), 10);
    EXPECT_EQ(cap.at("velsark_host_default"), false);
    EXPECT_EQ(cap.at("frames_with_outlines_dropped"), frames);
    EXPECT_EQ(cap.at("outlines_dropped"), outlines);
    EXPECT_EQ(cap.at("most_in_a_frame"), most);

    const Result own = runHost(folder, {"--input", shots.string(), "--frames", "none", "--force", "--out", out.string()});
    ASSERT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.err.find("outlines dropped"), std::string::npos) << own.err;
    const auto manifest = nlohmann::json::parse(readFile(out / "run.json"));
    EXPECT_EQ(manifest.at("outline_cap").at("max_contours"), 100000);
    EXPECT_EQ(manifest.at("outline_cap").at("velsark_host_default"), true);
    EXPECT_EQ(manifest.at("outline_cap").at("frames_with_outlines_dropped"), 0);
    EXPECT_EQ(manifest.at("parameters").at("Max Countours").at("value"), 100000);
}

// tracks.png marks the end of each track, here each identifier's last centre. The oracle is OpenCV's own centroid of each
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
        ASSERT_EQ(tracks.cols, last.cols);
        ASSERT_GT(tracks.rows, last.rows) << "the legend has a band under the frame";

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

}  // namespace
