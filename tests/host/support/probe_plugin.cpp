// A stand-in plugin for the host's tests: it takes 32-bit frames only, publishes what it was handed
// (bit depth, size, the bytes of the first and the last stored row) and inverts every byte it got.
// A "Gain" of -N makes it a plugin that fails mid-run: it refuses every frame after the first N.
#include "hostkit.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using namespace velsark;  // hostkit::

namespace {

// Answers the host's calls through one entry point, plugMain, which switches on the call code and
// looks up the instance by id. Instantiating puts a Probe in a shared map; processing a frame
// fills that probe's output vectors and then changes the frame in place; later calls hand out the
// vectors' sizes and addresses. A caller that reads outputs while another thread processes has to
// hold the instance's lock through FF_LOCK, because the output calls take no lock themselves.
constexpr uint32_t kOutputs = 4;
const char kOutputNames[kOutputs][16] = {"Bit Depth", "Frame Size", "First Row", "Last Row"};
const char kParameterName[16] = {'G', 'a', 'i', 'n'};
// Static storage matters here and for the names above: plugMain hands out their addresses, which
// must outlive the call.
const PlugInfoStruct kInfo = {2, 201, {'P', 'R', 'B', 'E'}, {'H', 'o', 's', 't', ' ', 'P', 'r', 'o', 'b', 'e'}, 0};

struct Probe {
    uint32_t width, height, depth;
    // Recursive, so that a thread already holding it through FF_LOCK can still process a frame
    // without deadlocking on itself.
    std::recursive_mutex lock;
    // Indexed like kOutputNames, and empty until the first accepted frame, so the slice counts
    // start at 0.
    std::vector<float> outputs[kOutputs];
    float gain = 0.0f;
    long processed = 0;
    char display[16] = "probe";
};

// The mutex makes a Probe impossible to copy or move, so the map owns each one through a pointer.
std::map<uint32_t, std::unique_ptr<Probe>> probes;
uint32_t nextId = 1;

using hostkit::addressWord;
using hostkit::numberWord;

// Gives null for an id that was never issued or is already erased; callers must check before using
// it.
Probe* find(FFMixed id) {
    const auto it = probes.find(id.UIntValue);
    return it == probes.end() ? nullptr : it->second.get();
}

std::vector<float> bytesAt(const uint8_t* p, size_t n) { return std::vector<float>(p, p + n); }

FFMixed process(Probe& probe, uint8_t* frame) {
    std::lock_guard<std::recursive_mutex> hold(probe.lock);
    // With a gain of -3, frames pass while processed is 0, 1 and 2, and the next is refused. A
    // refused frame leaves the counter, the outputs and the pixels as they were; a gain of zero or
    // more refuses nothing.
    if (probe.gain < 0 && static_cast<float>(probe.processed) >= -probe.gain) return numberWord(FF_FAIL);
    ++probe.processed;
    const size_t stride = 4u * probe.width;  // 32-bit rows need no padding
    probe.outputs[0] = {static_cast<float>(probe.depth)};
    probe.outputs[1] = {static_cast<float>(probe.width), static_cast<float>(probe.height)};
    // Both rows are copied before the inversion below, so the outputs show the bytes as received,
    // one float per byte.
    probe.outputs[2] = bytesAt(frame, stride);
    probe.outputs[3] = bytesAt(frame + stride * (probe.height - 1), stride);
    for (size_t i = 0; i < stride * probe.height; ++i) frame[i] = static_cast<uint8_t>(255 - frame[i]);
    return numberWord(FF_SUCCESS);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) FFMixed plugMain(uint32_t code, FFMixed input, FFMixed id) {
    switch (code) {
        case FF_GETINFO: return addressWord(&kInfo);
        case FF_INITIALISE:
        case FF_DEINITIALISE: return numberWord(FF_SUCCESS);
        case FF_GETNUMPARAMETERS: return numberWord(1);
        case FF_GETPARAMETERNAME: return input.UIntValue == 0 ? addressWord(kParameterName) : numberWord(FF_FAIL);
        case FF_GETPARAMETERDEFAULT: return numberWord(0);
        case FF_GETPARAMETERTYPE: return numberWord(FF_TYPE_STANDARD);
        case FF_GETPLUGINCAPS: return numberWord(input.UIntValue == FF_CAP_32BITVIDEO ? 1 : 0);
        case FF_INSTANTIATE: {
            VideoInfoStruct format;
            std::memcpy(&format, input.PointerValue, sizeof format);
            // Refused before anything is allocated, so a failed attempt uses up no id; this agrees
            // with the single depth reported by FF_GETPLUGINCAPS.
            if (format.bitDepth != 2) return numberWord(FF_FAIL);
            auto probe = std::make_unique<Probe>();
            probe->width = format.frameWidth;
            probe->height = format.frameHeight;
            probe->depth = format.bitDepth;
            probes[nextId] = std::move(probe);
            return numberWord(nextId++);
        }
        // Erasing frees the output vectors, so addresses from FF_GETOUTPUT die with the instance.
        // An unknown id also answers success.
        case FF_DEINSTANTIATE: probes.erase(id.UIntValue); return numberWord(FF_SUCCESS);
        case FF_PROCESSFRAME: {
            Probe* probe = find(id);
            return probe ? process(*probe, static_cast<uint8_t*>(input.PointerValue)) : numberWord(FF_FAIL);
        }
        case FF_SETPARAMETER: {
            Probe* probe = find(id);
            if (probe == nullptr) return numberWord(FF_FAIL);
            SetParameterStruct request;
            std::memcpy(&request, input.PointerValue, sizeof request);
            // Stored without clamping, since the negative values are what make process() refuse
            // frames.
            probe->gain = request.value;
            return numberWord(FF_SUCCESS);
        }
        case FF_GETPARAMETER: {
            Probe* probe = find(id);
            FFMixed word = numberWord(0);
            // Copies the float's bits instead of converting its value: -3.0 comes back as
            // 0xC0400000. An unknown id yields 0.
            if (probe) std::memcpy(&word, &probe->gain, sizeof probe->gain);
            return word;
        }
        case FF_GETPARAMETERDISPLAY: {
            Probe* probe = find(id);
            return probe ? addressWord(probe->display) : numberWord(FF_FAIL);
        }
        case FF_LOCK: {
            Probe* probe = find(id);
            if (probe == nullptr) return numberWord(FF_FAIL);
            // A non-zero byte locks, waiting for a frame in progress on another thread; zero
            // unlocks, which must happen on the thread that locked.
            if (*static_cast<const uint8_t*>(input.PointerValue)) probe->lock.lock();
            else probe->lock.unlock();
            return numberWord(FF_SUCCESS);
        }
        case FF_GETNUMOUTPUTS: return numberWord(kOutputs);
        case FF_GETOUTPUTNAME: return input.UIntValue < kOutputs ? addressWord(kOutputNames[input.UIntValue]) : numberWord(FF_FAIL);
        case FF_GETOUTPUTTYPE: return numberWord(FF_TYPE_STANDARD);
        case FF_GETOUTPUTSLICECOUNT: {
            Probe* probe = find(id);
            if (probe == nullptr || input.UIntValue >= kOutputs) return numberWord(FF_FAIL);
            // Counted in floats: a 640-pixel-wide frame gives 1, 2, 2560 and 2560.
            return numberWord(static_cast<uint32_t>(probe->outputs[input.UIntValue].size()));
        }
        case FF_GETOUTPUT: {
            Probe* probe = find(id);
            if (probe == nullptr || input.UIntValue >= kOutputs) return numberWord(FF_FAIL);
            // Points into the live vector, which the next processed frame may reallocate, so copy
            // the values before then.
            return addressWord(probe->outputs[input.UIntValue].data());
        }
        default: return numberWord(FF_FAIL);
    }
}
