// A stand-in plugin file that forwards every plugMain call to the real plugin and writes one line per
// call, so the test can see what Gem really sends (words, frame format, teardown) and what it got back.
#include "velsark_fill.h"

#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using Entry = FFMixed (*)(uint32_t, FFMixed, FFMixed);

struct Forward {
    Entry entry = nullptr;
    std::FILE* log = nullptr;
};

// The real plugin and the log file are named by the environment, so one build serves every run.
Forward& forward() {
    static Forward f = [] {
        Forward made;
        const char* target = std::getenv("VELSARK_TRACE_TARGET");
        const char* logPath = std::getenv("VELSARK_TRACE_LOG");
        if (target != nullptr) {
            if (void* library = dlopen(target, RTLD_NOW | RTLD_LOCAL))
                made.entry = reinterpret_cast<Entry>(dlsym(library, "plugMain"));
        }
        if (logPath != nullptr) made.log = std::fopen(logPath, "w");
        return made;
    }();
    return f;
}

uint64_t bitsOf(FFMixed word) {
    uint64_t bits = 0;
    std::memcpy(&bits, &word, sizeof word);
    return bits;
}

void writeCall(std::FILE* log, uint32_t code, FFMixed input, FFMixed instance, FFMixed answer) {
    std::fprintf(log, "call %" PRIu32 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64, code, bitsOf(input),
                 bitsOf(instance), bitsOf(answer));
    if (code == FF_INSTANTIATE && input.PointerValue != nullptr) {
        VideoInfoStruct format;
        std::memcpy(&format, input.PointerValue, sizeof format);
        std::fprintf(log, " format %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32, format.frameWidth,
                     format.frameHeight, format.bitDepth, format.orientation);
    }
    if (code == FF_SETPARAMETER && input.PointerValue != nullptr) {
        SetParameterStruct request;
        std::memcpy(&request, input.PointerValue, sizeof request);
        std::fprintf(log, " set %" PRIu32 " %.9g", request.index, static_cast<double>(request.value));
    }
    std::fputc('\n', log);
    std::fflush(log);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) FFMixed plugMain(uint32_t code, FFMixed input, FFMixed instance) {
    static std::mutex serialise;
    std::lock_guard<std::mutex> hold(serialise);
    Forward& f = forward();
    FFMixed answer;
    std::memset(&answer, 0xFF, sizeof answer);  // a missing target fails every call, visibly
    if (f.entry != nullptr) answer = f.entry(code, input, instance);
    if (f.log != nullptr) writeCall(f.log, code, input, instance, answer);
    return answer;
}
