// Velsark_Fill's public interface: the FreeFrame 1.0 entry with its output extension, as a host sees it.
//
// On 64-bit platforms every word that crosses plugMain is 8 bytes wide. A word that carries a number
// (an index, a capability) is read from its 32-bit member only, so junk in the other half does no harm;
// a word that carries an address is read whole. Every answer has all 8 bytes set. Instance identifiers
// are small 32-bit handles (never 0 and never 0xFFFFFFFF), so hosts that keep them in 32-bit variables
// work too; an identifier that is not live answers 0xFFFFFFFF.
//
// Threads: plugMain may be called from any thread. Calls on different instances run concurrently.
// Frames of one instance and the host's reads of its spreads are serialised by the instance's lock
// (code 19); parameter values may be set from any thread at any time. The host must not deinstantiate
// an instance while one of its calls is running or while it holds that instance's lock.
#pragma once

#include <cstdint>

extern "C" {

typedef union FFMixed {
    uint32_t UIntValue;
    float FloatValue;
    void* PointerValue;
} FFMixed;

static_assert(sizeof(void*) != 8 || sizeof(FFMixed) == 8, "an entry word is 8 bytes on 64-bit platforms");

enum : uint32_t {
    FF_GETINFO = 0,
    FF_INITIALISE = 1,
    FF_DEINITIALISE = 2,
    FF_PROCESSFRAME = 3,
    FF_GETNUMPARAMETERS = 4,
    FF_GETPARAMETERNAME = 5,
    FF_GETPARAMETERDEFAULT = 6,
    FF_GETPARAMETERDISPLAY = 7,
    FF_SETPARAMETER = 8,
    FF_GETPARAMETER = 9,
    FF_GETPLUGINCAPS = 10,
    FF_INSTANTIATE = 11,
    FF_DEINSTANTIATE = 12,
    FF_GETEXTENDEDINFO = 13,
    FF_PROCESSFRAMECOPY = 14,
    FF_GETPARAMETERTYPE = 15,
    // The output extension.
    FF_LOCK = 19,
    FF_GETNUMOUTPUTS = 20,
    FF_GETOUTPUTNAME = 21,
    FF_GETOUTPUTTYPE = 22,
    FF_GETOUTPUTSLICECOUNT = 23,
    FF_GETOUTPUT = 24,
    FF_ACCEPTED = 30,
};

enum : uint32_t { FF_SUCCESS = 0, FF_FAIL = 0xFFFFFFFFu };

enum : uint32_t {
    FF_CAP_16BITVIDEO = 0,
    FF_CAP_24BITVIDEO = 1,
    FF_CAP_32BITVIDEO = 2,
    FF_CAP_PROCESSFRAMECOPY = 3,
    FF_CAP_MINIMUMINPUTFRAMES = 10,
    FF_CAP_MAXIMUMINPUTFRAMES = 11,
    FF_CAP_COPYORINPLACE = 15,
};

enum : uint32_t { FF_TYPE_BOOLEAN = 0, FF_TYPE_STANDARD = 10 };

typedef struct PlugInfoStruct {
    uint32_t APIMajorVersion;
    uint32_t APIMinorVersion;
    char uniqueID[4];
    char pluginName[16];
    uint32_t pluginType;
} PlugInfoStruct;

typedef struct PlugExtendedInfoStruct {
    uint32_t PluginMajorVersion;
    uint32_t PluginMinorVersion;
    const char* Description;
    const char* About;
    uint32_t FreeFrameExtendedDataSize;
    void* FreeFrameExtendedDataBlock;
} PlugExtendedInfoStruct;

typedef struct VideoInfoStruct {
    uint32_t frameWidth;
    uint32_t frameHeight;
    uint32_t bitDepth;  // 0: 16-bit, 1: 24-bit, 2: 32-bit
    uint32_t orientation;
} VideoInfoStruct;

typedef struct SetParameterStruct {
    uint32_t index;
    float value;
} SetParameterStruct;

static_assert(sizeof(PlugInfoStruct) == 32, "FreeFrame layout");
static_assert(sizeof(SetParameterStruct) == 8, "FreeFrame layout");

#if defined(_WIN32)
#define VELSARK_ENTRY __stdcall
#else
#define VELSARK_ENTRY
#endif

FFMixed VELSARK_ENTRY plugMain(uint32_t functionCode, FFMixed inputValue, FFMixed instanceId);

}  // extern "C"

// ---- What the plugin and its hosts must agree on, as code that both use: the entry words, the
// bit-depth codes and the frame rows. ----
#include <string.h>

// The bit-depth codes of VideoInfoStruct.
enum FFBitDepth : uint32_t { FF_DEPTH_16 = 0, FF_DEPTH_24 = 1, FF_DEPTH_32 = 2 };

// A number (an index, a count, a code) travels in the word's 32-bit member, its first four bytes.
// Read, the other half is ignored, whatever it holds; written, the other half is zero.
static inline uint32_t ffNumberOf(FFMixed word) {
    uint32_t value;
    memcpy(&value, &word, sizeof value);
    return value;
}

static inline FFMixed ffNumberWord(uint32_t value) {
    FFMixed word;
    memset(&word, 0, sizeof word);
    memcpy(&word, &value, sizeof value);
    return word;
}

// A float travels as its 32 bits, unchanged, where a number would.
static inline float ffFloatOf(FFMixed word) {
    const uint32_t bits = ffNumberOf(word);
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

static inline FFMixed ffFloatWord(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return ffNumberWord(bits);
}

// An address fills the whole word.
static inline void* ffAddressOf(FFMixed word) {
    void* address;
    memcpy(&address, &word, sizeof address);
    return address;
}

static inline FFMixed ffAddressWord(const void* address) {
    FFMixed word;
    memset(&word, 0, sizeof word);
    memcpy(&word, &address, sizeof address);
    return word;
}

// Bytes per pixel of a frame of the given bit-depth code: 2, 3 or 4; 0 for any other code.
static inline uint32_t ffBytesPerPixel(uint32_t bitDepth) {
    return bitDepth == FF_DEPTH_16 ? 2u : bitDepth == FF_DEPTH_24 ? 3u : bitDepth == FF_DEPTH_32 ? 4u : 0u;
}

// A frame's rows are stored bottom row first, each padded to a multiple of 4 bytes.
static inline uint64_t ffRowStride(uint32_t width, uint32_t bytesPerPixel) {
    return ((uint64_t)width * bytesPerPixel + 3u) & ~(uint64_t)3u;
}
