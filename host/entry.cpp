// plugMain: unpacks the host's words and routes each function code to a typed operation.
#include "instance.h"
#include "tables.h"
#include "velsark_analysis.h"
#include "velsark_fill.h"

#include <cstring>

namespace velsark {
namespace {

// A number travels in the word's 32-bit member; the other half may hold junk.
uint32_t numberOf(FFMixed word) {
    // Copying the first four bytes reads the number whichever member of the union the host wrote.
    uint32_t value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

void* addressOf(FFMixed word) { return word.PointerValue; }

FFMixed answerNumber(uint32_t value) {
    FFMixed answer;
    // Clearing first gives the half that the number does not cover a definite value on 64-bit
    // platforms.
    std::memset(&answer, 0, sizeof answer);
    std::memcpy(&answer, &value, sizeof value);
    return answer;
}

FFMixed answerFloat(float value) {
    // The bits are moved, not converted: 0.5 travels as 0x3F000000, where a conversion to an
    // integer would send 0.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return answerNumber(bits);
}

FFMixed answerAddress(const void* address) {
    FFMixed answer;
    std::memset(&answer, 0, sizeof answer);
    // The cast only fits the pointer to the union's member. The memory stays the plugin's, and the
    // host must not free it.
    answer.PointerValue = const_cast<void*>(address);
    return answer;
}

// For codes that answer an address, failure is therefore not a null pointer: the host has to
// compare the 32-bit member with FF_FAIL.
const FFMixed kFail = answerNumber(FF_FAIL);
const FFMixed kSuccess = answerNumber(FF_SUCCESS);

// The tables are indexed directly, so this check comes before each access. The index is unsigned,
// so a host's -1 arrives as 0xFFFFFFFF and fails the same test.
bool validParameter(uint32_t index) { return index < kParameterCount; }
bool validOutput(uint32_t index) { return index < kOutputCount; }

FFMixed processFrame(uint32_t id, void* frame) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || frame == nullptr) return kFail;
    // The depth is the one given at instantiation, not sent with the frame, so the buffer must
    // have that layout. instantiate() accepts the 16-bit code too, and such an instance fails here
    // at each frame.
    switch (instance->bitDepth) {
        case kDepth24: return answerNumber(processFrame24(*instance, frame));
        case kDepth32: return answerNumber(processFrame32(*instance, frame));
        default: return kFail;  // 16-bit frames are not processed
    }
}

FFMixed instantiateFrom(const void* address) {
    if (address == nullptr) return kFail;
    VideoInfoStruct format{};
    // The host's block needs only 12 readable bytes; orientation stays 0 from the initialisation
    // above.
    std::memcpy(&format, address, 3 * sizeof(uint32_t));  // only width, height and bit depth are read
    return answerNumber(instantiate(format));
}

FFMixed setParameterFrom(uint32_t id, const void* address) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || address == nullptr) return kFail;
    SetParameterStruct request;
    // A copy works for an address of any alignment. The index is inside the block, so it can be
    // checked only after this.
    std::memcpy(&request, address, sizeof request);
    if (!validParameter(request.index)) return kFail;
    // The value is passed on without a range check, nan included.
    setParameter(*instance, request.index, request.value);
    return kSuccess;
}

FFMixed parameterDisplayOf(uint32_t id, uint32_t index) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || !validParameter(index)) return kFail;
    // The text lies in the instance's own buffer: the next display call for the same parameter
    // overwrites it, and it goes when the instance does.
    return answerAddress(parameterDisplay(*instance, index));
}

FFMixed parameterOf(uint32_t id, uint32_t index) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || !validParameter(index)) return kFail;
    return answerFloat(parameterValue(*instance, index));
}

FFMixed lockFrom(uint32_t id, const void* address) {
    if (address == nullptr) return kFail;
    uint8_t take;
    // The word is the address of a flag, not the flag itself, and a single byte is read from it:
    // nonzero takes the lock, 0 releases it.
    std::memcpy(&take, address, 1);
    return lockInstance(id, take) ? kSuccess : kFail;
}

FFMixed outputCountOf(uint32_t id, uint32_t index) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || !validOutput(index)) return kFail;
    // The lock is not taken here. A host should hold it (FF_LOCK) from this call until it has
    // finished reading the values, or a frame in between may change the count or the data.
    return answerNumber(static_cast<uint32_t>(instance->outputs[index].count));
}

FFMixed outputValuesOf(uint32_t id, uint32_t index) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || !validOutput(index)) return kFail;
    // Points into the instance's own array, without a copy.
    return answerAddress(instance->outputs[index].values.data());
}

FFMixed dispatch(uint32_t code, FFMixed input, FFMixed instanceWord) {
    // Decoded for every code, also those without an instance; it merely reads bits, so a
    // meaningless word does no harm until it is looked up.
    const uint32_t id = numberOf(instanceWord);
    switch (code) {
        case FF_GETINFO: return answerAddress(pluginInfo());
        case FF_INITIALISE: initialiseTables(); return kSuccess;
        // Live instances are left alone; each one is released by its own FF_DEINSTANTIATE.
        case FF_DEINITIALISE: return kSuccess;
        case FF_PROCESSFRAME: return processFrame(id, addressOf(input));
        case FF_GETNUMPARAMETERS: return answerNumber(kParameterCount);
        case FF_GETPARAMETERNAME: {
            const uint32_t index = numberOf(input);
            // Names, defaults and types come from the tables and need no instance, so a host can
            // list the parameters before it makes one.
            return validParameter(index) ? answerAddress(parameterTable[index].name) : kFail;
        }
        case FF_GETPARAMETERDEFAULT: {
            const uint32_t index = numberOf(input);
            return validParameter(index) ? answerFloat(parameterTable[index].defaultValue) : kFail;
        }
        case FF_GETPARAMETERDISPLAY: return parameterDisplayOf(id, numberOf(input));
        case FF_SETPARAMETER: return setParameterFrom(id, addressOf(input));
        case FF_GETPARAMETER: return parameterOf(id, numberOf(input));
        case FF_GETPLUGINCAPS: return answerNumber(capability(numberOf(input)));
        case FF_INSTANTIATE: return instantiateFrom(addressOf(input));
        // Answers success for an unknown identifier as well: deinstantiate() returns nothing, and
        // removing an absent entry has no effect, so a repeated call is harmless.
        case FF_DEINSTANTIATE: deinstantiate(id); return kSuccess;
        case FF_GETEXTENDEDINFO: return answerAddress(extendedInfo());
        // Frames are processed in place only, through FF_PROCESSFRAME.
        case FF_PROCESSFRAMECOPY: return kFail;
        case FF_GETPARAMETERTYPE: {
            const uint32_t index = numberOf(input);
            return validParameter(index) ? answerNumber(parameterTable[index].type) : kFail;
        }
        case FF_LOCK: return lockFrom(id, addressOf(input));
        case FF_GETNUMOUTPUTS: return answerNumber(kOutputCount);
        case FF_GETOUTPUTNAME: {
            const uint32_t index = numberOf(input);
            return validOutput(index) ? answerAddress(outputTable[index].name) : kFail;
        }
        case FF_GETOUTPUTTYPE: {
            const uint32_t index = numberOf(input);
            return validOutput(index) ? answerNumber(outputTable[index].type) : kFail;
        }
        case FF_GETOUTPUTSLICECOUNT: return outputCountOf(id, numberOf(input));
        case FF_GETOUTPUT: return outputValuesOf(id, numberOf(input));
        case FF_ACCEPTED: return kSuccess;
        // Takes in the gaps in the numbering too, 16 to 18 and 25 to 29.
        default: return kFail;
    }
}

}  // namespace
}  // namespace velsark

#if defined(_WIN32)
#define VELSARK_EXPORT  // exported under both of its names by velsark_fill.def
#else
// Keeps plugMain exported when the library is built with hidden visibility as the default.
#define VELSARK_EXPORT __attribute__((visibility("default")))
#endif

// C linkage gives the unmangled name a host looks up, and the calling convention must match the
// header's declaration, __stdcall on Windows.
extern "C" VELSARK_EXPORT FFMixed VELSARK_ENTRY plugMain(uint32_t functionCode,
                                                                               FFMixed inputValue,
                                                                               FFMixed instanceId) {
    try {
        return velsark::dispatch(functionCode, inputValue, instanceId);
    } catch (...) {
        // The host must never see an exception; whatever escaped a typed operation is a failure.
        return velsark::answerNumber(FF_FAIL);
    }
}
