// The run loop in one process: the built plugin on the built-in scene read in real time, OSC through
// the live publisher to a socket, changes from the control port, from another thread's awaited
// submission and from the console over HTTP, with a viewer reading the console's event stream. Every
// consumer call comes on the analysis thread, changes land between frames at the frame the record
// names, and the input picture handed over is the one the plugin received. Also runs under
// ThreadSanitizer (make test-sanitize).
#include "bridges/bridges.h"
#include "built_plugin.h"
#include "cli/cli.h"
#include "inputs/inputs.h"
#include "live_support.h"
#include "loop/loop.h"
#include "report/report.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <lo/lo.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

using namespace velsark;  // hostkit::, live::

namespace {

namespace fs = std::filesystem;
using namespace velsark::host;

std::vector<std::string> outputNames(const hostkit::Plugin& plugin) {
    std::vector<std::string> names;
    for (const auto& o : plugin.outputs()) names.push_back(o.name);
    return names;
}

float valueOf(const ParameterValues& values, const std::string& name) {
    for (const auto& v : values)
        if (v.name == name) return v.value;
    return std::nanf("");
}

// What the consumer saw of each frame.
struct Seen {
    std::thread::id thread;
    long number;
    double timestamp;
    bool hadInput;
    bool inputIsTheScene;
    std::vector<AppliedChange> changes;
    float threshold, invert;
};

class Recorder : public FrameConsumer {
public:
    explicit Recorder(double fps) : fps_(fps) {}
    bool wantsInput(std::chrono::steady_clock::time_point) override { return ++asked_ % 3 == 0; }
    void frameDone(const ProcessedFrame& f) override {
        Seen s{std::this_thread::get_id(), f.record.number, f.record.timestamp, f.input != nullptr, false, f.changes,
               valueOf(f.parameters, "Threshold"), valueOf(f.parameters, "Invert")};
        if (f.input) {
            // The scene's frame of this time, as the plugin received it before overwriting it. The
            // clock counts from the first frame processed, which in real time on a busy machine may
            // not be the scene's first: the first input found fixes that offset for all later ones.
            const long counted = std::lround(f.record.timestamp * fps_);
            if (!offset_) offset_ = firstMatchingOffset(*f.input, counted);
            cv::Mat expected;
            scene::render(counted + offset_.value_or(0), expected);
            s.inputIsTheScene = offset_ && sameImage(*f.input, expected);
        }
        seen.push_back(s);
        frames.store(static_cast<long>(seen.size()));
    }
    std::vector<Seen> seen;
    std::atomic<long> frames{0};

private:
    static bool sameImage(const cv::Mat& a, const cv::Mat& b) { return a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0; }
    static std::optional<long> firstMatchingOffset(const cv::Mat& input, long counted) {
        cv::Mat candidate;
        for (long offset = 0; counted + offset < scene::kDefaultFrames; ++offset) {
            scene::render(counted + offset, candidate);
            if (sameImage(input, candidate)) return offset;
        }
        return std::nullopt;
    }
    double fps_;
    long asked_ = 0;
    std::optional<long> offset_;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(RunLoop, ChangesFromEveryProducerLandBetweenFramesOnTheAnalysisThread) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    InterruptWatch interrupts;
    constexpr double kFps = 150;
    constexpr long kFrames = 150;
    auto source = openFrameSource({"", kFrames, nullptr, {}});
    cv::setNumThreads(defaultThreadCount(source->size()));  // as velsark-host runs this frame size
    const hostkit::Instance instance(plugin, scene::kWidth, scene::kHeight);
    instance.setParameter("Max Countours", 1000.0f);
    const auto names = outputNames(plugin);
    ParameterChanges changes(plugin.parameters());
    RunLoop loop(instance, FF_DEPTH_24, names, changes, plugin.findParameter("Scaled Values"), plugin.path());

    livetest::Socket oscSink;
    LiveSetup setup;
    setup.osc = {"127.0.0.1:" + std::to_string(oscSink.port())};
    LiveOutputs live(setup);
    ControlPort control({"127.0.0.1:0", "", "", {}}, changes, plugin.parameters(), true);
    Recorder recorder(kFps);
    loop.addConsumer(recorder);
    loop.addConsumer(live);

    // Another thread, as a console's server thread would: a submission it waits for, then a toggle
    // sent as an int to the control port.
    std::promise<ParameterValues> awaited;
    std::thread producer([&] {
        waitUntil([&] { return recorder.frames.load() >= 30; }, std::chrono::seconds(20));
        try {
            awaited.set_value(changes.submit({{"Threshold", 0.8f}}, "console").get());
        } catch (...) {
            awaited.set_exception(std::current_exception());
        }
        waitUntil([&] { return recorder.frames.load() >= 60; }, std::chrono::seconds(20));
        lo_address to = lo_address_new("127.0.0.1", control.address().substr(control.address().rfind(':') + 1).c_str());
        lo_send(to, "/velsark/set", "si", "Invert", 1);
        lo_address_free(to);
    });

    RunClock clock(RunClock::Source::kFrameCount, kFps);
    Progress progress(std::nullopt);
    FrameFeed feed(*source, {true, false, kFps, 5.0});
    const LoopResult result = loop.run(feed, clock, interrupts, progress, {});
    producer.join();
    live.finish("end of input");

    EXPECT_EQ(result.end, RunEnd::kEndOfInput);
    ASSERT_EQ(recorder.seen.size(), static_cast<size_t>(result.frames));
    EXPECT_EQ(result.frames + feed.dropped(), kFrames);
    const ParameterValues after = awaited.get_future().get();
    EXPECT_EQ(valueOf(after, "Threshold"), 0.8f);
    EXPECT_EQ(result.changes, 2);

    long thresholdAt = -1, invertAt = -1;
    long inputs = 0;
    for (const Seen& s : recorder.seen) {
        SCOPED_TRACE("frame " + std::to_string(s.number));
        EXPECT_EQ(s.thread, std::this_thread::get_id());
        for (const AppliedChange& c : s.changes) {
            if (c.name == "Threshold") {
                thresholdAt = s.number;
                EXPECT_EQ(c.value, 0.8f);
                EXPECT_EQ(c.by, "console");
            } else if (c.name == "Invert") {
                invertAt = s.number;
                EXPECT_EQ(c.value, 1.0f);
                EXPECT_EQ(c.by, "control");
            }
            EXPECT_FALSE(c.display.empty());
        }
        // The values in effect follow the record of the changes frame by frame.
        EXPECT_EQ(s.threshold, thresholdAt >= 0 ? 0.8f : 0.5f);
        EXPECT_EQ(s.invert, invertAt >= 0 ? 1.0f : 0.0f);
        if (s.hadInput) {
            ++inputs;
            EXPECT_TRUE(s.inputIsTheScene);
        }
    }
    EXPECT_GE(thresholdAt, 30);
    EXPECT_GE(invertAt, thresholdAt);
    EXPECT_GT(inputs, 0);

    // The control port answers from the values the analysis thread published last.
    EXPECT_EQ(valueOf(changes.values(), "Invert"), 1.0f);
    // Every processed frame went out as OSC, each datagram opening with its frame's header.
    const live::PublisherStats sent = live.stats();
    EXPECT_EQ(sent.framesSent, static_cast<uint64_t>(result.frames));
    EXPECT_EQ(sent.sendErrors, 0u);
    const auto datagrams = oscSink.receive(std::chrono::milliseconds(200));
    EXPECT_EQ(datagrams.size(), sent.datagramsSent);
    // After the run, a submission fails instead of waiting for ever.
    auto late = changes.submit({{"Threshold", 0.1f}}, "console");
    EXPECT_THROW(late.get(), std::runtime_error);
    EXPECT_THROW(changes.submit({{"Thresh", 0.1f}}, "console"), std::invalid_argument);
}

// Blobs and whether the input was handed over, per frame, as the consumers saw them.
class FrameLog : public FrameConsumer {
public:
    bool wantsInput(std::chrono::steady_clock::time_point) override { return false; }
    void frameDone(const ProcessedFrame& f) override {
        std::lock_guard<std::mutex> hold(mutex_);
        frames_[f.record.number] = {f.input != nullptr, f.columns.blobCount(f.record), valueOf(f.parameters, "Threshold"), f.changes};
        count_ = static_cast<long>(frames_.size());
    }
    struct Entry {
        bool hadInput;
        size_t blobs;
        float threshold;
        std::vector<AppliedChange> changes;
    };
    std::map<long, Entry> frames() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return frames_;
    }
    long count() const { return count_.load(); }

private:
    mutable std::mutex mutex_;
    std::map<long, Entry> frames_;
    std::atomic<long> count_{0};
};

// The events of a console's stream until `enough` says so, as (name, data) pairs.
std::vector<std::pair<std::string, nlohmann::json>> readEvents(int port, const std::function<bool(const std::string&)>& enough) {
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::string buffer;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    client.Get("/api/events", [&](const char* data, size_t size) {
        buffer.append(data, size);
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2)) {
            const std::string block = buffer.substr(0, end);
            const size_t name = block.find("event: "), line = block.find("\ndata: ");
            if (name != 0 || line == std::string::npos) continue;
            events.emplace_back(block.substr(7, line - 7), nlohmann::json::parse(block.substr(line + 7)));
            if (enough(events.back().first)) return false;
        }
        return true;
    });
    return events;
}

TEST(RunLoop, TheConsoleShowsTheLoopsFramesAndItsChangesGoThroughTheQueue) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    InterruptWatch interrupts;
    constexpr double kFps = 150;
    constexpr long kFrames = 225;
    auto source = openFrameSource({"", kFrames, nullptr, {}});
    cv::setNumThreads(defaultThreadCount(source->size()));
    const hostkit::Instance instance(plugin, scene::kWidth, scene::kHeight);
    ParameterChanges changes(plugin.parameters());
    RunLoop loop(instance, FF_DEPTH_24, outputNames(plugin), changes, plugin.findParameter("Scaled Values"), plugin.path());
    FrameLog log;
    RunConsole console({"127.0.0.1:0", 15, 4, "", {}}, changes, plugin.parameters(), true);
    console.describeRun("built-in scene", nullptr);
    loop.addConsumer(log);
    loop.addConsumer(console);
    const std::string url = console.url();
    const int port = std::stoi(url.substr(url.rfind(':') + 1));

    // A viewer from the start, until it has seen five pictures; a change asked for over HTTP by
    // another thread once 60 frames went by.
    auto viewed = std::async(std::launch::async, [port] {
        int pictures = 0;
        return readEvents(port, [&](const std::string& name) { return name == "pictures" && ++pictures == 5; });
    });
    auto answered = std::async(std::launch::async, [&] {
        waitUntil([&] { return log.count() >= 60; }, std::chrono::seconds(20));
        httplib::Client client("127.0.0.1", port);
        const std::string own = "http://127.0.0.1:" + std::to_string(port);
        return client.Post("/api/params", {{"Origin", own}}, R"({"Threshold": 0.8})", "application/json");
    });

    RunClock clock(RunClock::Source::kFrameCount, kFps);
    Progress progress(std::nullopt);
    FrameFeed feed(*source, {true, false, kFps, 5.0});
    const LoopResult result = loop.run(feed, clock, interrupts, progress, {});
    const auto events = viewed.get();
    const auto answer = answered.get();

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    const auto frames = log.frames();
    long changedAt = -1;
    for (const auto& [number, entry] : frames)
        for (const AppliedChange& c : entry.changes)
            if (c.name == "Threshold") {
                changedAt = number;
                EXPECT_EQ(c.by, "console");
                EXPECT_EQ(c.display, "0.800000");
                // The answer holds what the plugin took, as the record of the frame says.
                EXPECT_NE(answer->body.find(R"("name":"Threshold","value":0.8,"display":"0.800000")"), std::string::npos) << answer->body;
            }
    EXPECT_GE(changedAt, 60);
    EXPECT_EQ(result.changes, 1);

    // Each picture is of a frame whose input the loop handed over, and its overlay holds that frame's blobs.
    int pictures = 0;
    bool statusSeen = false;
    for (const auto& [name, data] : events) {
        if (name == "pictures") {
            ++pictures;
            const long number = data.at("frame").get<long>();
            ASSERT_EQ(frames.count(number), 1u) << number;
            EXPECT_TRUE(frames.at(number).hadInput) << number;
            EXPECT_EQ(data.at("blobs").size(), frames.at(number).blobs) << number;
            EXPECT_EQ(data.at("width"), scene::kWidth);
        } else if (name == "status") {
            statusSeen = true;
            EXPECT_EQ(data.at("input"), "built-in scene");
            EXPECT_EQ(data.at("width"), scene::kWidth);
            EXPECT_EQ(data.at("height"), scene::kHeight);
        } else if (name == "frame") {
            const long number = data.at("frame").get<long>();
            ASSERT_EQ(frames.count(number), 1u) << number;
            EXPECT_EQ(data.at("blobs").size(), frames.at(number).blobs) << number;
        }
    }
    EXPECT_EQ(pictures, 5);
    EXPECT_TRUE(statusSeen);
    // Pictures only at their rate: far fewer frames handed their input over than were processed.
    long withInput = 0;
    for (const auto& [number, entry] : frames) withInput += entry.hadInput;
    EXPECT_GT(withInput, 0);
    EXPECT_LT(withInput, result.frames / 4);
}

// The result files written on their own threads (the lines' writer, the frames' writer) while the
// loop runs with its reader: in line every frame is written; in real time, with the writer slowed by
// its test hook, the recording stops and the loop goes on. Every file holds the same frames.
TEST(RunLoop, TheResultFilesAreWrittenBehindTheirQueues) {
    const hostkit::PluginFile& plugin = testsupport::builtPlugin();
    for (const bool realtime : {false, true}) {
        SCOPED_TRACE(realtime ? "real time" : "in line");
        const fs::path out = fs::temp_directory_path() / ("velsark-writers-" + std::to_string(getpid()) + (realtime ? "-rt" : "-line"));
        InterruptWatch interrupts;
        constexpr double kFps = 400;
        // In real time the loop must get past the writer's 120 frames, however slow the build.
        const long frames = realtime ? 300 : 60;
        auto source = openFrameSource({"", scene::kDefaultFrames, nullptr, {}});
        const hostkit::Instance instance(plugin, scene::kWidth, scene::kHeight);
        ParameterChanges changes(plugin.parameters());
        const auto names = outputNames(plugin);
        RunLoop loop(instance, FF_DEPTH_24, names, changes, plugin.findParameter("Scaled Values"), plugin.path());
        loop.watchCap(OutlineCap::forPlugin(plugin.parameters()));
        if (realtime) setenv("VELSARK_HOST_WRITER_DELAY", "1", 1);
        long recorded = 0, stoppedAt = -1, read = 0;
        {
            ResultsFolder results(out, false);
            DecoderMessages messages;
            RunOutputs outputs(results, realtime ? FramesOutput::kNone : FramesOutput::kPng, FramesOf::kReturned, 5, names, source->size(), FF_DEPTH_24, kFps,
                               messages, realtime);
            unsetenv("VELSARK_HOST_WRITER_DELAY");
            loop.addConsumer(outputs);
            loop.setFramePool([&outputs](std::shared_ptr<hostkit::HostFrame> last) { return outputs.hostFrameAfter(std::move(last)); });
            RunClock clock(RunClock::Source::kFrameCount, kFps);
            Progress progress(std::nullopt);
            FrameFeed feed(*source, {realtime, true, kFps, 5.0});
            const LoopResult result = loop.run(feed, clock, interrupts, progress, {frames, std::nullopt});
            read = result.frames;
            outputs.finish(*result.last);
            recorded = outputs.recorded();
            stoppedAt = outputs.recordingStop().frame;
            std::ifstream spreads(results.temporary() / "spreads.jsonl");
            EXPECT_EQ(std::count(std::istreambuf_iterator<char>(spreads), std::istreambuf_iterator<char>(), '\n'), recorded);
            if (!realtime) {
                const auto pictures = std::distance(fs::directory_iterator(results.temporary() / "frames"), fs::directory_iterator());
                EXPECT_EQ(pictures, recorded);
            }
        }  // the results folder takes its temporary files away
        if (realtime) {
            EXPECT_EQ(stoppedAt, recorded) << "the recording stopped once the writer's queue was full";
            EXPECT_GT(read, recorded);
        } else {
            EXPECT_EQ(stoppedAt, -1);
            EXPECT_EQ(recorded, frames);
            EXPECT_EQ(read, frames);
        }
        fs::remove(out.parent_path() / ("." + out.filename().string() + ".lock"));
    }
}

// A video repeated with --loop: the input's frames are numbered on across passes and its own clock
// continues one frame interval after the last frame of the pass before, however the file starts.
TEST(RunLoop, ALoopedFileKeepsItsFramesAndItsClockRising) {
    const fs::path video = fs::temp_directory_path() / ("velsark-loop-" + std::to_string(getpid()) + ".avi");
    {
        cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        for (int k = 0; k < 10; ++k) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(20 * k)));
    }
    auto source = openFrameSource({video.string(), 0, nullptr, {}});
    ASSERT_TRUE(source->hasOwnClock());
    FrameFeed feed(*source, {false, true, 25.0, 5.0});
    RunClock clock(RunClock::Source::kOwnTimes, 25.0);
    FeedFrame frame;
    for (long k = 0; k < 32; ++k) {
        FrameFeed::Next next;
        while ((next = feed.next(frame)) == FrameFeed::Next::kIdle) {
        }
        ASSERT_EQ(next, FrameFeed::Next::kFrame);
        EXPECT_EQ(frame.inputIndex, k);
        EXPECT_NEAR(clock.stamp(frame.frame.ownSeconds, frame.inputIndex), k / 25.0, 1e-9) << "frame " << k;
        EXPECT_EQ((frame.frame.picture.at<cv::Vec3b>(0, 0)[0] + 10) / 20, (k % 10)) << "frame " << k;
    }
    EXPECT_EQ(feed.passes(), 4);
    EXPECT_EQ(clock.repairs(), 0);
    fs::remove(video);
}

}  // namespace
