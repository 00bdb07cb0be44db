// The words that cross plugMain, built and read as a host does: numbers in the low half (with chosen
// junk in the other), whole addresses, float bits copied unchanged.
#pragma once

#include "velsark_fill.h"

#include <cstdint>
#include <cstring>

namespace testhost {

// A number word with chosen junk in the half that a number does not use.
inline FFMixed number(uint32_t value, uint32_t junk = 0) {
    uint64_t whole = (static_cast<uint64_t>(junk) << 32) | value;
    FFMixed word;
    std::memcpy(&word, &whole, sizeof word);
    return word;
}

inline FFMixed address(const void* p) {
    FFMixed word;
    std::memset(&word, 0, sizeof word);
    word.PointerValue = const_cast<void*>(p);
    return word;
}

inline uint64_t whole(FFMixed word) {
    uint64_t value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

inline float floatBits(FFMixed word) {
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

inline uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace testhost
