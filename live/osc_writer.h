// OSC 1.0 bundles written straight into a caller's buffer: big-endian words, strings padded to four
// bytes, every bundle time-tagged immediate. Sizes are known before writing, so that the encoders
// can plan their datagrams; the writer still refuses to pass its buffer's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velsark::live {

// Bytes that an OSC string of `length` characters takes: the text, a NUL, padding to four.
constexpr size_t oscStringSize(size_t length) { return (length + 4) & ~size_t{3}; }
constexpr size_t kBundleHeaderSize = 16;  // "#bundle", its NUL and the time tag
constexpr size_t kElementSizeWord = 4;

class OscWriter {
public:
    OscWriter(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    void beginBundle() {
        raw("#bundle\0", 8);
        word(0);
        word(1);  // the immediate time tag
    }
    // One bundle element: its size word (filled by endMessage), the address and the type tags, which
    // begin with ','.
    void beginMessage(const char* address, const char* types) { beginMessage(address, types, std::strlen(types)); }
    void beginMessage(const char* address, const char* types, size_t typesLength) {
        sizeAt_ = pos_;
        word(0);
        string(address, std::strlen(address));
        string(types, typesLength);
    }
    void endMessage() {
        const size_t size = pos_ - sizeAt_ - kElementSizeWord;
        if (!overflow_) put(sizeAt_, uint32_t(size));
    }
    void i(int32_t v) { word(uint32_t(v)); }
    void f(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        word(bits);
    }
    void s(const char* text, size_t length) { string(text, length); }

    size_t size() const { return pos_; }
    bool overflow() const { return overflow_; }
    // Rewrites the word at `offset` (already written): the encoders fill in counts known only later.
    void patch(size_t offset, uint32_t value) { put(offset, value); }
    void patchFloat(size_t offset, float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        put(offset, bits);
    }

private:
    bool room(size_t n) {
        if (overflow_ || n > capacity_ - pos_) overflow_ = true;
        return !overflow_;
    }
    void raw(const char* bytes, size_t n) {
        if (!room(n)) return;
        std::memcpy(buffer_ + pos_, bytes, n);
        pos_ += n;
    }
    void word(uint32_t v) {
        if (!room(4)) return;
        put(pos_, v);
        pos_ += 4;
    }
    void string(const char* text, size_t length) {
        const size_t total = oscStringSize(length);
        if (!room(total)) return;
        std::memcpy(buffer_ + pos_, text, length);
        std::memset(buffer_ + pos_ + length, 0, total - length);
        pos_ += total;
    }
    void put(size_t at, uint32_t v) {
        buffer_[at] = uint8_t(v >> 24);
        buffer_[at + 1] = uint8_t(v >> 16);
        buffer_[at + 2] = uint8_t(v >> 8);
        buffer_[at + 3] = uint8_t(v);
    }

    uint8_t* buffer_;
    size_t capacity_;
    size_t pos_ = 0;
    size_t sizeAt_ = 0;
    bool overflow_ = false;
};

}  // namespace velsark::live
