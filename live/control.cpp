// The control messages read from one datagram: liblo checks each message's framing and arguments,
// this file the bundles around them, the addresses, the token, the names and the value types.
#include "live.h"
#include "osc_message.h"

#include "parameter_guide.h"

#include <lo/lo.h>
#include <lo/lo_lowlevel.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace velsark::live {

// The requests the control port takes. The reply room is what the host's control client pads its
// request to: a params reply holds every parameter of the plugin and the host's own settings (the
// plugin's 8 and velsark-host's 8 take about 1000 bytes).
const std::vector<ControlVerb>& controlVerbs() {
    static const std::vector<ControlVerb> verbs = {
        {Request::Set, "set", "/velsark/set", Arguments::kNameAndValue, "NAME VALUE", "set a parameter; answers its value once in effect", 512},
        {Request::Get, "get", "/velsark/get", Arguments::kName, "NAME", "answer a parameter's value and the plugin's text for it", 512},
        {Request::Params, "params", "/velsark/params", Arguments::kNone, "", "answer every parameter's value", kMaxReplyDatagram},
        {Request::Relearn, "relearn", "/velsark/relearn", Arguments::kNone, "",
         "learn the background again from the next frame; answers the background's state once in effect", 512},
    };
    return verbs;
}

const ControlVerb* verbAt(const std::string& address) {
    for (const ControlVerb& v : controlVerbs())
        if (address == v.address) return &v;
    return nullptr;
}

const ControlVerb* verbNamed(const std::string& word) {
    for (const ControlVerb& v : controlVerbs())
        if (word == v.word) return &v;
    return nullptr;
}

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


// liblo's arguments sit at 4-byte offsets in the message, so they are read through bytes, never as
// the (8-byte aligned) lo_arg union.
const char* stringArg(lo_arg* a) { return reinterpret_cast<const char*>(a); }
template <class T>
T numberArg(lo_arg* a) {
    T v;
    std::memcpy(&v, a, sizeof v);
    return v;
}

// A double that a float cannot hold: from the midpoint between the largest float and the next power
// of two on, a value rounds to infinity as a float. Compared as a double, before any conversion.
constexpr double kBeyondFloat = 0x1.ffffffp+127;

// A number argument as a double, exactly as it was sent (a 64-bit int to the nearest double).
double numberOf(char type, lo_arg* v) {
    switch (type) {
    case 'i': return numberArg<int32_t>(v);
    case 'h': return double(numberArg<int64_t>(v));
    case 'f': return numberArg<float>(v);
    case 'd': return numberArg<double>(v);
    case 'T': return 1;
    default: return 0;
    }
}

std::string unknownParameter(const ControlRules& rules, const std::string& name) {
    std::string line = "unknown parameter " + quoted(name.c_str());
    if (const std::optional<std::string> meant = guide::nearestName(name, rules.names)) line += "; did you mean " + quoted(meant->c_str()) + "?";
    return line;
}

// The arguments after the token and before any padding, checked against the verb's shape.
bool readArguments(const ControlVerb& verb, const std::string& types, lo_arg** argv, ControlMessage& m, std::string& why) {
    bool fits = false;
    switch (verb.arguments) {
    case Arguments::kNone: fits = types.empty(); break;
    case Arguments::kName: fits = types == "s"; break;
    case Arguments::kNameAndValue: fits = types.size() == 2 && types[0] == 's' && std::strchr("ihfdTF", types[1]) != nullptr; break;
    }
    if (!fits) {
        why = std::string(verb.address) + (verb.arguments == Arguments::kNone ? " takes no arguments"
                                           : verb.arguments == Arguments::kName ? " takes a name (s)"
                                                                                : " takes a name (s) and a value (i, h, f, d, T or F)") +
              ", not ," + types;
        return false;
    }
    if (verb.arguments == Arguments::kNone) return true;
    m.name = stringArg(argv[0]);
    if (verb.arguments == Arguments::kName) return true;
    m.value = numberOf(types[1], argv[1]);
    if (!std::isfinite(m.value)) {
        why = std::string(verb.address) + " " + quoted(m.name.c_str()) + ": the value is not a finite number";
        return false;
    }
    if (std::fabs(m.value) >= kBeyondFloat) {
        why = std::string(verb.address) + " " + quoted(m.name.c_str()) + ": the value is beyond the range of a float (3.4e38)";
        return false;
    }
    return true;
}

void readMessage(const uint8_t* data, size_t size, const ControlRules& rules, ControlParse& out) {
    if (size == 0) {
        out.rejected.push_back("an empty message");
        return;
    }
    const ReceivedMessage message(data, size);
    if (!message) {
        out.rejected.push_back(std::string("not an OSC message: ") + liblosReason(message.result()));
        return;
    }
    std::string types = message.types();
    lo_arg** argv = message.arguments();
    const std::string& address = message.path();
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
    // A blob at the end is padding: room for the reply, which is never larger than its request.
    if (types.size() > first && types.back() == 'b') types.pop_back();
    const ControlVerb* verb = verbAt(address);
    if (verb == nullptr) {
        out.rejected.push_back("unknown address " + quoted(address.c_str()));
        return;
    }
    ControlMessage m;
    m.request = verb->request;
    std::string why;
    if (!readArguments(*verb, types.substr(first), argv + first, m, why)) {
        out.rejected.push_back(why);
        return;
    }
    if (verb->arguments != Arguments::kNone && std::find(rules.names.begin(), rules.names.end(), m.name) == rules.names.end()) {
        out.rejected.push_back(unknownParameter(rules, m.name));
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
