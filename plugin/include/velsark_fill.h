// Velsark_Fill's public interface: the FreeFrame 1.0 entry with its output extension, as a host sees it.
//
// Words. On 64-bit platforms every word that crosses plugMain is 8 bytes wide. A word that carries a
// number (an index, a capability, an identifier) is read from its 32-bit member only, so junk in the
// other half does no harm; a word that carries an address is read whole. Every answer has all 8 bytes
// set: 0 (FF_SUCCESS), 0xFFFFFFFF (FF_FAIL), or the value asked for, which is a count, a type code, an
// address, or the 32 bits of a float placed unchanged in the 32-bit member. No exception leaves plugMain.
//
// Instances. Instance identifiers are small 32-bit handles (never 0 and never 0xFFFFFFFF) that are not
// handed out twice, so hosts that keep them in 32-bit variables work too. Every code that names an
// instance, deinstantiate aside, answers 0xFFFFFFFF for an identifier that is not live; the other
// codes ignore the word.
// Parameter indices run from 0 to 7 and output indices from 0 to 9; any other index answers 0xFFFFFFFF.
//
// Threads: plugMain may be called from any thread. Calls on different instances run concurrently.
// Frames of one instance and the host's reads of its spreads are serialised by the instance's lock
// (code 19); parameter values may be set from any thread at any time. Deinstantiate too may come from
// any thread at any time and never waits: from then on every code with that identifier answers
// 0xFFFFFFFF, except a code-19 release by the thread that holds the lock. The instance is freed once
// no call runs on it and its lock is free, so a frame inside its call finishes, and the arrays that
// a lock holder was given stay valid until its last release.
// Display texts (code 7) belong to the calling thread: each thread has its own 16-byte field per
// instance and parameter, so threads that ask at once never see each other's text. A text stays valid
// until the same thread asks again for the same parameter of the same instance; once the instance is
// deinstantiated, until that thread's next code-7 call. A thread's fields go when it exits.
#pragma once

#include <cstdint>

extern "C" {

typedef union FFMixed {
    uint32_t UIntValue;
    float FloatValue;
    void* PointerValue;
} FFMixed;

static_assert(sizeof(void*) != 8 || sizeof(FFMixed) == 8, "an entry word is 8 bytes on 64-bit platforms");

// The function codes: what the input word carries, the answer, the failure answer, and when it may be
// called. "instance" is the third word; codes that do not mention it ignore it.
enum : uint32_t {
    // Input ignored. Answers the address of the PlugInfoStruct: API 2.201, "KWPX", "Velsark_Fill",
    // type 0 (an effect). The same static record at every call, valid for the life of the library.
    FF_GETINFO = 0,
    // Input ignored. Makes OpenCV's error reporting silent and fills the parameter and output tables;
    // answers 0, again at every later call. Until it has run, names are empty and types and defaults
    // are 0, and an instance starts with every parameter at 0.0. Call it before anything else.
    FF_INITIALISE = 1,
    // Input ignored. Answers 0 and changes nothing: tables and instances stay usable.
    FF_DEINITIALISE = 2,
    // Input: the address of the frame's pixels; instance. Rows bottom first, each row padded to a
    // multiple of 4 bytes; 3 bytes a pixel (blue, green, red) for a 24-bit instance, 4 (with alpha)
    // for a 32-bit one. The frame is rewritten in place as the black-and-white picture (alpha 255),
    // with the contours drawn on it when "Show Contours" is on, and the ten spreads are refilled.
    // Answers 0. Fails for a null address, and for a 16-bit instance, whose frame stays untouched.
    // Holds the instance lock for the whole frame: waits while another thread holds it, and runs at
    // once on the thread that holds it.
    FF_PROCESSFRAME = 3,
    // Input ignored. Answers 8, before initialise too.
    FF_GETNUMPARAMETERS = 4,
    // Input: a parameter index. Answers the address of its 16-byte name field: the text, then zero
    // bytes to the end (none when the name has 16 characters). Static, valid for the library's life.
    FF_GETPARAMETERNAME = 5,
    // Input: a parameter index. Answers the bits of its default value (a float).
    FF_GETPARAMETERDEFAULT = 6,
    // Input: a parameter index; instance. Writes the slot's value as "%f" prints it in the C locale,
    // whatever locale the process has set, cut to 15 characters, into the calling thread's 16-byte
    // field for that slot: the text, a zero byte, spaces to the end. Answers the field's address; the
    // text stays until this thread's next display call for that slot (see Threads above). Takes no lock.
    FF_GETPARAMETERDISPLAY = 7,
    // Input: the address of a SetParameterStruct; instance. Stores the value, unclamped, when it
    // compares unequal to the stored one (a NaN is stored; -0.0 over 0.0 is not). Answers 0. Fails for
    // a null address or an index beyond 7. Takes no lock: each value is one atomic word, which any
    // thread may set at any time. A frame reads every parameter once, at its start, so a value set
    // while a frame runs takes effect from the next frame, and a frame never mixes old and new values.
    FF_SETPARAMETER = 8,
    // Input: a parameter index; instance. Answers the bits of the stored value (a float). Takes no lock.
    FF_GETPARAMETER = 9,
    // Input: a capability index. Answers 1 for 24-bit and 32-bit frames and for the minimum and the
    // maximum number of input frames (each 1); 0 for every other index, 16-bit frames, process frame
    // with copy, and copy or in place (0: in place) among them. Never fails.
    FF_GETPLUGINCAPS = 10,
    // Input: the address of a VideoInfoStruct, of which width, height and bit depth are read. Answers
    // the new instance's identifier, its parameters at their defaults and its spreads empty. Fails,
    // leaving nothing behind, for a null address, a bit depth above 2, a frame too large for OpenCV
    // to make an image of, or memory that cannot be had. Any thread.
    FF_INSTANTIATE = 11,
    // Instance. Takes the identifier out of use and answers 0, also for 0 and for identifiers that are
    // not live, which change nothing. Any thread at any time; never waits (see Threads above).
    FF_DEINSTANTIATE = 12,
    // Input ignored. Answers the address of the PlugExtendedInfoStruct: version 1.10, empty description
    // and about texts, no extended data. Static, like the plugin information.
    FF_GETEXTENDEDINFO = 13,
    // Not offered: always answers 0xFFFFFFFF.
    FF_PROCESSFRAMECOPY = 14,
    // Input: a parameter index. Answers its type: FF_TYPE_BOOLEAN (on/off) or FF_TYPE_STANDARD.
    FF_GETPARAMETERTYPE = 15,

    // The output extension. The spreads are read between a take and a release of the instance lock.
    //
    // Input: the address of one lock byte; instance. A nonzero byte takes the instance lock, waiting
    // while another thread holds it; zero releases it once. The lock is re-entrant: its holder may take
    // it again and have frames of the same instance processed; each take is matched by one release
    // from the same thread. While held, no frame of the instance runs on another thread, so the counts
    // and arrays read under it belong to one whole frame. Answers 0. Fails for a null address, for a
    // take on an identifier that is not live, and for a release from a thread that does not hold the
    // lock (nothing changes then). After deinstantiate the holder's releases are still honoured; a
    // lock that is never released keeps its instance for the life of the process.
    FF_LOCK = 19,
    // Input ignored. Answers 10, before initialise too.
    FF_GETNUMOUTPUTS = 20,
    // Input: an output index. Answers the address of its 16-byte name field, as for parameter names.
    FF_GETOUTPUTNAME = 21,
    // Input: an output index. Answers its type, FF_TYPE_STANDARD for every output.
    FF_GETOUTPUTTYPE = 22,
    // Input: an output index; instance. Answers that spread's element count as the last processed
    // frame left it (0 before the first). Takes no lock: hold it through code 19 while frames run.
    FF_GETOUTPUTSLICECOUNT = 23,
    // Input: an output index; instance. Answers the address of that spread's array of 32-bit floats,
    // as many as code 23 answers; it may be null when that count is 0. The address stays valid while
    // the caller holds the lock: the next frame may move the array.
    FF_GETOUTPUT = 24,
    // Both words ignored. Answers 0 and changes nothing.
    FF_ACCEPTED = 30,
};

// Every code not listed above answers 0xFFFFFFFF and changes nothing.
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

// Read by instantiate: the first three words only.
typedef struct VideoInfoStruct {
    uint32_t frameWidth;   // pixels
    uint32_t frameHeight;  // pixels
    uint32_t bitDepth;     // 0: 16-bit, 1: 24-bit, 2: 32-bit
    uint32_t orientation;  // not read
} VideoInfoStruct;

// Read by set parameter: a parameter index, then the new value.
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
