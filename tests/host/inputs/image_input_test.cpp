// Folders and globs of images: natural order, the source of every frame, images that cannot be used
// skipped and counted, and the results folder never read back as input.
#include "host_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using namespace hosttest;

using JsonDoc = nlohmann::json;

// A picture with one white blob whose width tells the frames apart.
cv::Mat picture(int blobWidth, cv::Size size = {40, 30}) {
    cv::Mat p(size, CV_8UC3, cv::Scalar(20, 20, 20));
    cv::rectangle(p, cv::Rect(4, 8, blobWidth, 10), cv::Scalar(255, 255, 255), cv::FILLED);
    return p;
}

std::vector<std::string> sourcesOf(const fs::path& out) {
    std::vector<std::string> sources;
    for (const auto& line : lines(readFile(out / "spreads.jsonl"))) sources.push_back(JsonDoc::parse(line).at("source").get<std::string>());
    return sources;
}

TEST(HostImageInput, FramesComeInNaturalOrderAndCarryTheirSourceFile) {
    TempFolder folder;
    const fs::path shots = folder / "shots", out = folder / "out";
    fs::create_directories(shots);
    const std::vector<std::string> names = {"frame10.png", "frame2.png", "frame1.png", "frame02b.png", "frame9.png"};
    for (size_t i = 0; i < names.size(); ++i) cv::imwrite((shots / names[i]).string(), picture(10 + static_cast<int>(i)));
    const std::vector<std::string> order = {"frame1.png", "frame2.png", "frame02b.png", "frame9.png", "frame10.png"};

    for (const std::string& input : {shots.string(), (shots / "frame*.png").string()}) {
        const Result run = runHost(folder, {"--input", input, "--frames", "none", "--force", "--out", out.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> expected;
        for (const auto& name : order) expected.push_back((shots / name).string());
        EXPECT_EQ(sourcesOf(out), expected) << input;
        const CsvTable blobs = readCsv(out / "blobs.csv");
        ASSERT_EQ(blobs.rows.size(), order.size());
        for (const auto& row : blobs.rows) EXPECT_EQ(row[blobs.column("source")], expected.at(std::stoul(row[0])));
    }
}

TEST(HostImageInput, ImagesOfAnotherSizeOrUnreadableAreSkippedAndCounted) {
    TempFolder folder;
    const fs::path shots = folder / "shots", out = folder / "out";
    fs::create_directories(shots);
    cv::imwrite((shots / "a.png").string(), picture(10));
    cv::imwrite((shots / "b.png").string(), picture(10, {40, 31}));  // one row more
    std::ofstream(shots / "c.png") << "not an image";
    cv::imwrite((shots / "d.png").string(), picture(12));
    // A JPEG cut short, which makes its decoder complain on stderr.
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", picture(14), jpeg);
    std::ofstream(shots / "e.jpg", std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), static_cast<long>(jpeg.size() / 2));

    const Result run = runHost(folder, {"--input", shots.string(), "--frames", "none", "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sourcesOf(out), (std::vector<std::string>{(shots / "a.png").string(), (shots / "d.png").string()}));
    EXPECT_NE(run.err.find("b.png is 40x31, the first image is 40x30; skipped"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("c.png cannot be read; skipped"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("e.jpg cannot be read; skipped"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("2 read of 5 announced, 3 missing"), std::string::npos) << run.out;
    const auto manifest = JsonDoc::parse(readFile(out / "run.json"));
    EXPECT_EQ(manifest.at("frames").at("skipped_images").get<long>(), 3);
    // The decoder's own words are counted, not shown: every line on stderr is the host's.
    EXPECT_GE(manifest.at("frames").at("decoder_messages").get<long>(), 1);
    for (const auto& line : lines(run.err)) EXPECT_EQ(line.rfind("velsark-host: ", 0), 0u) << line;

    const Result strict = runHost(folder, {"--input", shots.string(), "--frames", "none", "--strict", "--force", "--out", out.string()});
    EXPECT_EQ(strict.status, 3) << strict.err;
}

// On a terminal a progress line shows from the first frame; a warning during the run (the fourth
// image is skipped) starts on a line of its own rather than after the progress text. The reader
// reads at most two images ahead of the plugin, so the fourth is read after the first frame showed.
TEST(HostImageInput, AWarningDuringTheProgressLineStartsOnANewLine) {
    TempFolder folder;
    const fs::path shots = folder / "shots";
    fs::create_directories(shots);
    cv::imwrite((shots / "a.png").string(), picture(10));
    cv::imwrite((shots / "b.png").string(), picture(11));
    cv::imwrite((shots / "c.png").string(), picture(12));
    cv::imwrite((shots / "d.png").string(), picture(10, {40, 31}));
    cv::imwrite((shots / "e.png").string(), picture(12));
    Launch launch;
    launch.logs = folder.path();
    launch.stderrTerminal = true;
    const Result run = runHost({"--input", shots.string(), "--frames", "none", "--out", (folder / "out").string()}, launch);
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t progress = run.err.find("1/5 frames"), warning = run.err.find("velsark-host: warning: image");
    ASSERT_NE(progress, std::string::npos) << run.err;
    ASSERT_NE(warning, std::string::npos) << run.err;
    EXPECT_LT(progress, warning);
    EXPECT_EQ(run.err[warning - 1], '\n') << run.err;
}

// A glob over the input folder's subfolders would match the earlier results inside it too.
TEST(HostImageInput, TheResultsFolderIsNeverReadAsInput) {
    TempFolder folder;
    const fs::path shots = folder / "shots", out = shots / "results";
    fs::create_directories(shots / "day1");
    fs::create_directories(shots / "day2");
    cv::imwrite((shots / "day1" / "a.png").string(), picture(10));
    cv::imwrite((shots / "day2" / "b.png").string(), picture(12));
    const std::string glob = (shots / "*" / "*.png").string();
    for (int run = 0; run < 2; ++run) {
        const Result r = runHost(folder, {"--input", glob, "--frames", "png", "--force", "--out", out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sourcesOf(out), (std::vector<std::string>{(shots / "day1" / "a.png").string(), (shots / "day2" / "b.png").string()}))
            << "run " << run;
    }
}

}  // namespace
