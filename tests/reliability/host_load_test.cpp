// velsark-host under attack, end to end over loopback with real processes and sockets: a real-time run
// of the built-in scene at 30 frames a second with the console, the control port, TUIO and result
// files, while four sockets flood the control port far over its budget, 64 connections from 127.0.0.1
// drip their request heads, another address sends oversized heads and abusive ranges, and four
// viewers watch; after 5 seconds, SIGTERM, as systemd stops a service.
//
// Two kinds of bound. The counts hold exactly on any machine: every frame the run counts is in each
// file and went out over TUIO, every control message accepted was applied, coalesced or dropped, no
// more passed than the budget allows, a frame's changes hold one entry per parameter and source, and
// the console counted the 431 and 414 answers it gave. The frame rate, the viewer's wait and the
// stop's length are real time: they assume a machine that gives the run the few milliseconds of CPU
// a frame needs, so the test runs alone (RUN_SERIAL); on a machine the rest of the suite shares at
// -j$(nproc) they would measure the machine. Each such bound is far from what a quiet run gives and
// far from what the faults it guards against gave.
#include "host_support.h"
#include "load_clients.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

namespace {

using namespace hosttest;
using namespace loadtest;
using JsonDoc = nlohmann::json;

constexpr double kFps = 30, kSeconds = 5;
// The control port's documented budget: 1,000 messages a second, in bursts of 1,000.
constexpr double kBudgetRate = 1000, kBudgetBurst = 1000;

// A port the host printed on stderr, once it did.
uint16_t printedPort(const Launch& launch, const std::string& pattern) {
    uint16_t port = 0;
    waitFor(
        [&] {
            std::smatch m;
            const std::string err = readFile(stderrLog(launch));
            if (std::regex_search(err, m, std::regex(pattern))) port = static_cast<uint16_t>(std::stoi(m[1]));
            return port != 0;
        },
        20);
    return port;
}

// Whether the child has ended, without reaping it: runProgram reaps it, so its pid stays ours to
// signal until then.
bool ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::string fields(int count, size_t size) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "X-Field-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    return text;
}

// Oversized heads and range abuse from one address, one request at a time until stopped: each must get
// its answer whole (431, 414, or /app.js once).
class Abuser {
public:
    Abuser(uint16_t port, const std::string& source) : port_(port), source_(source) {
        whole_ = exchange(port, source, requestHead(port, "/app.js") + "\r\n").bodyBytes;
        thread_ = std::thread([this] { abuse(); });
    }
    ~Abuser() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t wholeScript() const { return whole_; }
    long answered431 = 0, answered414 = 0, ranges = 0, endless = 0, endlessAnswered = 0;
    std::vector<std::string> wrong;  // requests that did not get their answer

private:
    void expect(const char* what, const std::string& request, int status, long& count) {
        const Answer a = exchange(port_, source_, request);
        if (a.status == status && (status != 200 || a.bodyBytes == whole_)) ++count;
        else wrong.push_back(std::string(what) + ": " + std::to_string(a.status) + ", " + std::to_string(a.bodyBytes) + " bytes");
    }
    // Header lines of 8 KiB without end: answered 431 once the connection's memory is full. The
    // answer may be lost to the reset of the console's close, which then finds our lines unread.
    void endlessHead() {
        Connection c(port_, source_);
        c.write(requestHead(port_));
        const std::string line = "X-Flood: " + std::string(8 * 1024 - 11, 'f') + "\r\n";
        for (size_t sent = 0; sent < (16u << 20) && c.write(line) && !c.closedByServer(); sent += line.size()) {
        }
        c.closedByServer(2000ms);
        ++endless;
        endlessAnswered += c.received().rfind("HTTP/1.1 431", 0) == 0;
    }
    void abuse() {
        std::string ranges;
        while (ranges.size() < 8 * 1024) ranges += (ranges.empty() ? "" : ",") + std::string("0-");
        endlessHead();
        while (!stopping_) {
            expect("17 KiB in 20 fields", requestHead(port_) + fields(20, 870) + "\r\n", 431, answered431);
            expect("101 fields", requestHead(port_) + fields(101, 4) + "\r\n", 431, answered431);
            expect("a 9 KiB target", requestHead(port_, "/api/state?" + std::string(9 * 1024, 'q')) + "\r\n", 414, answered414);
            expect("8 KiB of ranges", requestHead(port_, "/app.js") + "Range: bytes=" + ranges + "\r\n\r\n", 200, this->ranges);
            std::this_thread::sleep_for(50ms);
        }
    }
    const uint16_t port_;
    const std::string source_;
    size_t whole_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The control flood: four senders, each on a socket of its own, each a bundle of 1,000 sets of three
// parameters (42 KB) every 2 ms: two million sets a second, 2,000 times the budget. The values leave
// the scene's blobs as they are (Threshold 0.45 to 0.55, outline widths that show nothing without
// Show Contours, caps far above the scene's blobs).
constexpr size_t kSetsPerBundle = 1000;
constexpr auto kBundlePause = 2000us;

std::vector<std::vector<uint8_t>> floodBundles() {
    std::vector<std::vector<uint8_t>> bundles;
    for (int sender = 0; sender < 4; ++sender) {
        std::vector<std::pair<std::string, float>> sets;
        for (size_t k = 0; k < kSetsPerBundle; ++k) {
            const float f = static_cast<float>((k + 10 * sender) % 40) / 40;
            sets.push_back(k % 3 == 0 ? std::make_pair("Threshold", 0.45f + 0.1f * f)
                           : k % 3 == 1 ? std::make_pair("Thickness", 0.005f + 0.01f * f)
                                        : std::make_pair("Max Countours", 1000.0f + 1000 * f));
        }
        bundles.push_back(setBundle(sets));
    }
    return bundles;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

TEST(HostUnderLoad, KeepsItsFramesViewersAndCountsAndStopsWithinTwoSecondsUnderAFloodAndSlowClients) {
    TempFolder folder;
    const fs::path out = folder / "out";
    // The writer's disk made slower than the frames (at most 25 frames a second against 30), so that
    // the stop finds some 30 frames in its queue: within its bound of 120, which this backlog would
    // reach only after 24 s (and the recording would stop).
    setenv("VELSARK_HOST_WRITER_DELAY", "0.04", 1);
    TuioReceiver tuio;
    Launch launch;
    launch.logs = folder.path();
    launch.logName = "host-";

    std::unique_ptr<Viewers> viewers;
    std::unique_ptr<SlowDrip> drip;
    std::unique_ptr<ControlFlood> flood;
    std::unique_ptr<Abuser> abuser;
    std::vector<double> waits;
    int slowAtStop = -1, watchingAtStop = -1;
    long reopened = -1;
    long statusEvents = -1;
    Clock::time_point signalled;
    double stopSeconds = -1, firstSeen = -1;
    const auto started = Clock::now();
    launch.whileRunning = [&](pid_t pid) {
        // A test that gives up early still ends the run it started (--loop runs until stopped).
        const std::shared_ptr<void> ending(nullptr, [&](void*) {
            if (!ended(pid)) kill(pid, SIGKILL);
        });
        const uint16_t control = printedPort(launch, "control: listening on 127\\.0\\.0\\.1:([0-9]+) ");
        const uint16_t console = printedPort(launch, "console: http://127\\.0\\.0\\.1:([0-9]+)/");
        ASSERT_TRUE(control != 0 && console != 0) << readFile(stderrLog(launch));
        viewers = std::make_unique<Viewers>(console, 4, "127.0.0.2");
        drip = std::make_unique<SlowDrip>(console, 64, "127.0.0.1", 2000ms);
        flood = std::make_unique<ControlFlood>(control, floodBundles(), kSetsPerBundle, kBundlePause);
        abuser = std::make_unique<Abuser>(console, "127.0.0.3");

        // The 5 seconds count from the first frame a viewer sees.
        const bool going = waitFor(
            [&] {
                const Answer a = exchange(console, "127.0.0.2", requestHead(console) + "\r\n");
                return ended(pid) || (a.status == 200 && !JsonDoc::parse(a.body).at("frame").is_null());
            },
            20);
        const auto firstFrame = Clock::now();
        firstSeen = secondsSince(started);
        if (going) {
            // A viewer's GET /api/state from 127.0.0.2, 20 times across the 5 seconds.
            for (int i = 0; i < 20; ++i) {
                waits.push_back(exchange(console, "127.0.0.2", requestHead(console) + "\r\n").seconds);
                std::this_thread::sleep_until(firstFrame + std::chrono::milliseconds(250 * (i + 1)));
            }
        }
        std::this_thread::sleep_until(firstFrame + std::chrono::duration<double>(kSeconds));
        abuser->stop();
        // 64 slow connections and 4 viewers open at the signal; the flood goes on through the stop.
        slowAtStop = drip->refillAndCount();
        reopened = drip->reopened();
        watchingAtStop = viewers->watching();
        statusEvents = viewers->fewestStatusEvents();
        signalled = Clock::now();
        kill(pid, SIGTERM);
        while (!ended(pid) && secondsSince(signalled) < 20) std::this_thread::sleep_for(5ms);
        stopSeconds = secondsSince(signalled);
    };
    const Result run = runHost({"--realtime", "--loop", "--fps", "30", "--serve", "127.0.0.1:0", "--serve-max-per-address", "100", "--control",
                                "0", "--tuio", "127.0.0.1:" + std::to_string(tuio.port()), "--out", out.string()},
                               launch);
    const double runSeconds = secondsSince(started);
    unsetenv("VELSARK_HOST_WRITER_DELAY");
    ASSERT_TRUE(flood && abuser) << run.err;
    flood->stop();
    drip.reset();
    viewers.reset();
    const std::set<long> heard = tuio.frames();

    // The stop: at most 2 s from SIGTERM to exit, with a complete set of results. It waits for no
    // client and writes only what the bounded queues hold, a few milliseconds of work; 2 s is the
    // promise to systemd and to a user at Ctrl-C. (The console on cpp-httplib never exited.)
    EXPECT_EQ(slowAtStop, 64) << "slow connections open at the signal";
    EXPECT_EQ(watchingAtStop, 4) << "viewers watching at the signal";
    EXPECT_LE(stopSeconds, 2.0) << "from SIGTERM to exit";
    ASSERT_EQ(run.status, 143) << run.err;
    EXPECT_NE(run.err.find("stopping: the results will hold the frames so far"), std::string::npos) << run.err;

    // Frames: at 30 a second for 5 s, 150 (and the few before the viewer saw the first). The plugin, the
    // live outputs and the hand-over to the writers take about 3 ms of each 33, and the flood costs the
    // analysis thread nothing over its budget, so only a machine that starves the run loses a tenth.
    const JsonDoc manifest = JsonDoc::parse(readFile(out / "run.json"));
    const JsonDoc& frames = manifest.at("frames");
    const long read = frames.at("read").get<long>(), recorded = frames.at("recorded").get<long>();
    EXPECT_GE(recorded, 0.9 * kSeconds * kFps) << "frames recorded; " << frames.at("dropped") << " dropped in real time";
    EXPECT_TRUE(manifest.at("recording_stopped").is_null()) << manifest.at("recording_stopped").dump();

    // Every frame the summary counts is in each file, in order, and went out over TUIO.
    EXPECT_EQ(frames.at("interrupted_by"), "SIGTERM");
    EXPECT_NE(run.out.find("interrupted after " + std::to_string(read) + " frames\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("frames:                " + std::to_string(read) + " read"), std::string::npos) << run.out;
    EXPECT_EQ(recorded, read);
    const auto spreads = readJsonLines(out / "spreads.jsonl");
    ASSERT_EQ(static_cast<long>(spreads.size()), read);
    for (size_t n = 0; n < spreads.size(); ++n) ASSERT_EQ(spreads[n].at("frame").get<size_t>(), n) << "frames in order, none missing";
    std::set<long> blobFrames;
    const CsvTable blobs = readCsv(out / "blobs.csv");
    for (const auto& row : blobs.rows) blobFrames.insert(std::stol(row.at(0)));
    EXPECT_EQ(static_cast<long>(blobFrames.size()), read) << "the scene shows blobs in every frame";
    cv::VideoCapture video((out / "frames.mp4").string());
    long decoded = 0;
    for (cv::Mat f; video.read(f);) ++decoded;
    EXPECT_EQ(decoded, recorded);
    EXPECT_FALSE(cv::imread((out / "tracks.png").string()).empty());
    const JsonDoc& live = manifest.at("live");
    const long sent = live.at("frames_sent").get<long>();
    EXPECT_EQ(sent + live.at("frames_dropped").get<long>(), read);
    long heardOfRun = 0;
    for (long f : heard) heardOfRun += f < read;
    EXPECT_EQ(heardOfRun, sent) << "TUIO frames heard; a receiver that drains its socket loses none on loopback";
    EXPECT_EQ(heard.count(read), 1u) << "the end frame, which ends the receiver's sessions";

    // Control: far over the budget, every message accounted for, no more through than the budget lets.
    const long accepted = live.at("control_accepted").get<long>(), coalesced = live.at("control_coalesced").get<long>(),
               dropped = live.at("control_dropped").get<long>(), applied = manifest.at("parameter_changes").get<long>();
    ASSERT_GT(static_cast<double>(flood->setsSent()), 10 * kBudgetRate * runSeconds) << "the flood is ten times the budget";
    EXPECT_LE(accepted, flood->setsSent());
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(accepted, applied + coalesced + dropped) << "accepted = applied + coalesced + dropped";
    // The budget is a token bucket on the port's life, which is shorter than the test's run.
    EXPECT_LE(static_cast<double>(applied + coalesced), kBudgetRate * runSeconds + kBudgetBurst);
    long entries = 0, replaced = 0;
    for (const Json& line : spreads) {
        if (!line.contains("changes")) continue;
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& c : line.at("changes")) {
            EXPECT_TRUE(seen.insert({c.at("name").get<std::string>(), c.at("by").get<std::string>()}).second)
                << "frame " << line.at("frame") << ": one entry per parameter and source";
            replaced += c.at("replaced").get<long>();
            ++entries;
        }
    }
    EXPECT_LE(entries, applied);
    EXPECT_LE(replaced, coalesced);

    // The console: a viewer from another address is served at once while 64 slow connections are held
    // (it answers in a fraction of a millisecond; 1 s is the promise); the viewers got their status;
    // every oversized head and every range got its answer, and the 431 and 414 answers are counted.
    ASSERT_EQ(waits.size(), 20u) << "the console never showed a frame";
    EXPECT_LT(median(waits), 1.0) << "median of 20; the longest " << *std::max_element(waits.begin(), waits.end()) << " s";
    EXPECT_GT(statusEvents, 0) << "a viewer received no status";
    EXPECT_TRUE(abuser->wrong.empty()) << abuser->wrong.size() << " unanswered, the first: " << abuser->wrong.front();
    EXPECT_GT(abuser->answered431, 0);
    EXPECT_GT(abuser->ranges, 0);
    const long c431 = live.at("console_431_answers").get<long>(), c414 = live.at("console_414_answers").get<long>();
    EXPECT_GE(c431, abuser->answered431 + abuser->endlessAnswered);
    EXPECT_LE(c431, abuser->answered431 + abuser->endless);
    EXPECT_EQ(c414, abuser->answered414);

    // The figures, for a reader of the log.
    std::printf("first frame seen %.2f s after the start; frames %ld recorded of %ld read, %ld dropped; spreads.jsonl %.1f KB; viewer's /api/state median %.2f ms, longest %.2f ms; stop %.3f s; "
                "control: %ld sent, %ld accepted, %ld applied, %ld coalesced, %ld dropped; console: %ld 431, %ld 414, %ld cut at the deadline, "
                "%ld slow connections opened again after their cut before the stop\n",
                firstSeen, recorded, read, frames.at("dropped").get<long>(), static_cast<double>(fs::file_size(out / "spreads.jsonl")) / 1e3, 1e3 * median(waits), 1e3 * *std::max_element(waits.begin(), waits.end()),
                stopSeconds, flood->setsSent(), accepted, applied, coalesced, dropped, c431, c414,
                live.at("console_requests_timed_out").get<long>(), reopened);
}

}  // namespace
