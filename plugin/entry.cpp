// plugMain: unpacks the host's words and routes each function code to a typed operation.
#include "instance.h"
#include "tables.h"
#include "velsark_analysis.h"
#include "velsark_fill.h"

#include <cstring>

namespace velsark {
namespace {

// Built with ffNumberWord, so on a 64-bit platform only the 32-bit member holds 0xFFFFFFFF and the
// other four bytes are zero; the word is not a 64-bit -1.
const FFMixed kFail = ffNumberWord(FF_FAIL);
const FFMixed kSuccess = ffNumberWord(FF_SUCCESS);

// The index is unsigned, so one comparison covers both ends: a host's -1 arrives as 4294967295 and
// is refused. The table lookups in dispatch rely on this check coming first.
bool validParameter(uint32_t index) { return index < kParameterCount; }
bool validOutput(uint32_t index) { return index < kOutputCount; }

// The local InstanceRef is held until the frame is done, so a deinstantiate on another thread
// cannot free the instance in the middle of it. The bit depth fixed at instantiation picks the
// pixel layout; the frame itself carries no format.
FFMixed processFrame(uint32_t id, void* frame) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || frame == nullptr) return kFail;
    switch (instance->bitDepth) {
        case FF_DEPTH_24: return ffNumberWord(processFrame24(*instance, frame));
        case FF_DEPTH_32: return ffNumberWord(processFrame32(*instance, frame));
        default: return kFail;  // 16-bit frames are not processed
    }
}

// Copying 12 bytes means a host may pass a block that ends after the bit depth; orientation then
// keeps the zero from the initialiser.
FFMixed instantiateFrom(const void* address) {
    if (address == nullptr) return kFail;
    VideoInfoStruct format{};
    std::memcpy(&format, address, 3 * sizeof(uint32_t));  // only width, height and bit depth are read
    return ffNumberWord(instantiate(format));
}

// The address is tested before the copy, and the index can be tested only after it, since it
// travels inside the struct. memcpy also spares the host any alignment duty. The value is passed
// on without a range check.
FFMixed setParameterFrom(uint32_t id, const void* address) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || address == nullptr) return kFail;
    SetParameterStruct request;
    std::memcpy(&request, address, sizeof request);
    if (!validParameter(request.index)) return kFail;
    setParameter(*instance, request.index, request.value);
    return kSuccess;
}

// The identifier goes along with the instance because the text fields are kept per thread,
// instance and parameter.
FFMixed parameterDisplayOf(uint32_t id, uint32_t index) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || !validParameter(index)) return kFail;
    return ffAddressWord(parameterDisplay(id, *instance, index));
}

FFMixed parameterOf(uint32_t id, uint32_t index) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || !validParameter(index)) return kFail;
    return ffFloatWord(parameterValue(*instance, index));
}

// There is no findInstance here, unlike in the neighbouring functions: a holder may release after
// deinstantiate, when a lookup would already fail. The identifier goes straight to lockInstance,
// which decides.
FFMixed lockFrom(uint32_t id, const void* address) {
    if (address == nullptr) return kFail;
    uint8_t take;
    std::memcpy(&take, address, 1);
    return lockInstance(id, take) ? kSuccess : kFail;
}

// Count and address come from two separate calls, so a host must hold the code 19 lock across
// both. Otherwise a frame in between could shrink a spread from 5 values to 2 and leave the host
// reading with the old count.
FFMixed outputCountOf(uint32_t id, uint32_t index) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || !validOutput(index)) return kFail;
    return ffNumberWord(static_cast<uint32_t>(instance->outputs[index].count));
}

// The answer points into the instance's own array, and the InstanceRef here ends on return, so
// only the caller's lock keeps the address valid.
FFMixed outputValuesOf(uint32_t id, uint32_t index) {
    const InstanceRef instance = findInstance(id);
    if (instance == nullptr || !validOutput(index)) return kFail;
    return ffAddressWord(instance->outputs[index].values.data());
}

// The identifier is extracted for every code but looked up only in the helpers that need it, so
// codes that ignore the word work with anything in it.
FFMixed dispatch(uint32_t code, FFMixed input, FFMixed instanceWord) {
    const uint32_t id = ffNumberOf(instanceWord);
    switch (code) {
        case FF_GETINFO: return ffAddressWord(pluginInfo());
        case FF_INITIALISE: initialiseTables(); return kSuccess;
        case FF_DEINITIALISE: return kSuccess;
        case FF_PROCESSFRAME: return processFrame(id, ffAddressOf(input));
        case FF_GETNUMPARAMETERS: return ffNumberWord(kParameterCount);
        case FF_GETPARAMETERNAME: {
            const uint32_t index = ffNumberOf(input);
            return validParameter(index) ? ffAddressWord(parameterTable[index].name) : kFail;
        }
        // The float's bits are returned, not a converted number: 1.0 answers as 0x3F800000.
        case FF_GETPARAMETERDEFAULT: {
            const uint32_t index = ffNumberOf(input);
            return validParameter(index) ? ffFloatWord(parameterTable[index].defaultValue) : kFail;
        }
        case FF_GETPARAMETERDISPLAY: return parameterDisplayOf(id, ffNumberOf(input));
        case FF_SETPARAMETER: return setParameterFrom(id, ffAddressOf(input));
        case FF_GETPARAMETER: return parameterOf(id, ffNumberOf(input));
        case FF_GETPLUGINCAPS: return ffNumberWord(capability(ffNumberOf(input)));
        case FF_INSTANTIATE: return instantiateFrom(ffAddressOf(input));
        // Success is answered whether or not the identifier was live, so a repeated call does no
        // harm.
        case FF_DEINSTANTIATE: deinstantiate(id); return kSuccess;
        case FF_GETEXTENDEDINFO: return ffAddressWord(extendedInfo());
        case FF_PROCESSFRAMECOPY: return kFail;
        case FF_GETPARAMETERTYPE: {
            const uint32_t index = ffNumberOf(input);
            return validParameter(index) ? ffNumberWord(parameterTable[index].type) : kFail;
        }
        case FF_LOCK: return lockFrom(id, ffAddressOf(input));
        case FF_GETNUMOUTPUTS: return ffNumberWord(kOutputCount);
        case FF_GETOUTPUTNAME: {
            const uint32_t index = ffNumberOf(input);
            return validOutput(index) ? ffAddressWord(outputTable[index].name) : kFail;
        }
        case FF_GETOUTPUTTYPE: {
            const uint32_t index = ffNumberOf(input);
            return validOutput(index) ? ffNumberWord(outputTable[index].type) : kFail;
        }
        case FF_GETOUTPUTSLICECOUNT: return outputCountOf(id, ffNumberOf(input));
        case FF_GETOUTPUT: return outputValuesOf(id, ffNumberOf(input));
        case FF_ACCEPTED: return kSuccess;
        // Gaps in the numbering, such as 16 to 18 and 25 to 29, end here too.
        default: return kFail;
    }
}

}  // namespace
}  // namespace velsark

#if defined(_WIN32)
#define VELSARK_EXPORT  // exported under both of its names by velsark_fill.def
#else
// Keeps the entry visible to the host even when the library is built with hidden symbols by
// default.
#define VELSARK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" VELSARK_EXPORT FFMixed VELSARK_ENTRY plugMain(uint32_t functionCode,
                                                                               FFMixed inputValue,
                                                                               FFMixed instanceId) {
    try {
        return velsark::dispatch(functionCode, inputValue, instanceId);
    } catch (...) {
        // The host must never see an exception; whatever escaped a typed operation is a failure.
        return ffNumberWord(FF_FAIL);
    }
}
