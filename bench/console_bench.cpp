// velsark-host's run loop serving its console while it runs free on a file at vtest's size (768 x
// 576), with 10 and 1000 blobs, watched by 0, 1 and 4 viewers: plain HTTP clients that each read the
// event stream on a thread of their own, as fast as it comes. The goal: viewers slow the analysis by
// at most 5 %. The loop is velsark-host's own (RunLoop with its RunConsole, in this process, so that
// no result files are written). The plugin's time from run to run of a fresh instance varies by more
// than the effect measured, so one run takes turns: phases without viewers alternate with phases of
// 1 and of 4, and each is measured apart: the analysis thread's frames per second (every frame's
// whole turn of the loop, reading the raw file in line included, and without the reading), the
// plugin's time, the console's own calls on the analysis thread, and the pictures each viewer got.
// Usage: console_bench [--phase-seconds S] [--cycles K] [benchmark flags]   (defaults 0.2 and 10)
#include "bench_scene.h"
#include "bridges/bridges.h"
#include "cli/cli.h"
#include "inputs/inputs.h"
#include "loop/loop.h"
#include "report/report.h"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace velsark;  // hostkit::, host::

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 768, kHeight = 576;  // vtest.avi's size
constexpr int kClipFrames = 100;            // repeated, as --loop does
constexpr std::array<int, 3> kViewerCounts = {0, 1, 4};

fs::path work;
double phaseSeconds = 0.2;
int cycles = 10;
host::InterruptWatch* interrupts = nullptr;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Uncompressed, so that reading a frame costs little beside the plugin.
const fs::path& clip(int blobs) {
    static std::map<int, fs::path> made;
    auto& path = made[blobs];
    if (!path.empty()) return path;
    path = work / ("clip-" + std::to_string(blobs) + ".avi");
    cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, 0, 25.0, cv::Size(kWidth, kHeight));
    if (!writer.isOpened()) throw std::runtime_error("cannot write " + path.string());
    for (int f = 0; f < kClipFrames; ++f) writer.write(benchscene::scenePicture(kWidth, kHeight, blobs, f));
    return path;
}

// A viewer: reads the event stream until it is closed or the console ends it, counting the pictures.
class Viewer {
public:
    explicit Viewer(int port) : client_("127.0.0.1", port) {
        client_.set_read_timeout(10, 0);
        thread_ = std::thread([this] {
            std::string tail;
            client_.Get("/api/events", [&](const char* data, size_t size) {
                if (!opened_) {
                    opened_ = true;
                    admitted();  // the console counts this viewer from its first bytes on
                }
                tail.append(data, size);
                for (size_t at; (at = tail.find("event: pictures\n")) != std::string::npos; tail.erase(0, at + 16)) {
                    if (++pictures_ == 2) second_ = Clock::now();
                    last_ = Clock::now();
                }
                if (tail.size() > 16) tail.erase(0, tail.size() - 16);
                return true;
            });
            admitted();  // also when the stream failed, so that nobody waits for ever
        });
    }
    ~Viewer() { close(); }
    void waitUntilAdmitted() {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return admitted_; });
    }
    void close() {
        client_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Pictures per second while it watched, once closed: from the second to the last, as the first
    // is the one waiting when it came and the second is due at once.
    double pictureRate() const { return pictures_ > 2 ? (pictures_ - 2) / secondsBetween(second_, last_) : 0.0; }

private:
    void admitted() {
        std::lock_guard<std::mutex> lock(mutex_);
        admitted_ = true;
        wake_.notify_all();
    }
    httplib::Client client_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool admitted_ = false;
    long pictures_ = 0;
    bool opened_ = false;
    Clock::time_point second_{}, last_{};
    std::thread thread_;
};

// One frame's turn of the analysis thread, in seconds: all of it but the reading of the file, the
// plugin's part, and the console's calls.
struct Turn {
    double analysis, plugin, console;
};

// The console as the loop's consumer, its calls timed, and every frame's turn of the loop measured
// and put down to the phase it fell in (none while viewers come and go: label -1).
class PhaseMeter : public host::FrameConsumer {
public:
    explicit PhaseMeter(host::FrameConsumer& console) : console_(console) {}
    void label(int viewers) { label_.store(viewers); }

    bool wantsInput(Clock::time_point now) override {
        const auto t0 = Clock::now();
        const bool wanted = console_.wantsInput(now);
        inConsole_ = secondsBetween(t0, Clock::now());
        return wanted;
    }
    void frameDone(const host::ProcessedFrame& frame) override {
        const auto t0 = Clock::now();
        console_.frameDone(frame);
        const auto t1 = Clock::now();
        const int label = label_.load();
        // The feed reads on a thread of its own, one frame ahead: the turn is the loop's alone.
        if (label >= 0 && label == lastLabel_)
            turns_[label].push_back({secondsBetween(last_, t1), frame.pluginSeconds, inConsole_ + secondsBetween(t0, t1)});
        last_ = t1;
        lastLabel_ = label;
        blobs_ += static_cast<double>(frame.columns.blobCount(frame.record));
        ++frames_;
    }
    double meanBlobs() const { return frames_ > 0 ? blobs_ / static_cast<double>(frames_) : 0.0; }
    // After the run.
    const std::map<int, std::vector<Turn>>& turns() const { return turns_; }

private:
    host::FrameConsumer& console_;
    std::atomic<int> label_{-1};
    int lastLabel_ = -1;
    Clock::time_point last_{};
    double inConsole_ = 0, blobs_ = 0;
    long frames_ = 0;
    std::map<int, std::vector<Turn>> turns_;
};

// Takes the viewers through the phases: none, 1, none, 4, `cycles` times; then ends the feed.
void takeTurns(PhaseMeter& meter, host::FrameFeed& feed, int port, std::vector<double>& pictureRates) {
    std::vector<std::unique_ptr<Viewer>> watching;
    const auto settle = std::chrono::milliseconds(150);  // a closed stream leaves the console at its next event
    for (int k = 0; k < cycles; ++k)
        for (const int viewers : {0, 1, 0, 4}) {
            meter.label(-1);
            while (static_cast<int>(watching.size()) > viewers) {
                watching.back()->close();
                pictureRates.push_back(watching.back()->pictureRate());
                watching.pop_back();
            }
            while (static_cast<int>(watching.size()) < viewers) watching.push_back(std::make_unique<Viewer>(port));
            for (auto& v : watching) v->waitUntilAdmitted();
            std::this_thread::sleep_for(settle);
            meter.label(viewers);
            std::this_thread::sleep_for(std::chrono::duration<double>(phaseSeconds));
        }
    meter.label(-1);
    for (auto& v : watching) {
        v->close();
        pictureRates.push_back(v->pictureRate());
    }
    feed.stop();
}

// One run of the phases on the clip with this many blobs.
void runWatched(benchmark::State& state, int blobs) {
    const hostkit::PluginFile& plugin = benchscene::plugin();
    for (auto _ : state) {
        auto source = host::openFrameSource({clip(blobs).string(), 0, nullptr, {}});
        cv::setNumThreads(host::defaultThreadCount(source->size()));
        const hostkit::Instance instance(plugin, kWidth, kHeight);
        instance.setParameter("Max Countours", 1000.0f);
        std::vector<std::string> outputs;
        for (const auto& o : plugin.outputs()) outputs.push_back(o.name);
        host::ParameterChanges changes(plugin.parameters());
        host::RunLoop loop(instance, FF_DEPTH_24, outputs, changes, plugin.findParameter("Scaled Values"), plugin.path());
        host::RunConsole console(host::ServeSetup{"127.0.0.1:0", 15, 4, "", {}}, changes, plugin.parameters(), true);
        console.describeRun(source->describe(), nullptr);
        host::FrameFeed feed(*source, {false, true, source->framesPerSecond(), 5.0});
        PhaseMeter meter(console);
        loop.addConsumer(meter);
        const std::string url = console.url();
        const int port = std::stoi(url.substr(url.rfind(':') + 1));

        host::RunClock clock(host::RunClock::Source::kOwnTimes, source->framesPerSecond());
        host::Progress progress(std::nullopt);
        std::vector<double> pictureRates;
        std::thread conductor([&] { takeTurns(meter, feed, port, pictureRates); });
        const host::LoopResult result = loop.run(feed, clock, *interrupts, progress, {});
        conductor.join();

        const auto& turns = meter.turns();
        std::map<int, Turn> mean;
        for (const int viewers : kViewerCounts) {
            if (turns.count(viewers) == 0) throw std::runtime_error("no frames measured with " + std::to_string(viewers) + " viewers");
            const std::vector<Turn>& all = turns.at(viewers);
            Turn sum{0, 0, 0};
            for (const Turn& t : all) sum = {sum.analysis + t.analysis, sum.plugin + t.plugin, sum.console + t.console};
            const double n = static_cast<double>(all.size());
            mean[viewers] = {sum.analysis / n, sum.plugin / n, sum.console / n};
            const std::string v = "v" + std::to_string(viewers) + "_";
            state.counters[v + "analysis_fps"] = 1.0 / mean[viewers].analysis;
            state.counters[v + "plugin_us"] = 1e6 * mean[viewers].plugin;
            state.counters[v + "console_us"] = 1e6 * mean[viewers].console;
            state.counters[v + "frames"] = n;
        }
        // How much slower the analysis went with viewers than without.
        for (const int viewers : {1, 4})
            state.counters["slowdown_" + std::to_string(viewers)] = mean[viewers].analysis / mean[0].analysis - 1.0;
        double rate = 0;
        for (double r : pictureRates) rate += r / static_cast<double>(pictureRates.size());
        state.counters["pictures_per_s"] = rate;
        state.counters["blobs"] = meter.meanBlobs();
        state.counters["decode_us"] = 1e6 * result.times.decode / static_cast<double>(result.frames);
        state.SetIterationTime(mean[0].analysis);
    }
}

void registerAll() {
    for (const int blobs : {10, 1000})
        benchmark::RegisterBenchmark(("console/768x576/blobs:" + std::to_string(blobs)).c_str(), runWatched, blobs)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--phase-seconds" && i + 1 < argc) phaseSeconds = std::stod(argv[++i]);
        else if (a == "--cycles" && i + 1 < argc) cycles = std::stoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: console_bench [--phase-seconds S] [--cycles K] [benchmark flags]\n");
            return 2;
        }
    }
    host::InterruptWatch watch;  // before any other thread starts, as in velsark-host
    interrupts = &watch;
    char pattern[] = "/tmp/console-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    work = pattern;
    int status = 0;
    try {
        registerAll();
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "console_bench: %s\n", error.what());
        status = 1;
    }
    benchmark::Shutdown();
    fs::remove_all(work);
    return status;
}
