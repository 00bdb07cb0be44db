// A console serving made-up frames and status, for the browser test: the page's own behaviour
// (the outlines badge, the plots across a reconnect, the login, the blob table and overlay, the host
// settings and relearning, the second picture, the corner picking) without a plugin in the way.
//     console_fixture [--host H] [--port P] [--token-file F] [--outlines-dropped N]
// prints "console_fixture: console: URL" on stderr, then publishes 30 frames a second and the
// status every quarter second, until SIGINT or SIGTERM.
//   - Frame i has i % 7 blobs and a plugin time of i ms, so that every plot point names its frame.
//     Blob k of a frame has ID 50 + k, area (k + 1) / 100 (so the later the larger), is selected but
//     for k = 1, and has track 100 + k for even k and none for odd k; its centre is drawn at
//     (0.1 + 0.12 k, 0.5) of the picture.
//   - The pictures are 640 x 480: the input blue, the returned picture white, the prepared one gray
//     (128).
//   - Besides "Threshold" it offers two host settings: "velsark-host/blur" (0 to 50; a value beyond
//     is refused with the reason) and "velsark-host/background", a state whose relearn sets it to
//     "learning" and counts the relearns in its value.
#include "velsark_console.h"

#include <opencv2/core.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

volatile std::sig_atomic_t stopSignal = 0;
void stop(int signal) { stopSignal = signal; }

}  // namespace

int main(int argc, char** argv) {
    using namespace velsark::console;
    Console::Options options;
    uint64_t outlinesDropped = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--host") == 0) options.host = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0) options.port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--token-file") == 0) options.tokenFile = argv[i + 1];
        else if (std::strcmp(argv[i], "--outlines-dropped") == 0) outlinesDropped = std::strtoull(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "console_fixture: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    std::vector<ParameterState> parameters = {
        {"Threshold", 0.5f, "0.500000", "127.5", "continuous", 0, 1, 1.0 / 255, "", "plugin", ""},
        {"velsark-host/blur", 0.0f, "off", "", "continuous", 0, 50, 0, "Gaussian sigma", "host", ""},
        {"velsark-host/background", 0.0f, "ready", "", "state", 0, 0, 0, "the background's state", "host", "relearn"}};
    std::mutex mutex;
    const auto answer = [&] {
        std::promise<std::vector<ParameterState>> done;
        done.set_value(parameters);
        return done.get_future();
    };
    const ChangeHook apply = [&](ParameterChanges changes) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [name, value] : changes)
            for (auto& p : parameters)
                if (p.name == name && p.group == "host" && (value < p.min || value > p.max))
                    throw std::invalid_argument(name + ": expects 0 to 50, got " + std::to_string(static_cast<int>(value)));
        for (const auto& [name, value] : changes)
            for (auto& p : parameters)
                if (p.name == name) {
                    p.value = value;
                    if (p.group == "host") p.display = value == 0 ? "off" : std::to_string(static_cast<int>(value)) + " px";
                }
        return answer();
    };
    const RelearnHook relearn = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        parameters.back().value += 1;
        parameters.back().display = "learning";
        return answer();
    };
    try {
        Console console(options, parameters, apply, relearn);
        const cv::Mat input(480, 640, CV_8UC3, cv::Scalar(200, 60, 20)), returned(480, 640, CV_8UC3, cv::Scalar::all(255)),
            prepared(480, 640, CV_8UC3, cv::Scalar::all(128));
        std::fprintf(stderr, "console_fixture: console: %s\n", console.url().c_str());
        std::fflush(stderr);
        const auto started = std::chrono::steady_clock::now();
        for (long frame = 0; stopSignal == 0; ++frame) {
            FrameState state;
            state.frame = frame;
            state.seconds = frame / 30.0;
            state.pluginMs = static_cast<double>(frame);
            state.blobs.resize(static_cast<size_t>(frame % 7));
            for (size_t k = 0; k < state.blobs.size(); ++k) {
                BlobState& b = state.blobs[k];
                b.id = static_cast<int32_t>(50 + k);
                b.area = static_cast<float>(k + 1) / 100.0f;
                b.selected = k != 1;
                b.track = k % 2 == 0 ? static_cast<long>(100 + k) : 0;
                b.screenX = 0.1 + 0.12 * static_cast<double>(k);
                b.screenY = 0.5;
                b.screenMajor = 40;
                b.screenMinor = 20;
                b.screenFinite = true;
            }
            if (console.wantsPictures(std::chrono::steady_clock::now()))
                console.publishPictures(input, returned, console.wantsPrepared() ? &prepared : nullptr);
            console.publishFrame(std::move(state));
            if (frame % 8 == 0) {
                StatusState status;
                status.input = "made-up frames";
                status.frames = frame + 1;
                status.fps = 30;
                status.outlinesDropped = outlinesDropped;
                console.publishStatus(std::move(status));
            }
            std::this_thread::sleep_until(started + std::chrono::microseconds((frame + 1) * 1000000 / 30));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "console_fixture: %s\n", e.what());
        return 1;
    }
    return 128 + stopSignal;
}
