// The results folder: one complete run's files or nothing, whatever happens to the run. Runs into the
// same folder side by side, earlier results, foreign folders, a full disk, interrupts and kills.
#include "host_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>

#include <csignal>

namespace {

using namespace hosttest;

using JsonDoc = nlohmann::json;

JsonDoc readManifest(const fs::path& out) { return JsonDoc::parse(readFile(out / "run.json")); }

// The run's temporary folders beside `out`.
std::vector<std::string> temporaryFolders(const fs::path& out) {
    std::vector<std::string> found;
    for (const auto& name : folderNames(out.parent_path()))
        if (name.rfind("." + out.filename().string() + ".tmp-", 0) == 0) found.push_back(name);
    return found;
}

Launch launchIn(const TempFolder& folder, const std::string& logName = "") {
    Launch launch;
    launch.logs = folder.path();
    launch.logName = logName;
    return launch;
}

// A run of the built-in scene long enough to be caught while it runs.
std::vector<std::string> longRun(const fs::path& out, const std::string& frames = "none") {
    return {"--limit", "1000000", "--frames", frames, "--out", out.string()};
}

void waitForTemporaryFolder(const fs::path& out) {
    ASSERT_TRUE(waitFor([&] { return !temporaryFolders(out).empty(); })) << "the run never started writing";
}

TEST(HostResults, AFinishedRunLeavesOneCompleteSetWithItsManifest) {
    TempFolder folder;
    const fs::path out = folder / "out";
    const Result run = runHost(folder, {"--limit", "5", "--frames", "none", "--set", "Threshold=0.25", "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(folderNames(out), (std::vector<std::string>{"blobs.csv", "run.json", "spreads.jsonl", "tracks.png"}));
    EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{".out.lock", "out"})) << "only the lock stays beside it";

    const JsonDoc m = readManifest(out);
    const Result version = runProgram({kHost, "--version"}, folder.path());
    EXPECT_NE(version.out.find(m.at("tool").at("version").get<std::string>()), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("results format " + std::to_string(m.at("format_version").get<int>())), std::string::npos);
    EXPECT_EQ(m.at("input").at("kind"), "scene");
    EXPECT_EQ(m.at("frame").at("width"), 640);
    EXPECT_EQ(m.at("frame").at("height"), 480);
    EXPECT_EQ(m.at("frame").at("bits"), 24);
    EXPECT_EQ(m.at("plugin").at("name"), "Velsark_Fill");
    EXPECT_EQ(m.at("plugin").at("version"), "1.10");
    EXPECT_EQ(m.at("frames").at("read"), 5);
    EXPECT_TRUE(m.at("frames").at("interrupted_by").is_null());
    const auto& parameters = m.at("parameters");
    EXPECT_EQ(parameters.size(), 8u);
    EXPECT_EQ(parameters.at("Threshold").at("value").get<double>(), 0.25);
    EXPECT_EQ(parameters.at("Max Countours").at("value").get<double>(), 10.0);  // the default, as the plugin holds it
    std::vector<std::string> files = m.at("files").get<std::vector<std::string>>();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, folderNames(out));
}

TEST(HostResults, EarlierResultsAreReplacedOnlyWithForceAndThenAsAWhole) {
    TempFolder folder;
    const fs::path out = folder / "out";
    ASSERT_EQ(runHost(folder, {"--limit", "6", "--frames", "png", "--out", out.string()}).status, 0);
    std::ofstream(out / "notes.txt") << "added by the user";

    const Result refused = runHost(folder, {"--limit", "3", "--frames", "none", "--out", out.string()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("holds the results of an earlier run; add --force"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::exists(out / "frames" / "000005.png"));

    const Result replaced = runHost(folder, {"--limit", "3", "--frames", "none", "--force", "--out", out.string()});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    // Nothing of the earlier run stays: no frames, no notes, three lines of spreads.
    EXPECT_EQ(folderNames(out), (std::vector<std::string>{"blobs.csv", "run.json", "spreads.jsonl", "tracks.png"}));
    EXPECT_EQ(readJsonLines(out / "spreads.jsonl").size(), 3u);
    EXPECT_TRUE(temporaryFolders(out).empty());
}

TEST(HostResults, AFolderOfOtherFilesIsRefusedEvenWithForce) {
    TempFolder folder;
    const fs::path out = folder / "Videos";
    fs::create_directories(out);
    std::ofstream(out / "holiday.mp4") << "precious";
    for (const bool force : {false, true}) {
        std::vector<std::string> args = {"--limit", "2", "--out", out.string()};
        if (force) args.push_back("--force");
        const Result run = runHost(folder, args);
        EXPECT_EQ(run.status, 2) << "force " << force;
        EXPECT_NE(run.err.find("is not empty and holds no velsark-host results"), std::string::npos) << run.err;
        EXPECT_EQ(folderNames(out), std::vector<std::string>{"holiday.mp4"});
        EXPECT_EQ(readFile(out / "holiday.mp4"), "precious");
        EXPECT_TRUE(temporaryFolders(out).empty());
    }
}

// Two runs into one folder: the second fails at once, the first completes its own set.
TEST(HostResults, ASecondRunIntoAFolderThatARunHoldsFailsAtOnce) {
    TempFolder folder;
    const fs::path out = folder / "out";
    Result second;
    Launch first = launchIn(folder, "first-");
    first.whileRunning = [&](pid_t pid) {
        waitForTemporaryFolder(out);
        second = runHost({"--limit", "3", "--frames", "video", "--out", out.string()}, launchIn(folder, "second-"));
        kill(pid, SIGINT);
    };
    const Result run = runHost(longRun(out), first);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another velsark-host run is writing to " + out.string()), std::string::npos) << second.err;
    EXPECT_EQ(lines(second.err).size(), 1u) << second.err;

    ASSERT_EQ(run.status, 130) << run.err;
    const JsonDoc m = readManifest(out);
    const auto spreads = readJsonLines(out / "spreads.jsonl");  // every line valid JSON
    EXPECT_EQ(static_cast<long>(spreads.size()), m.at("frames").at("read").get<long>());
    EXPECT_FALSE(fs::exists(out / "frames.mp4")) << "the second run's video";
}

struct InterruptCase {
    int signal;
    int status;
    const char* name;
};

class HostInterrupts : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(HostInterrupts, TheFirstFinishesACompleteSetForTheFramesSoFar) {
    TempFolder folder;
    const fs::path out = folder / "out";
    Launch launch = launchIn(folder);
    launch.whileRunning = [&](pid_t pid) {
        waitForTemporaryFolder(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        kill(pid, GetParam().signal);
    };
    const Result run = runHost(longRun(out, "video"), launch);
    ASSERT_EQ(run.status, GetParam().status) << run.err;

    const JsonDoc m = readManifest(out);
    const long frames = m.at("frames").at("read").get<long>();
    EXPECT_GT(frames, 0);
    EXPECT_EQ(m.at("frames").at("interrupted_by"), GetParam().name);
    EXPECT_NE(run.out.find("interrupted after " + std::to_string(frames) + " frames"), std::string::npos) << run.out;
    EXPECT_EQ(static_cast<long>(readJsonLines(out / "spreads.jsonl").size()), frames);
    const CsvTable blobs = readCsv(out / "blobs.csv");
    ASSERT_FALSE(blobs.rows.empty());
    EXPECT_EQ(std::stol(blobs.rows.back()[0]), frames - 1);
    cv::VideoCapture video((out / "frames.mp4").string());
    long decoded = 0;
    for (cv::Mat f; video.read(f);) ++decoded;
    EXPECT_EQ(decoded, frames);
    EXPECT_TRUE(temporaryFolders(out).empty());
}

INSTANTIATE_TEST_SUITE_P(BySignal, HostInterrupts,
                         ::testing::Values(InterruptCase{SIGINT, 130, "SIGINT"}, InterruptCase{SIGTERM, 143, "SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The run is stuck on an input that never delivers (a pipe nobody writes), so the first Ctrl-C
// cannot finish; the second aborts and leaves nothing behind.
TEST(HostInterrupts, ASecondInterruptAbortsAndRemovesTheUnfinishedResults) {
    TempFolder folder;
    const fs::path shots = folder / "shots", out = folder / "out";
    fs::create_directories(shots);
    cv::imwrite((shots / "a.png").string(), cv::Mat(24, 32, CV_8UC3, cv::Scalar(200, 200, 200)));
    ASSERT_EQ(mkfifo((shots / "b.png").c_str(), 0644), 0);
    int writer = -1;
    Launch launch = launchIn(folder);
    launch.whileRunning = [&](pid_t pid) {
        // Opening the pipe for writing succeeds once the run has opened it to read.
        ASSERT_TRUE(waitFor([&] { return (writer = open((shots / "b.png").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
        kill(pid, SIGINT);
        ASSERT_TRUE(waitFor([&] { return readFile(stderrLog(launch)).find("interrupt again to abort") != std::string::npos; }));
        kill(pid, SIGINT);
    };
    const Result run = runHost({"--input", (shots / "*.png").string(), "--out", out.string()}, launch);
    if (writer >= 0) close(writer);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("aborted"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(temporaryFolders(out).empty());
}

TEST(HostResults, AKilledRunsTemporaryFolderIsRemovedByTheNextRun) {
    TempFolder folder;
    const fs::path out = folder / "out";
    Launch launch = launchIn(folder, "killed-");
    launch.whileRunning = [&](pid_t pid) {
        waitForTemporaryFolder(out);
        kill(pid, SIGKILL);
    };
    runHost(longRun(out), launch);
    ASSERT_EQ(temporaryFolders(out).size(), 1u) << "a killed run leaves its hidden folder";
    EXPECT_FALSE(fs::exists(out));

    const Result next = runHost(folder, {"--limit", "2", "--frames", "none", "--out", out.string()});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(temporaryFolders(out).empty());
    EXPECT_EQ(readJsonLines(out / "spreads.jsonl").size(), 2u);
}

// A file size limit stands in for a full disk: writes fail with EFBIG as they would with ENOSPC.
struct FullDiskCase {
    const char* name;
    std::vector<std::string> args;
    const char* failedFile;
};

class HostFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(HostFullDisk, StopsAtTheFirstFailureWithTheReasonAndPutsNothingInPlace) {
    TempFolder folder;
    const fs::path out = folder / "out";
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"--out", out.string()});
    Launch launch = launchIn(folder);
    launch.fileSizeLimit = 256 * 1024;
    const Result run = runHost(args, launch);
    EXPECT_EQ(run.status, 1) << run.out;
    std::vector<std::string> errorLines;
    for (const auto& line : lines(run.err))
        if (line.find("warning:") == std::string::npos) errorLines.push_back(line);
    ASSERT_EQ(errorLines.size(), 1u) << run.err;
    EXPECT_NE(errorLines[0].find((out / GetParam().failedFile).string()), std::string::npos) << errorLines[0];
    EXPECT_NE(errorLines[0].find("File too large"), std::string::npos) << errorLines[0];
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(temporaryFolders(out).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ByFile, HostFullDisk,
    ::testing::Values(FullDiskCase{"Spreads", {"--limit", "2000", "--frames", "none"}, "spreads.jsonl"},
                      // No blobs keep the spreads short, so the video is the first file to reach the limit.
                      FullDiskCase{"Video", {"--limit", "3000", "--frames", "video", "--set", "Max Countours=0"}, "frames.mp4"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
