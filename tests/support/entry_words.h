// The tests' names for the host kit's entry words: numbers in the low half (with chosen junk in the
// other), whole addresses, float bits copied unchanged.
#pragma once

#include "hostkit.h"

namespace testhost {

inline FFMixed number(uint32_t value, uint32_t junk = 0) { return hostkit::numberWord(value, junk); }
inline FFMixed address(const void* p) { return hostkit::addressWord(p); }
inline uint64_t whole(FFMixed word) { return hostkit::wholeOf(word); }
inline float floatBits(FFMixed word) { return hostkit::floatOf(word); }
using hostkit::bitsOf;

}  // namespace testhost
