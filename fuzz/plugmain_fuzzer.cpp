// libFuzzer target: plugMain driven by call sequences that a host could make, decoded from the input.
//
// Every number word may carry junk in its upper half and any value; every address word is null or a
// real buffer of the kind the code reads (a host must pass real addresses). Up to four instances live
// at once, of small frame sizes from 0 x 0 up, each with a frame buffer of exactly its size. Locks are
// taken and released in any order the interface allows: a release only by the holder, and every lock
// released before its instance goes. Whatever the plugin answers by address is read in full, so the
// sanitizers see any answer that points outside what it owns.
#include "fuzz_input.h"
#include "hostkit.h"
#include "velsark_fill.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace velsark;  // hostkit::

namespace {

using fuzzing::Input;

using hostkit::addressWord;
using hostkit::floatOf;
using hostkit::numberWord;
using hostkit::wholeOf;

constexpr uint64_t kFail = 0xFFFFFFFFu;

// Reads n bytes and keeps the sum alive, so that the reads are not optimised away.
void touch(const void* address, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(address);
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    asm volatile("" : : "r"(sum));
}

struct Slot {
    bool live = false;
    uint32_t id = 0;
    uint32_t width = 0, height = 0;
    hostkit::BitDepth bitDepth = FF_DEPTH_16;
    size_t frameBytes = 0;
    std::unique_ptr<uint8_t[]> frame;  // exactly the instance's frame size, never null
    int locks = 0;                     // takes not yet released, all by this thread
};

const float kSpecialFloats[] = {
    0.0f, -0.0f, 0.5f, 1.0f, -1.0f, 0.01f, 2.0f, 9.5f, 1e10f, -1e10f, 1e30f, -1e30f,
    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::signaling_NaN(), std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
    std::numeric_limits<float>::lowest(), std::numeric_limits<float>::denorm_min(),
    2147483648.0f, -2147483648.0f, 4294967296.0f, 0.999999f, 1e-30f,
};

class Session {
public:
    explicit Session(Input& in) : in_(in) {}
    ~Session() { tearDown(); }

    void step() {
        const uint32_t code = in_.byte() % 65;
        const uint8_t target = in_.byte();
        const uint32_t junk = (target & 0x80) ? in_.word() : 0;
        const uint32_t id = instanceId(target);
        Slot* slot = slotOf(id);
        switch (code) {
            case FF_PROCESSFRAME: processFrame(id, slot, junk); break;
            case FF_SETPARAMETER: setParameter(id, junk); break;
            case FF_INSTANTIATE: instantiate(junk); break;
            case FF_DEINSTANTIATE: deinstantiate(id, slot, junk); break;
            case FF_LOCK: lock(id, slot, junk); break;
            default: numberCall(code, id, junk); break;
        }
    }

private:
    // The instance word: mostly a live slot, sometimes 0, a stale identifier or any value.
    uint32_t instanceId(uint8_t target) {
        switch ((target >> 2) & 7) {
            case 5: return 0;
            case 6: return stale_;
            case 7: {
                // Identifiers count up across inputs, so a raw word names instances relative to this
                // input's first one (the same ones in a replay), or, with the top bit, no instance.
                const uint32_t w = in_.word();
                return (w & 0x80000000u) != 0 ? w : firstId_ + (w & 7);
            }
            default: return slots_[target & 3].live ? slots_[target & 3].id : 0;
        }
    }
    Slot* slotOf(uint32_t id) {
        if (id == 0) return nullptr;
        for (Slot& s : slots_)
            if (s.live && s.id == id) return &s;
        return nullptr;
    }

    uint32_t numberValue() {
        const uint8_t v = in_.byte();
        return v < 224 ? v % 32 : in_.word();
    }

    FFMixed call(uint32_t code, FFMixed input, uint32_t id, uint32_t junk) {
        return plugMain(code, input, numberWord(id, junk));
    }

    void fillFrame(Slot& s) {
        const uint8_t mode = in_.byte();
        uint8_t* p = s.frame.get();
        switch (mode % 4) {
            case 0: std::memset(p, 0, s.frameBytes); break;
            case 1: std::memset(p, 0xFF, s.frameBytes); break;
            case 2: fillCells(s, in_.word()); break;
            default:  // bytes straight from the input, the old content once it runs out
                for (size_t i = 0; i < s.frameBytes; ++i) p[i] = in_.empty() ? p[i] : in_.byte();
                break;
        }
    }

    // Noise in square cells, at most 32 a side: identity matching costs the square of the blob
    // count by design (the cap bounds it), and a sanitized build would turn a frame of pixel noise
    // with an unlimited cap into a timeout that tells nothing new.
    static void fillCells(Slot& s, uint32_t seed) {
        const size_t bytesPerPixel = hostkit::bytesPerPixel(s.bitDepth);
        const size_t stride = hostkit::rowStride(s.width, s.bitDepth);
        const uint32_t longer = s.width > s.height ? s.width : s.height;
        const uint32_t cell = longer <= 32 ? 1 : (longer + 31) / 32;
        std::vector<uint8_t> cells(static_cast<size_t>(32 + 1) * (32 + 1));
        fuzzing::fillNoise(cells.data(), cells.size(), seed);
        for (uint32_t y = 0; y < s.height; ++y) {
            uint8_t* row = s.frame.get() + y * stride;
            for (uint32_t x = 0; x < s.width; ++x) {
                const uint8_t v = cells[(y / cell) * 33 + x / cell];
                std::memset(row + x * bytesPerPixel, v, bytesPerPixel);
            }
        }
    }

    void processFrame(uint32_t id, Slot* slot, uint32_t junk) {
        if (slot == nullptr) {
            // No live instance behind the identifier: the plugin must refuse before touching a frame.
            uint8_t dummy[4] = {};
            const FFMixed answer = call(FF_PROCESSFRAME, addressWord(in_.byte() & 1 ? dummy : nullptr), id, junk);
            if (wholeOf(answer) != kFail) __builtin_trap();
            return;
        }
        fillFrame(*slot);
        const bool nullFrame = (in_.byte() & 15) == 0;
        const uint64_t answer =
            wholeOf(call(FF_PROCESSFRAME, addressWord(nullFrame ? nullptr : slot->frame.get()), id, junk));
        // A 24- or 32-bit frame always succeeds: a failure here is an exception that the entry's last
        // guard caught, so some OpenCV call ran unguarded.
        if (!nullFrame && slot->bitDepth != 0 && answer != 0) __builtin_trap();
        if (!nullFrame) readSpreads(*slot);
    }

    // Every spread: its count, and that many floats behind its address.
    void readSpreads(const Slot& s) {
        for (uint32_t k = 0; k < 10; ++k) {
            const uint64_t count = wholeOf(call(FF_GETOUTPUTSLICECOUNT, numberWord(k, 0), s.id, 0));
            if (count > 0x7FFFFFFF) __builtin_trap();
            const FFMixed values = call(FF_GETOUTPUT, numberWord(k, 0), s.id, 0);
            if (count > 0) touch(values.PointerValue, static_cast<size_t>(count) * sizeof(float));
        }
    }

    void setParameter(uint32_t id, uint32_t junk) {
        SetParameterStruct request;
        const uint8_t which = in_.byte();
        request.index = which < 240 ? which % 8 : in_.word();
        const uint8_t kind = in_.byte();
        if (kind < 200) {
            request.value = kSpecialFloats[kind % (sizeof kSpecialFloats / sizeof kSpecialFloats[0])];
        } else {
            const uint32_t bits = in_.word();
            std::memcpy(&request.value, &bits, sizeof bits);
        }
        const bool null = (in_.byte() & 15) == 0;
        const uint64_t answer = wholeOf(call(FF_SETPARAMETER, null ? addressWord(nullptr) : addressWord(&request), id, junk));
        const bool valid = !null && request.index < 8 && slotOf(id) != nullptr;
        if (valid && answer != 0) __builtin_trap();
        if (valid) {
            // What was set is what is read back, a NaN staying a NaN and -0.0 over 0.0 leaving 0.0.
            const float stored = floatOf(call(FF_GETPARAMETER, numberWord(request.index, 0), id, 0));
            if (std::isnan(request.value) != std::isnan(stored)) __builtin_trap();
            if (!std::isnan(request.value) && stored != request.value) __builtin_trap();
        }
    }

    uint32_t sizeValue() {
        const uint8_t v = in_.byte();
        if (v < 200) return v % 40;                        // small, odd and even, 0 and 1 included
        if (v < 250) return v;                              // a few hundred at most
        return v == 255 ? 4095 : in_.word() % 1024;         // a long row now and then
    }

    void instantiate(uint32_t junk) {
        VideoInfoStruct info;
        info.frameWidth = sizeValue();
        info.frameHeight = sizeValue();
        if (static_cast<uint64_t>(info.frameWidth) * info.frameHeight > 512 * 512) info.frameHeight = 1;
        const uint8_t depth = in_.byte();
        info.bitDepth = depth < 240 ? depth % 4 : in_.word();
        info.orientation = in_.word();
        const bool null = (in_.byte() & 15) == 0;
        const uint64_t answer = wholeOf(plugMain(FF_INSTANTIATE, addressWord(null ? nullptr : &info),
                                                 numberWord(in_.word(), junk)));
        if (answer == kFail) return;
        if (null || info.bitDepth > 2 || answer == 0 || answer > 0xFFFFFFFF) __builtin_trap();
        if (firstId_ == 0) firstId_ = static_cast<uint32_t>(answer);
        Slot* free = nullptr;
        for (Slot& s : slots_) {
            if (!s.live) {
                free = &s;
                break;
            }
        }
        if (free == nullptr) {
            // Nowhere to keep it: it goes at once, which is a lifecycle of its own.
            plugMain(FF_DEINSTANTIATE, numberWord(0, 0), numberWord(static_cast<uint32_t>(answer), 0));
            stale_ = static_cast<uint32_t>(answer);
            return;
        }
        free->live = true;
        free->id = static_cast<uint32_t>(answer);
        free->width = info.frameWidth;
        free->height = info.frameHeight;
        free->bitDepth = static_cast<hostkit::BitDepth>(info.bitDepth);
        free->frameBytes = hostkit::frameBytes(info.frameWidth, info.frameHeight, free->bitDepth);
        free->frame = std::make_unique<uint8_t[]>(free->frameBytes);
        free->locks = 0;
    }

    void release(Slot& s) {
        const uint8_t zero = 0;
        while (s.locks > 0) {
            if (wholeOf(plugMain(FF_LOCK, addressWord(&zero), numberWord(s.id, 0))) != 0) __builtin_trap();
            --s.locks;
        }
    }

    void deinstantiate(uint32_t id, Slot* slot, uint32_t junk) {
        if (slot != nullptr) {
            release(*slot);
            slot->live = false;
            slot->frame.reset();
            stale_ = slot->id;
        }
        if (wholeOf(call(FF_DEINSTANTIATE, numberWord(in_.word(), in_.word()), id, junk)) != 0) __builtin_trap();
    }

    void lock(uint32_t id, Slot* slot, uint32_t junk) {
        uint8_t byte = in_.byte();
        if ((byte & 15) == 0) {
            call(FF_LOCK, addressWord(nullptr), id, junk);
            return;
        }
        // A zero byte releases, any other byte takes; only the holder releases.
        const bool take = (byte & 0x10) != 0;
        if (!take) {
            if (slot == nullptr || slot->locks == 0) return;
            byte = 0;
        }
        if (take && slot != nullptr && slot->locks >= 8) return;  // deep enough
        const uint64_t answer = wholeOf(call(FF_LOCK, addressWord(&byte), id, junk));
        if (slot == nullptr) {
            if (answer != kFail) __builtin_trap();
            return;
        }
        if (answer != 0) __builtin_trap();
        slot->locks += take ? 1 : -1;
    }

    // Codes whose input word is a number; answers that are addresses are read in full.
    void numberCall(uint32_t code, uint32_t id, uint32_t junk) {
        const uint32_t value = numberValue();
        const FFMixed answer = call(code, numberWord(value, junk), id, junk);
        const uint64_t answerWord = wholeOf(answer);
        switch (code) {
            case FF_GETINFO: touch(answer.PointerValue, sizeof(PlugInfoStruct)); break;
            case FF_GETEXTENDEDINFO: {
                PlugExtendedInfoStruct info;
                std::memcpy(&info, answer.PointerValue, sizeof info);
                if (info.Description != nullptr) touch(info.Description, std::strlen(info.Description));
                if (info.About != nullptr) touch(info.About, std::strlen(info.About));
                break;
            }
            case FF_GETPARAMETERNAME:
            case FF_GETOUTPUTNAME:
            case FF_GETPARAMETERDISPLAY:
                if (answerWord != kFail) touch(answer.PointerValue, 16);
                break;
            case FF_GETOUTPUT: {
                if (answerWord == kFail) break;
                const uint64_t count = wholeOf(call(FF_GETOUTPUTSLICECOUNT, numberWord(value, 0), id, 0));
                if (count == kFail) __builtin_trap();  // values answered, count refused
                if (count > 0) touch(answer.PointerValue, static_cast<size_t>(count) * sizeof(float));
                break;
            }
            case 16: case 17: case 18: case 25: case 26: case 27: case 28: case 29:
                if (answerWord != kFail) __builtin_trap();
                break;
            default:
                if (code > 30 && answerWord != kFail) __builtin_trap();
                break;
        }
    }

    void tearDown() {
        for (Slot& s : slots_) {
            if (!s.live) continue;
            release(s);
            plugMain(FF_DEINSTANTIATE, numberWord(0, 0), numberWord(s.id, 0));
            s.live = false;
        }
    }

    Input& in_;
    std::array<Slot, 4> slots_;
    uint32_t stale_ = 0;
    uint32_t firstId_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Session session(in);
    // Bounded, so that a long input cannot turn into a slow one.
    for (int steps = 0; steps < 256 && !in.empty(); ++steps) session.step();
    return 0;
}
