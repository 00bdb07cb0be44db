// A console serving made-up frames and status, for the browser test: the page's own behaviour
// (the outlines badge, the plots across a reconnect, the login) without a plugin in the way.
//     console_fixture [--host H] [--port P] [--token-file F] [--outlines-dropped N]
// prints "console_fixture: console: URL" on stderr, then publishes 30 frames a second (frame i has
// i % 7 blobs and a plugin time of i ms, so that every plot point names its frame) and the status
// every quarter second, until SIGINT or SIGTERM.
#include "velsark_console.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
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
    std::vector<ParameterState> parameters = {{"Threshold", 0.5f, "0.500000", "127.5", "continuous", 0, 1, 1.0 / 255, ""}};
    std::mutex mutex;
    const ChangeHook apply = [&](ParameterChanges changes) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [name, value] : changes)
            for (auto& p : parameters)
                if (p.name == name) p.value = value;
        std::promise<std::vector<ParameterState>> done;
        done.set_value(parameters);
        return done.get_future();
    };
    try {
        Console console(options, parameters, apply);
        std::fprintf(stderr, "console_fixture: console: %s\n", console.url().c_str());
        std::fflush(stderr);
        const auto started = std::chrono::steady_clock::now();
        for (long frame = 0; stopSignal == 0; ++frame) {
            FrameState state;
            state.frame = frame;
            state.seconds = frame / 30.0;
            state.pluginMs = static_cast<double>(frame);
            state.blobs.resize(static_cast<size_t>(frame % 7));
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
