// velsark-host on a real video at its default settings, against the goals for the host: with
// --frames none the host's own time (what the analysis thread spends on a frame besides the plugin
// call, the run's "write" stage: its frames are read and its files written on threads of their own)
// at most half the plugin's; with the video, the wall time at most
// 1.2 times the larger of decode + plugin and encoding the same returned frames alone. And the live
// delay through the whole host: the video played in real time with TUIO and OSC sent to loopback,
// each frame's delay from its arrival to its last datagram leaving, against the plugin's time.
// Usage: host_bench VIDEO [benchmark flags]
#include "report/report.h"
#include "results/video_encoder.h"

#include <benchmark/benchmark.h>
extern "C" {
#include <libavutil/log.h>
}
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace velsark;  // host::

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string input;
fs::path work;

void runHost(const std::vector<std::string>& args) {
    std::vector<std::string> all = {VELSARK_HOST_PATH, "run", "--input", input, "--force"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("cannot start velsark-host");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("velsark-host failed");
}

nlohmann::json manifest(const fs::path& out) {
    std::ifstream file(out / "run.json");
    return nlohmann::json::parse(file);
}

// One whole run; the time is its wall time, and the counters its stages per frame in milliseconds,
// the count of the outlines "Max Countours" dropped among them (part of the host's time).
void runAndReport(benchmark::State& state, const std::string& frames, const std::vector<std::string>& settings = {}) {
    const fs::path out = work / ("run-" + frames);
    for (auto _ : state) {
        std::vector<std::string> args = {"--frames", frames, "--out", out.string()};
        args.insert(args.end(), settings.begin(), settings.end());
        runHost(args);
        const auto m = manifest(out);
        const double n = m.at("frames").at("read").get<double>();
        const auto& s = m.at("seconds");
        const double wall = s.at("wall").get<double>(), decode = s.at("decode").get<double>(), plugin = s.at("plugin").get<double>();
        state.SetIterationTime(wall);
        state.counters["frames"] = n;
        state.counters["wall_ms"] = 1e3 * wall / n;
        state.counters["decode_ms"] = 1e3 * decode / n;
        state.counters["plugin_ms"] = 1e3 * plugin / n;
        state.counters["host_ms"] = 1e3 * s.at("write").get<double>() / n;
        state.counters["encode_ms"] = 1e3 * s.at("encode").get<double>() / n;
        state.counters["outline_check_ms"] = 1e3 * s.at("outline_check").get<double>() / n;
        state.counters["frames_counted"] = m.at("outline_cap").at("frames_counted").get<double>();
        state.counters["threads"] = m.at("threads").get<double>();
    }
}

void BM_host_frames_none(benchmark::State& state) { runAndReport(state, "none"); }
void BM_host_frames_video(benchmark::State& state) { runAndReport(state, "video"); }
// The outline count at its dearest: at the plugin's own cap of 10 every vtest frame is counted in
// full; with "Show Contours" on the host makes the picture from the input itself.
void BM_host_cap_counted(benchmark::State& state) { runAndReport(state, "none", {"--set", "Max Countours=10"}); }
void BM_host_cap_show_contours(benchmark::State& state) { runAndReport(state, "none", {"--set", "Show Contours=1"}); }

// The returned frames of the default run, as lossless PNG files kept in memory.
const std::vector<std::vector<unsigned char>>& returnedFrames() {
    static const std::vector<std::vector<unsigned char>> frames = [] {
        const fs::path out = work / "run-png";
        runHost({"--frames", "png", "--out", out.string()});
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(out / "frames")) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::vector<std::vector<unsigned char>> bytes;
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return bytes;
    }();
    return frames;
}

// The same encoder as the run's, fed the same frames as fast as it takes them; only its own calls
// are timed.
void BM_encode_alone(benchmark::State& state) {
    const auto& frames = returnedFrames();
    const cv::Mat first = cv::imdecode(frames.front(), cv::IMREAD_COLOR);
    const auto manifestOfRun = manifest(work / "run-png");
    const double fps = manifestOfRun.at("clock").at("frames_per_second").get<double>();
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const fs::path file = work / "alone.mp4";
        fs::remove(file);
        double seconds = 0.0;
        auto start = Clock::now();
        host::VideoEncoder encoder(file, file.string(), first.size(), fps);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        for (const auto& bytes : frames) {
            const cv::Mat frame = cv::imdecode(bytes, cv::IMREAD_COLOR);
            start = Clock::now();
            encoder.write(frame);
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
        }
        start = Clock::now();
        encoder.finish();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["encode_ms"] = 1e3 * seconds / static_cast<double>(frames.size());
    }
}

// A UDP socket on loopback that a thread empties for as long as it lives, as a receiver would.
class Sink {
public:
    Sink() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("cannot bind a socket on loopback");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::vector<char> buffer(70000);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) (void)!recv(fd_, buffer.data(), buffer.size(), 0);
            }
        });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// vtest in real time at 100 frames a second (its first 400 frames), TUIO and OSC to loopback. The
// time reported is the p95 delay; the counters give the median and the plugin's mean time.
void BM_host_realtime_delay(benchmark::State& state) {
    const fs::path out = work / "run-realtime";
    Sink tuio, osc;
    for (auto _ : state) {
        runHost({"--realtime", "--fps", "100", "--limit", "400", "--frames", "none", "--tuio", tuio.target(), "--osc", osc.target(), "--out",
                 out.string()});
        const auto m = manifest(out);
        const auto& delay = m.at("live").at("delay_seconds");
        const double n = m.at("frames").at("read").get<double>();
        state.SetIterationTime(delay.at("p95").get<double>());
        state.counters["frames"] = n;
        state.counters["dropped"] = m.at("frames").at("dropped").get<double>();
        state.counters["delay_median_ms"] = 1e3 * delay.at("median").get<double>();
        state.counters["delay_p95_ms"] = 1e3 * delay.at("p95").get<double>();
        state.counters["plugin_ms"] = 1e3 * m.at("seconds").at("plugin").get<double>() / n;
    }
}

BENCHMARK(BM_host_frames_none)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_frames_video)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_cap_counted)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_cap_show_contours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode_alone)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_realtime_delay)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: host_bench VIDEO [benchmark flags]\n");
        return 2;
    }
    input = argv[1];
    av_log_set_level(AV_LOG_ERROR);  // as in velsark-host: the encoder's statistics are not wanted
    char pattern[] = "/tmp/host-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    work = pattern;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "host_bench: %s\n", error.what());
        fs::remove_all(work);
        return 1;
    }
    benchmark::Shutdown();
    fs::remove_all(work);
    return 0;
}
