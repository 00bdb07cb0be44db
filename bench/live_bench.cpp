// The host's extra time per frame for live output, beside the plugin's own time for the same frames:
// reading the spreads out of the plugin, handing them to the publisher's queue, encoding TUIO or
// OSC and sending to a socket on loopback; and the blobs' on-screen geometry that blobs.csv, TUIO
// and the console share, from the outlines and, beside it, from the published measures alone. And
// the delay from a frame's arrival to its datagrams leaving, with the plugin, the publisher's thread
// and its queue running as in a live run.
#include "bench_scene.h"
#include "hostkit.h"
#include "live.h"
#include "loopback_sink.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <opencv2/imgproc.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace velsark;  // hostkit::, live::

namespace {

using benchscene::plugin;
using benchscene::Sink;

// The frame benchmark's scenes, each frame also processed once by an instance of its own that keeps
// that frame's spreads, for the encoders to read.
struct Scene {
    const benchscene::Scene& frames;
    std::vector<std::unique_ptr<hostkit::Instance>> after;
};

const Scene& sceneFor(int width, int height, size_t blobs) {
    // The plugin first, so that it outlives the instances of the scenes at exit.
    static const hostkit::PluginFile& loaded = plugin();
    (void)loaded;
    static std::vector<std::unique_ptr<Scene>> made;
    const benchscene::Scene& frames = benchscene::sceneFor(width, height, blobs);
    for (const auto& s : made)
        if (&s->frames == &frames) return *s;
    auto scene = std::make_unique<Scene>(Scene{frames, {}});
    for (const auto& hostFrame : frames.frames) {
        auto instance = std::make_unique<hostkit::Instance>(plugin(), uint32_t(width), uint32_t(height));
        instance->setParameter("Max Countours", float(blobs));
        std::vector<uint8_t> frame = hostFrame;
        instance->processFrame(frame.data());
        scene->after.push_back(std::move(instance));
    }
    made.push_back(std::move(scene));
    return *made.back();
}

// The spreads as the run loop reads them: under the instance's lock, into vectors kept from frame
// to frame.
void readSpreads(const hostkit::Instance& instance, live::Spreads& out) {
    static const struct {
        const char* name;
        std::vector<float> live::Spreads::*into;
    } kSpreads[] = {{"Contours X", &live::Spreads::contoursX}, {"Contours Y", &live::Spreads::contoursY},
                    {"Contours BinSize", &live::Spreads::binSize}, {"X", &live::Spreads::x},
                    {"Y", &live::Spreads::y},                   {"Width", &live::Spreads::width},
                    {"Height", &live::Spreads::height},         {"Orientation", &live::Spreads::orientation},
                    {"Area", &live::Spreads::area},             {"ID", &live::Spreads::id}};
    static const std::vector<uint32_t> indices = [] {
        std::vector<uint32_t> found;
        for (const auto& s : kSpreads) found.push_back(plugin().outputIndex(s.name));
        return found;
    }();
    const hostkit::Instance::Hold hold(instance);
    for (size_t k = 0; k < indices.size(); ++k) {
        std::vector<float>& into = out.*kSpreads[k].into;
        const uint32_t count = instance.spreadCount(indices[k]);
        const float* values = instance.spreadValues(indices[k]);
        if (count == FF_FAIL || values == nullptr)
            into.clear();
        else
            into.assign(values, values + count);
    }
}

void pluginFrames(benchmark::State& state, int width, int height, size_t blobs) {
    const Scene& scene = sceneFor(width, height, blobs);
    const hostkit::Instance instance(plugin(), uint32_t(width), uint32_t(height));
    instance.setParameter("Max Countours", float(blobs));
    benchscene::runFrames(state, scene.frames, [&](uint8_t* frame) { instance.processFrame(frame); });
    state.counters["blobs"] = double(instance.spread("Contours BinSize").size());
}

enum class Kind { Tuio, Osc };

// The host's extra work for one frame, on the analysis thread and the publisher's together.
void extraPerFrame(benchmark::State& state, int width, int height, size_t blobs, Kind kind, size_t mtu, bool contours) {
    const Scene& scene = sceneFor(width, height, blobs);
    Sink sink;
    live::UdpSender sender({sink.target()});
    std::unique_ptr<live::TuioEncoder> tuio;
    std::unique_ptr<live::OscEncoder> osc;
    if (kind == Kind::Tuio) tuio = std::make_unique<live::TuioEncoder>(live::TuioOptions{"velsark@127.0.0.1", mtu, 200, 0});
    if (kind == Kind::Osc) osc = std::make_unique<live::OscEncoder>(live::OscOptions{mtu, contours});
    live::Frame read, queued;
    read.frameWidth = queued.frameWidth = width;
    read.frameHeight = queued.frameHeight = height;
    live::Datagrams out;
    int64_t number = 0;
    size_t datagrams = 0;
    for (auto _ : state) {
        const hostkit::Instance& instance = *scene.after[size_t(number) % scene.after.size()];
        readSpreads(instance, read.spreads);
        read.number = number;
        read.seconds = double(number) / 30;
        queued = read;  // into the publisher's queue
        if (tuio) tuio->encode(queued, out);
        if (osc) osc->encode(queued, out);
        sender.send(out);
        ++number;
        state.PauseTiming();
        datagrams += sink.drain();
        state.ResumeTiming();
    }
    state.counters["datagrams_per_frame"] = double(datagrams) / double(number);
    state.counters["send_errors"] = double(sender.errors());
}

// Every blob's on-screen geometry of one frame, as the run loop and the TUIO encoder each make it:
// measured on the outlines, or (without them) rebuilt from the published measures.
void screenGeometry(benchmark::State& state, int width, int height, size_t blobs, bool outlines) {
    const Scene& scene = sceneFor(width, height, blobs);
    std::vector<live::Spreads> frames(scene.after.size());
    for (size_t k = 0; k < frames.size(); ++k) {
        readSpreads(*scene.after[k], frames[k]);
        if (!outlines) {
            frames[k].contoursX.clear();
            frames[k].contoursY.clear();
            frames[k].binSize.clear();
        }
    }
    std::vector<hostkit::ScreenBlob> out;
    size_t k = 0, measured = 0, points = 0;
    for (auto _ : state) {
        const live::Spreads& sp = frames[k++ % frames.size()];
        hostkit::screenBlobs({sp.x, sp.y, sp.width, sp.height, sp.orientation, sp.area, sp.contoursX, sp.contoursY, sp.binSize},
                             sp.blobs(), true, width, height, out);
        benchmark::DoNotOptimize(out.data());
        measured += sp.blobs();
        points += sp.contoursX.size();
    }
    state.counters["blobs"] = benchmark::Counter(double(measured), benchmark::Counter::kAvgIterations);
    state.counters["points_per_blob"] = measured ? double(points) / double(measured) : 0.0;
}

// A live run's analysis thread at full speed: a frame arrives, the plugin processes it, its
// spreads go to the publisher (TUIO and OSC), whose thread sends them; the delay is the
// publisher's own count from arrival to the last datagram leaving.
void delay(benchmark::State& state, int width, int height, size_t blobs, size_t oscMtu) {
    const Scene& scene = sceneFor(width, height, blobs);
    Sink tuioSink, oscSink;
    std::atomic<bool> running{true};
    std::thread drainer([&] {
        pollfd p[2] = {{tuioSink.fd(), POLLIN, 0}, {oscSink.fd(), POLLIN, 0}};
        while (running.load()) {
            if (poll(p, 2, 20) > 0) {
                tuioSink.drain();
                oscSink.drain();
            }
        }
    });
    live::PublisherSetup setup;
    setup.tuioTargets = {tuioSink.target()};
    setup.tuio.source = "velsark@127.0.0.1";
    setup.oscTargets = {oscSink.target()};
    setup.osc.mtu = oscMtu;
    auto publisher = std::make_unique<live::Publisher>(setup);
    const hostkit::Instance instance(plugin(), uint32_t(width), uint32_t(height));
    instance.setParameter("Max Countours", float(blobs));
    std::vector<uint8_t> frame(scene.frames.frames[0].size());
    live::Frame read;
    read.frameWidth = width;
    read.frameHeight = height;
    int64_t number = 0;
    double pluginSeconds = 0;
    for (auto _ : state) {
        std::memcpy(frame.data(), scene.frames.frames[size_t(number) % scene.frames.frames.size()].data(), frame.size());
        read.arrival = live::Clock::now();
        instance.processFrame(frame.data());
        pluginSeconds += std::chrono::duration<double>(live::Clock::now() - read.arrival).count();
        readSpreads(instance, read.spreads);
        read.number = number;
        read.seconds = double(number) / 30;
        publisher->publish(read);
        ++number;
    }
    publisher->finish("end of input");
    const live::PublisherStats s = publisher->stats();
    running = false;
    drainer.join();
    state.counters["plugin_us"] = pluginSeconds / double(number) * 1e6;
    state.counters["delay_median_us"] = s.delay.median * 1e6;
    state.counters["delay_p95_us"] = s.delay.p95 * 1e6;
    state.counters["frames_dropped"] = double(s.framesDropped);
    state.counters["send_errors"] = double(s.sendErrors);
}

void registerCases() {
    const auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMicrosecond)->UseRealTime();
    };
    add("live/640x480/blobs:10/plugin", [](benchmark::State& s) { pluginFrames(s, 640, 480, 10); });
    add("live/640x480/blobs:10/tuio", [](benchmark::State& s) { extraPerFrame(s, 640, 480, 10, Kind::Tuio, 1472, false); });
    add("live/640x480/blobs:10/osc", [](benchmark::State& s) { extraPerFrame(s, 640, 480, 10, Kind::Osc, 1472, false); });
    add("live/1280x720/blobs:1000/plugin", [](benchmark::State& s) { pluginFrames(s, 1280, 720, 1000); });
    add("live/1280x720/blobs:1000/tuio", [](benchmark::State& s) { extraPerFrame(s, 1280, 720, 1000, Kind::Tuio, 1472, false); });
    add("live/1280x720/blobs:1000/osc_65507", [](benchmark::State& s) { extraPerFrame(s, 1280, 720, 1000, Kind::Osc, 65507, false); });
    add("live/1280x720/blobs:1000/osc_1472", [](benchmark::State& s) { extraPerFrame(s, 1280, 720, 1000, Kind::Osc, 1472, false); });
    add("live/1280x720/blobs:1000/osc_contours_65507",
        [](benchmark::State& s) { extraPerFrame(s, 1280, 720, 1000, Kind::Osc, 65507, true); });
    add("live/640x480/blobs:10/screen_outlines", [](benchmark::State& s) { screenGeometry(s, 640, 480, 10, true); });
    add("live/640x480/blobs:10/screen_measures", [](benchmark::State& s) { screenGeometry(s, 640, 480, 10, false); });
    add("live/1280x720/blobs:1000/screen_outlines", [](benchmark::State& s) { screenGeometry(s, 1280, 720, 1000, true); });
    add("live/1280x720/blobs:1000/screen_measures", [](benchmark::State& s) { screenGeometry(s, 1280, 720, 1000, false); });
    add("live/640x480/blobs:10/delay", [](benchmark::State& s) { delay(s, 640, 480, 10, 1472); });
    add("live/1280x720/blobs:1000/delay", [](benchmark::State& s) { delay(s, 1280, 720, 1000, 65507); });
}

}  // namespace

int main(int argc, char** argv) {
    registerCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
