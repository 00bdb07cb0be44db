// What running inside a media host costs beyond the plugin's own time, at 1280 x 720, beside a
// plain copy of the same frame in the same run: the GStreamer element (through GstHarness, in place
// on BGRx and BGR, with its message and region metas), the frei0r filter (through its f0r_update,
// in and out apart, without and with its OSC side channel), and mediakit's filter alone, which the
// two share: the plugin's frame pipeline run on the host's top-down rows through a negative stride,
// and the spreads copied out. The plugin's own time is the same linked code through plugMain on the
// plugin's own layout (bottom row first, in place).
// Scenes: the benchmarks' shared ones (bench_scene.h), "Max Countours" at the media hosts' 100000.
#include "bench_scene.h"
#include "loopback_sink.h"
#include "mediakit.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/gstvideometa.h>
#include <gst/video/video.h>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <frei0r.h>
}

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace velsark;  // hostkit::, mediakit::

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr float kMaxContours = 100000;

// The scene's frames top-down, as media hosts hold them: BGR and BGRA with tight rows.
struct Pictures {
    std::vector<cv::Mat> bgr, bgra;
};

const Pictures& picturesFor(size_t blobs) {
    static std::vector<std::pair<size_t, std::unique_ptr<Pictures>>> made;
    for (const auto& [b, p] : made)
        if (b == blobs) return *p;
    auto pictures = std::make_unique<Pictures>();
    for (int f = 0; f < benchscene::kSceneFrames; ++f) {
        cv::Mat bgr = benchscene::scenePicture(kWidth, kHeight, blobs, f), bgra;
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        pictures->bgr.push_back(bgr);
        pictures->bgra.push_back(bgra);
    }
    made.emplace_back(blobs, std::move(pictures));
    return *made.back().second;
}

const std::vector<cv::Mat>& framesOf(const Pictures& p, bool bgra) { return bgra ? p.bgra : p.bgr; }

mediakit::Settings mediaSettings() {
    mediakit::Settings s{};
    const auto& table = mediakit::linkedPlugin().parameters();
    for (size_t i = 0; i < s.size(); ++i) s[i] = table[i].name == "Max Countours" ? kMaxContours : table[i].defaultValue;
    return s;
}

size_t blobsOf(const benchmark::State& state) { return size_t(state.range(0)); }
bool isBgra(const benchmark::State& state) { return state.range(1) == 32; }

void countBlobs(benchmark::State& state, size_t blobs) { state.counters["blobs"] = double(blobs); }

// The plugin's own time: its frame on its own layout (bottom row first), in place; each frame starts
// from a fresh copy outside the timing.
void BM_plugin(benchmark::State& state) {
    const bool bgra = isBgra(state);
    const hostkit::Instance instance(mediakit::linkedPlugin(), kWidth, kHeight, bgra ? FF_DEPTH_32 : FF_DEPTH_24);
    instance.setParameter("Max Countours", kMaxContours);
    std::vector<std::vector<uint8_t>> frames;
    for (const cv::Mat& p : framesOf(picturesFor(blobsOf(state)), bgra)) frames.push_back(hostkit::toHostFrame(p));
    std::vector<uint8_t> work(frames[0].size());
    size_t f = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), frames[f].data(), work.size());
        f = (f + 1) % frames.size();
        state.ResumeTiming();
        instance.processFrame(work.data());
        benchmark::ClobberMemory();
    }
    countBlobs(state, instance.spreadCount(instance.plugin().outputIndex("X")));
}

// A plain copy of the same frame, the unit of the goal.
void BM_copy(benchmark::State& state) {
    const auto& frames = framesOf(picturesFor(blobsOf(state)), isBgra(state));
    std::vector<uint8_t> to(frames[0].total() * frames[0].elemSize());
    size_t f = 0;
    for (auto _ : state) {
        std::memcpy(to.data(), frames[f].data, to.size());
        f = (f + 1) % frames.size();
        benchmark::ClobberMemory();
    }
}

// mediakit's filter in place on a top-down picture: the pipeline on the host's rows and the spreads.
void BM_mediakit(benchmark::State& state) {
    const bool bgra = isBgra(state);
    const auto& frames = framesOf(picturesFor(blobsOf(state)), bgra);
    mediakit::Filter filter(kWidth, kHeight, bgra ? mediakit::PixelFormat::kBgra : mediakit::PixelFormat::kBgr);
    const mediakit::Settings settings = mediaSettings();
    cv::Mat work = frames[0].clone();
    size_t f = 0;
    for (auto _ : state) {
        state.PauseTiming();
        frames[f].copyTo(work);
        f = (f + 1) % frames.size();
        state.ResumeTiming();
        filter.process(settings, mediakit::Picture{work.data, ptrdiff_t(work.step)});
        benchmark::ClobberMemory();
    }
    countBlobs(state, filter.blobs());
}

// The element in a harness: a buffer pushed in and pulled out, in place (the buffer is the
// harness's alone, so nothing copies it); range(2) == 1 with its message built and posted and its
// metas added (the defaults), 0 with both left out.
void BM_element(benchmark::State& state) {
    const bool bgrx = isBgra(state);
    const auto& frames = framesOf(picturesFor(blobsOf(state)), bgrx);
    GstHarness* harness = gst_harness_new_parse(state.range(2) == 1 ? "velsarkfill" : "velsarkfill post-messages=0 region-metas=0");
    const std::string caps = std::string("video/x-raw,format=") + (bgrx ? "BGRx" : "BGR") + ",width=" + std::to_string(kWidth) +
                             ",height=" + std::to_string(kHeight) + ",framerate=30/1";
    gst_harness_set_caps_str(harness, caps.c_str(), caps.c_str());
    GstVideoInfo info;
    gst_video_info_set_format(&info, bgrx ? GST_VIDEO_FORMAT_BGRx : GST_VIDEO_FORMAT_BGR, kWidth, kHeight);
    size_t f = 0, blobs = 0;
    GstClockTime time = 0;
    for (auto _ : state) {
        state.PauseTiming();
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        const cv::Mat& picture = frames[f];
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(map.data + size_t(y) * size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)), picture.ptr(y),
                        picture.cols * picture.elemSize());
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = time;
        time += GST_SECOND / 30;
        f = (f + 1) % frames.size();
        state.ResumeTiming();
        gst_harness_push(harness, buffer);
        GstBuffer* out = gst_harness_pull(harness);
        state.PauseTiming();
        blobs = gst_buffer_get_n_meta(out, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE);
        gst_buffer_unref(out);
        state.ResumeTiming();
    }
    gst_harness_teardown(harness);
    countBlobs(state, blobs);
}

// The frei0r filter's file, loaded as its hosts load it.
struct Frei0rFile {
    Frei0rFile() : handle(dlopen(VELSARK_FREI0R_FILE, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) throw std::runtime_error(dlerror());
        construct = reinterpret_cast<decltype(construct)>(dlsym(handle, "f0r_construct"));
        destruct = reinterpret_cast<decltype(destruct)>(dlsym(handle, "f0r_destruct"));
        setParam = reinterpret_cast<decltype(setParam)>(dlsym(handle, "f0r_set_param_value"));
        update = reinterpret_cast<decltype(update)>(dlsym(handle, "f0r_update"));
        auto init = reinterpret_cast<int (*)()>(dlsym(handle, "f0r_init"));
        if (!construct || !destruct || !setParam || !update || !init || init() != 1) throw std::runtime_error("not a frei0r filter");
    }
    void* handle;
    f0r_instance_t (*construct)(unsigned, unsigned);
    void (*destruct)(f0r_instance_t);
    void (*setParam)(f0r_instance_t, f0r_param_t, int);
    void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*);
};

const Frei0rFile& frei0rFile() {
    static const Frei0rFile file;
    return file;
}

// f0r_update from the picture into a frame of its own, as ffmpeg, GStreamer and MLT call it; with
// range(1) == 1 its OSC goes to a socket on loopback that is emptied outside the timing.
void BM_frei0r(benchmark::State& state) {
    const auto& frames = picturesFor(blobsOf(state)).bgra;
    const Frei0rFile& file = frei0rFile();
    f0r_instance_t instance = file.construct(kWidth, kHeight);
    const bool osc = state.range(1) == 1;
    benchscene::Sink receiver;
    const std::string target = receiver.target().text;
    if (osc) {
        const char* text = target.c_str();
        file.setParam(instance, &text, int(mediakit::kParameters));  // "osc", after the plugin's eight
    }
    std::vector<uint32_t> out(size_t(kWidth) * kHeight);
    size_t f = 0;
    double time = 0;
    for (auto _ : state) {
        file.update(instance, time, reinterpret_cast<const uint32_t*>(frames[f].data), out.data());
        benchmark::ClobberMemory();
        f = (f + 1) % frames.size();
        time += 1.0 / 30;
        if (osc) {
            state.PauseTiming();
            receiver.drain();
            state.ResumeTiming();
        }
    }
    file.destruct(instance);
}

void sceneArguments(benchmark::internal::Benchmark* b) {
    for (int blobs : {10, 1000})
        for (int bits : {24, 32}) b->Args({blobs, bits});
    b->ArgNames({"blobs", "bits"})->Unit(benchmark::kMicrosecond);
}

void elementArguments(benchmark::internal::Benchmark* b) {
    for (int blobs : {10, 1000})
        for (int bits : {24, 32})
            for (int publish : {0, 1}) b->Args({blobs, bits, publish});
    b->ArgNames({"blobs", "bits", "publish"})->Unit(benchmark::kMicrosecond);
}

void frei0rArguments(benchmark::internal::Benchmark* b) {
    for (int blobs : {10, 1000})
        for (int osc : {0, 1}) b->Args({blobs, osc});
    b->ArgNames({"blobs", "osc"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_plugin)->Apply(sceneArguments);
BENCHMARK(BM_copy)->Apply(sceneArguments);
BENCHMARK(BM_mediakit)->Apply(sceneArguments);
BENCHMARK(BM_element)->Apply(elementArguments);
BENCHMARK(BM_frei0r)->Apply(frei0rArguments);

}  // namespace

int main(int argc, char** argv) {
    // The element as built, found through a registry of the benchmark's own.
    setenv("GST_PLUGIN_PATH", VELSARK_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", VELSARK_GST_REGISTRY, 1);
    gst_init(nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
