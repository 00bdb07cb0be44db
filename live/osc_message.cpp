// Reading OSC messages from outside bytes: the check liblo lacks, then liblo.
#include "osc_message.h"

#include <cstring>

namespace velsark::live {
namespace {

// The length of the 4-byte padded string at p within n bytes; 0 when it has no end there.
size_t paddedString(const uint8_t* p, size_t n) {
    if (n == 0) return 0;  // p may be null then
    const void* end = std::memchr(p, 0, n);
    if (end == nullptr) return 0;
    const size_t padded = (static_cast<size_t>(static_cast<const uint8_t*>(end) - p) + 4) & ~size_t(3);
    return padded <= n ? padded : 0;
}

}  // namespace

bool blobSizesFit(const uint8_t* data, size_t size) {
    size_t at = paddedString(data, size);
    if (at == 0) return true;
    const size_t tagsLength = paddedString(data + at, size - at);
    if (tagsLength == 0 || data[at] != ',') return true;
    const char* type = reinterpret_cast<const char*>(data + at + 1);
    at += tagsLength;
    for (; *type != '\0'; ++type) {
        const size_t left = size - at;
        size_t length = 0;
        switch (*type) {
        case 'i': case 'f': case 'c': case 'r': case 'm': length = 4; break;
        case 'h': case 'd': case 't': length = 8; break;
        case 's': case 'S': length = paddedString(data + at, left); break;
        case 'b': {
            if (left < 4) return false;
            const uint32_t n = uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
            length = n > left ? 0 : 4 + ((size_t(n) + 3) & ~size_t(3));
            break;
        }
        default: continue;  // no bytes of its own, or a type liblo refuses
        }
        // Past what is left: liblo refuses it without reading beyond.
        if (length == 0 || length > left) return true;
        at += length;
    }
    return true;
}

ReceivedMessage::ReceivedMessage(const uint8_t* data, size_t size) : bytes_(data, data + size) {
    if (!blobSizesFit(data, size)) {
        result_ = LO_EINVALIDARG;
        return;
    }
    message_.reset(lo_message_deserialise(bytes_.data(), bytes_.size(), &result_));
    if (!message_) return;
    const char* path = lo_get_path(bytes_.data(), static_cast<ssize_t>(bytes_.size()));
    path_ = path != nullptr ? path : "";
}

}  // namespace velsark::live
