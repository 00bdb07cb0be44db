// The control messages read from one datagram: liblo checks each message's framing and arguments,
// this file the bundles around them, the addresses, the token, the names and the value types.
#include "live.h"

#include <lo/lo.h>
#include <lo/lo_lowlevel.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace velsark::live {
namespace {

constexpr int kMaxBundleDepth = 4;

uint32_t bigEndianWord(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// A string from outside, safe to print in a log line: at most 40 characters, the rest escaped.
std::string quoted(const char* text) {
    std::string out = "\"";
    size_t n = 0;
    for (const char* c = text; *c != '\0'; ++c, ++n) {
        if (n == 40) {
            out += "...";
            break;
        }
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u >= 0x20 && u < 0x7f && u != '"' && u != '\\') {
            out += char(u);
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out + "\"";
}

const char* liblosReason(int code) {
    switch (code) {
    case LO_EINVALIDPATH: return "no valid address";
    case LO_ENOTYPE:
    case LO_EINVALIDTYPE: return "no valid type tags";
    case LO_EBADTYPE: return "an unknown argument type";
    case LO_ESIZE: return "a length that is not a multiple of 4";
    case LO_EINVALIDARG: return "an argument that runs past the end";
    case LO_ETERM: return "a string without its end";
    case LO_EPAD: return "bad padding";
    default: return "not readable";
    }
}

bool sameSecret(const char* given, const std::string& token) {
    const size_t n = std::strlen(given);
    unsigned char diff = n == token.size() ? 0 : 1;
    for (size_t k = 0; k < n && k < token.size(); ++k) diff |= static_cast<unsigned char>(given[k] ^ token[k]);
    return diff == 0;
}

bool known(const ControlRules& rules, const char* name) {
    for (const std::string& n : rules.names)
        if (n == name) return true;
    return false;
}

// liblo's arguments sit at 4-byte offsets in the message, so they are read through bytes, never as
// the (8-byte aligned) lo_arg union.
const char* stringArg(lo_arg* a) { return reinterpret_cast<const char*>(a); }
template <class T>
T numberArg(lo_arg* a) {
    T v;
    std::memcpy(&v, a, sizeof v);
    return v;
}

struct MessageFree {
    void operator()(lo_message m) const { lo_message_free(m); }
};

void readMessage(const uint8_t* data, size_t size, const ControlRules& rules, ControlParse& out) {
    if (size == 0) {
        out.rejected.push_back("an empty message");
        return;
    }
    std::vector<uint8_t> copy(data, data + size);  // liblo takes a mutable pointer
    int result = 0;
    std::unique_ptr<std::remove_pointer_t<lo_message>, MessageFree> message(
        lo_message_deserialise(copy.data(), copy.size(), &result));
    if (!message) {
        out.rejected.push_back(std::string("not an OSC message: ") + liblosReason(result));
        return;
    }
    const char* path = lo_get_path(copy.data(), ssize_t(copy.size()));
    const std::string types = lo_message_get_types(message.get());
    lo_arg** argv = lo_message_get_argv(message.get());
    const std::string address = path != nullptr ? path : "";
    size_t first = 0;
    if (!rules.token.empty()) {
        if (types.empty() || types[0] != 's' || !sameSecret(stringArg(argv[0]), rules.token)) {
            out.refused = true;
            out.rejected.push_back(address.size() < 64 ? "no valid token for " + quoted(address.c_str())
                                                       : std::string("no valid token"));
            return;
        }
        first = 1;
    }
    const std::string rest = types.substr(first);
    ControlMessage m;
    if (address == "/velsark/set") {
        if (rest.size() != 2 || rest[0] != 's' || std::strchr("ifdTF", rest[1]) == nullptr) {
            out.rejected.push_back("/velsark/set takes a name (s) and a value (i, f, d, T or F), not ," + rest);
            return;
        }
        m.request = Request::Set;
        m.name = stringArg(argv[first]);
        lo_arg* v = argv[first + 1];
        switch (rest[1]) {
        case 'i': m.value = numberArg<int32_t>(v); break;
        case 'f': m.value = numberArg<float>(v); break;
        case 'd': m.value = numberArg<double>(v); break;
        case 'T': m.value = 1; break;
        default: m.value = 0; break;
        }
        if (!std::isfinite(m.value)) {
            out.rejected.push_back("/velsark/set " + quoted(m.name.c_str()) + ": the value is not a finite number");
            return;
        }
    } else if (address == "/velsark/get") {
        if (rest != "s") {
            out.rejected.push_back("/velsark/get takes a name (s), not ," + rest);
            return;
        }
        m.request = Request::Get;
        m.name = stringArg(argv[first]);
    } else if (address == "/velsark/params") {
        if (!rest.empty()) {
            out.rejected.push_back("/velsark/params takes no arguments, not ," + rest);
            return;
        }
        m.request = Request::Params;
    } else {
        out.rejected.push_back("unknown address " + quoted(address.c_str()));
        return;
    }
    if (m.request != Request::Params && !known(rules, m.name.c_str())) {
        out.rejected.push_back("unknown parameter " + quoted(m.name.c_str()));
        return;
    }
    out.accepted.push_back(std::move(m));
}

void readElement(const uint8_t* data, size_t size, const ControlRules& rules, ControlParse& out, int depth) {
    if (size < 8 || std::memcmp(data, "#bundle", 8) != 0) {
        readMessage(data, size, rules, out);
        return;
    }
    if (depth >= kMaxBundleDepth) {
        out.rejected.push_back("bundles nested deeper than " + std::to_string(kMaxBundleDepth));
        return;
    }
    if (size < 16) {
        out.rejected.push_back("a bundle cut short before its time tag");
        return;
    }
    for (size_t at = 16; at < size;) {
        const size_t element = size - at < 4 ? SIZE_MAX : bigEndianWord(data + at);
        if (element == SIZE_MAX || element > size - at - 4 || element % 4 != 0) {
            out.rejected.push_back("a bundle element that runs past the end of the datagram");
            return;
        }
        readElement(data + at + 4, element, rules, out, depth + 1);
        at += 4 + element;
    }
}

}  // namespace

ControlParse parseControl(const uint8_t* data, size_t size, const ControlRules& rules) {
    ControlParse out;
    if (data == nullptr || size == 0) {
        out.rejected.push_back("an empty datagram");
        return out;
    }
    readElement(data, size, rules, out, 0);
    // One message without the token voids the whole datagram.
    if (out.refused) out.accepted.clear();
    return out;
}

}  // namespace velsark::live
