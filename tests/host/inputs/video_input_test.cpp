// Damaged videos, made with ffmpeg: a truncated file and one with a corrupt stretch. The run reads
// every frame FFmpeg itself can decode, says what is missing, keeps decoder messages off the
// terminal, and stamps frames with the file's own clock where it has one.
#include "host_support.h"

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include <memory>
#include <random>

namespace {

using namespace hosttest;

using JsonDoc = nlohmann::json;

constexpr long kFrames = 300;

// The test videos, made once for the suite.
class HostVideoInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TempFolder>();
        const std::string ffmpeg = findProgram("ffmpeg");
        ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is needed to make the test videos (scripts/install-deps.sh test)";
        const auto make = [&](const std::string& codec, const fs::path& file) {
            const Result made = runProgram({ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v",
                                            std::to_string(kFrames), "-c:v", codec, "-g", "30", file.string()},
                                           folder_->path());
            ASSERT_EQ(made.status, 0) << made.err;
        };
        make("libx264", clean("mp4"));
        make("mpeg4", clean("avi"));
        // The second half cut off.
        const std::string avi = readFile(clean("avi"));
        std::ofstream(truncated(), std::ios::binary) << avi.substr(0, avi.size() / 2);
        // A tenth of the file scrambled, a third of the way in.
        std::string mp4 = readFile(clean("mp4"));
        std::mt19937 random(7);
        for (size_t i = mp4.size() * 35 / 100, end = i + mp4.size() / 10; i < end; ++i) mp4[i] = static_cast<char>(random());
        std::ofstream(corrupt(), std::ios::binary) << mp4;
        ffprobe_ = findProgram("ffprobe");
    }
    static void TearDownTestSuite() {
        folder_.reset();
    }
    static fs::path clean(const std::string& kind) { return folder_->path() / ("clean." + kind); }
    static fs::path truncated() { return folder_->path() / "truncated.avi"; }
    static fs::path corrupt() { return folder_->path() / "corrupt.mp4"; }

    // Frames FFmpeg's own tools decode from the file: the most any reader can get.
    static long decodableFrames(const fs::path& file) {
        const Result probe = runProgram({ffprobe_, "-v", "quiet", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                         "stream=nb_read_frames", "-of", "csv=p=0", file.string()},
                                        folder_->path());
        return std::stol(probe.out);
    }
    // Frames OpenCV reads in one pass, stopping at the first failed read.
    static long framesReadInOnePass(const fs::path& file) {
        setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 1);  // quiet: the decoder's complaints are expected here
        long n = 0;
        {
            cv::VideoCapture capture(file.string(), cv::CAP_FFMPEG);
            for (cv::Mat f; capture.read(f);) ++n;
        }
        unsetenv("OPENCV_FFMPEG_LOGLEVEL");
        return n;
    }

    static std::unique_ptr<TempFolder> folder_;
    static std::string ffprobe_;
};

std::unique_ptr<TempFolder> HostVideoInput::folder_;
std::string HostVideoInput::ffprobe_;

TEST_F(HostVideoInput, DamagedVideosAreReadAsFarAsTheyDecodeAndTheShortfallIsReported) {
    for (const fs::path& input : {corrupt(), truncated()}) {
        SCOPED_TRACE(input.filename().string());
        TempFolder folder;
        const fs::path out = folder / "out";
        const long decodable = decodableFrames(input);
        ASSERT_LT(decodable, kFrames);
        const Result run = runHost(folder, {"--input", input.string(), "--frames", "none", "--out", out.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const JsonDoc m = JsonDoc::parse(readFile(out / "run.json"));
        EXPECT_EQ(m.at("frames").at("read").get<long>(), decodable);
        EXPECT_EQ(m.at("frames").at("missing").get<long>(), kFrames - decodable);
        EXPECT_EQ(m.at("input").at("frames_announced").get<long>(), kFrames);
        const std::string missing = std::to_string(kFrames - decodable);
        EXPECT_NE(run.out.find(std::to_string(decodable) + " read of 300 announced, " + missing + " missing"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("warning: " + missing + " of the 300 frames announced by the input could not be read"), std::string::npos)
            << run.err;
        // What the decoder said is counted, not shown.
        EXPECT_EQ(run.err.find(" @ 0x"), std::string::npos) << run.err;
        if (input == corrupt()) {
            EXPECT_GT(m.at("frames").at("decoder_messages").get<long>(), 0);
            EXPECT_NE(run.out.find("decoder messages:"), std::string::npos) << run.out;
            EXPECT_LT(framesReadInOnePass(input), decodable) << "without retrying, reading stops at the corrupt stretch";
        }
    }
}

TEST_F(HostVideoInput, StrictTurnsAShortfallIntoExitThreeAndStillKeepsTheResults) {
    TempFolder folder;
    const fs::path out = folder / "out";
    const Result run = runHost(folder, {"--input", truncated().string(), "--frames", "none", "--strict", "--out", out.string()});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_TRUE(fs::exists(out / "run.json"));
    const Result whole = runHost(folder, {"--input", clean("avi").string(), "--frames", "none", "--strict", "--force", "--out", out.string()});
    EXPECT_EQ(whole.status, 0) << whole.err;
}

// The file's clock: its positions where they increase; a position that does not (these files read 0
// for their last frames) becomes the previous time plus one frame at the file's rate, and is counted.
TEST_F(HostVideoInput, TimestampsFollowTheFilesClockAndRepairWhatDoesNotIncrease) {
    TempFolder folder;
    const fs::path out = folder / "out";
    const Result run = runHost(folder, {"--input", clean("avi").string(), "--frames", "none", "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;

    cv::VideoCapture capture(clean("avi").string(), cv::CAP_FFMPEG);
    std::vector<double> expected;
    double first = 0.0;
    long repaired = 0;
    for (cv::Mat f; capture.read(f);) {
        const double seconds = capture.get(cv::CAP_PROP_POS_MSEC) / 1000.0;
        if (expected.empty()) {
            first = seconds;
            expected.push_back(0.0);
        } else if (seconds - first > expected.back()) {
            expected.push_back(seconds - first);
        } else {
            expected.push_back(expected.back() + 1.0 / 25.0);
            ++repaired;
        }
    }
    ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames));
    EXPECT_GT(repaired, 0) << "the test file should have frames without their own time";
    std::vector<JsonDoc> spreads;
    for (const auto& line : lines(readFile(out / "spreads.jsonl"))) spreads.push_back(JsonDoc::parse(line));
    ASSERT_EQ(spreads.size(), expected.size());
    for (size_t n = 0; n < expected.size(); ++n) EXPECT_EQ(spreads[n].at("timestamp").get<double>(), expected[n]) << "frame " << n;
    const JsonDoc m = JsonDoc::parse(readFile(out / "run.json"));
    EXPECT_EQ(m.at("clock").at("source"), "input");
    EXPECT_EQ(m.at("clock").at("repaired_timestamps").get<long>(), repaired);
    EXPECT_NE(run.err.find(std::to_string(repaired) + " frames had no increasing time of their own"), std::string::npos) << run.err;

    // --fps replaces the file's clock by the frame count.
    const Result counted = runHost(folder, {"--input", clean("avi").string(), "--frames", "none", "--fps", "50", "--limit", "20",
                                            "--force", "--out", out.string()});
    ASSERT_EQ(counted.status, 0) << counted.err;
    const auto countedLines = lines(readFile(out / "spreads.jsonl"));
    ASSERT_EQ(countedLines.size(), 20u);
    for (size_t n = 0; n < countedLines.size(); ++n) EXPECT_EQ(JsonDoc::parse(countedLines[n]).at("timestamp").get<double>(), n / 50.0);
    const CsvTable blobs = readCsv(out / "blobs.csv");
    for (const auto& row : blobs.rows) EXPECT_EQ(std::stod(row[blobs.column("timestamp")]), std::stol(row[0]) / 50.0);
}

}  // namespace
