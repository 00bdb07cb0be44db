// A stream's frames on the run's clock, sent by ffmpeg as MPEG-TS over UDP: they keep their own
// spacing when FFmpeg hands over what it buffered in a burst, whether the sender started before
// the host or after it; the buffered frames skipped at the start are not counted as dropped; and a
// sender that starts again, or times that wrap, leave no jump in the run's clock.
#include "host_support.h"
#include "live_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

using namespace hosttest;
using namespace std::chrono_literals;

constexpr double kInterval = 1.0 / 25;  // the senders' frame rate

constexpr const char* kTestPicture = "testsrc=size=320x240:rate=25";
// Thousands of blobs a frame: the plugin takes longer than reading a buffered frame.
constexpr const char* kGrid = "color=black:s=1280x720:r=25,drawgrid=w=14:h=14:t=3:c=white";

// One of ffmpeg's own pictures at 25 frames a second, sent at its own pace to the port, starting its
// presentation times `offset` seconds on.
std::unique_ptr<livetest::Process> startSender(uint16_t port, double seconds, double offset, const fs::path& log,
                                               const char* picture = kTestPicture) {
    return std::make_unique<livetest::Process>(
        std::vector<std::string>{"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", picture, "-t", std::to_string(seconds),
                                 "-output_ts_offset", std::to_string(offset), "-c:v", "mpeg2video", "-q:v", "4", "-f", "mpegts",
                                 "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
        log.string());
}

std::vector<double> timestampsOf(const fs::path& out) {
    std::vector<double> times;
    for (const auto& line : readJsonLines(out / "spreads.jsonl")) times.push_back(line.at("timestamp").get<double>());
    return times;
}

std::vector<std::string> streamRun(const fs::path& out, uint16_t port) {
    return {"--input", "udp://127.0.0.1:" + std::to_string(port), "--open-timeout", "10", "--stall", "1", "--frames", "none", "--out", out.string()};
}

// Every step a whole number of the sender's frame intervals: frames left out in real time take their
// interval, and a burst takes none less.
void expectTheStreamsSpacing(const std::vector<double>& times) {
    ASSERT_GT(times.size(), 30u);
    for (size_t i = 1; i < times.size(); ++i) {
        const double frames = (times[i] - times[i - 1]) / kInterval;
        ASSERT_GE(frames, 0.99) << "frame " << i << " only " << times[i] - times[i - 1] << " s after the one before";
        ASSERT_NEAR(frames, std::round(frames), 0.01) << "frame " << i;
    }
}

// The sender before the host: FFmpeg holds about a second of frames when reading begins, which it
// hands over faster than the plugin takes them.
TEST(HostStreamTime, FramesBufferedBeforeReadingBeganKeepTheirSpacingAndAreNotDropped) {
    // The burst is told apart by how fast frames come compared with the plugin's pace, which an
    // instrumented build changes several times over.
    if (kInstrumented) GTEST_SKIP() << "real-time pacing is not measurable in a sanitizer's build";
    TempFolder folder;
    const fs::path out = folder / "out";
    const uint16_t port = livetest::freeUdpPort();
    const auto sender = startSender(port, 4.5, 0.0, folder / "ffmpeg.txt", kGrid);
    std::this_thread::sleep_for(1500ms);
    const Result run = runHost(folder, streamRun(out, port));
    ASSERT_EQ(run.status, 0) << run.err;
    expectTheStreamsSpacing(timestampsOf(out));
    const Json m = Json::parse(readFile(out / "run.json"));
    EXPECT_EQ(m.at("clock").at("source").get<std::string>(), "stream");
    EXPECT_EQ(m.at("clock").at("stream_time_breaks").get<long>(), 0);
    EXPECT_GE(m.at("frames").at("backlog_skipped").get<long>(), 3) << "the burst of buffered frames, skipped";
    EXPECT_LE(m.at("frames").at("dropped").get<long>(), 2) << "and not counted as dropped";
}

// The host before the sender: it waits for the stream to open, and what FFmpeg read while it
// probed the stream comes in a burst too.
TEST(HostStreamTime, AStreamThatStartsAfterTheHostKeepsItsSpacing) {
    TempFolder folder;
    const fs::path out = folder / "out";
    const uint16_t port = livetest::freeUdpPort();
    std::unique_ptr<livetest::Process> sender;
    const Result run = runHost(folder, streamRun(out, port), [&](pid_t) {
        std::this_thread::sleep_for(800ms);
        sender = startSender(port, 3.0, 0.0, folder / "ffmpeg.txt");
    });
    ASSERT_EQ(run.status, 0) << run.err;
    expectTheStreamsSpacing(timestampsOf(out));
    EXPECT_EQ(Json::parse(readFile(out / "run.json")).at("clock").at("stream_time_breaks").get<long>(), 0);
}

// Two breaks of the stream's times: FFmpeg's own correction of MPEG-TS wraps turned off, so that the
// wrap at 2^33 ticks of 90 kHz (95443.7 s) reaches the host as it is; then a second sender whose
// times start 1000 s on. The run's clock goes on by the arrivals across each, without a jump.
TEST(HostStreamTime, AWrapOrAJumpOfTheStreamsTimesLeavesNoJumpInTheRunsClock) {
    TempFolder folder;
    const fs::path out = folder / "out";
    const uint16_t port = livetest::freeUdpPort();
    std::unique_ptr<livetest::Process> first, second;
    setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", "correct_ts_overflow;0", 1);
    const Result run = runHost(folder, streamRun(out, port), [&](pid_t) {
        std::this_thread::sleep_for(500ms);
        // Wraps about 1.3 s in: a host still opening the stream on a starved machine sees the wrap.
        first = startSender(port, 3.5, 95441.0, folder / "first.txt");
        EXPECT_EQ(first->wait(20s), 0) << first->output();
        second = startSender(port, 2.0, 1000.0, folder / "second.txt");
    });
    unsetenv("OPENCV_FFMPEG_CAPTURE_OPTIONS");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<double> times = timestampsOf(out);
    ASSERT_GT(times.size(), 60u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i], times[i - 1]) << "frame " << i;
        EXPECT_LT(times[i] - times[i - 1], 0.5) << "frame " << i << ": the run's clock jumped";
    }
    const Json m = Json::parse(readFile(out / "run.json"));
    EXPECT_GE(m.at("clock").at("stream_time_breaks").get<long>(), 2) << "the wrap and the second sender";
    EXPECT_NE(run.err.find("the stream's own times jumped or wrapped"), std::string::npos) << run.err;
    // Between the breaks the stream's spacing holds.
    long spaced = 0;
    for (size_t i = 1; i < times.size(); ++i) spaced += std::fabs(times[i] - times[i - 1] - kInterval) < 1e-3;
    EXPECT_GT(spaced, static_cast<long>(times.size()) / 2);
}

}  // namespace
