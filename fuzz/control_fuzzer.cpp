// libFuzzer target: the control port's parser on any datagram, with and without a token required,
// and the control client's reader of replies on the same bytes. A refused datagram must accept
// nothing; an accepted change must name a parameter that exists and carry a value a float holds.
#include "live.h"
#include "parameter_guide.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

using namespace velsark;  // live::, guide::

namespace {

// The plugin's parameters as the guide knows them, which is how the control port meets them.
std::vector<std::string> parameterNames() {
    std::vector<std::string> names;
    for (const guide::Parameter& p : guide::table()) names.push_back(p.name);
    return names;
}

const live::ControlRules& rules(bool token) {
    static const std::vector<std::string> names = parameterNames();
    static const live::ControlRules open{names, ""}, guarded{names, "s3cret"};
    return token ? guarded : open;
}

void check(const live::ControlParse& p, const live::ControlRules& r) {
    if (p.refused && !p.accepted.empty()) __builtin_trap();
    for (const live::ControlMessage& m : p.accepted) {
        if (!std::isfinite(m.value) || !(std::fabs(m.value) < 0x1.ffffffp+127)) __builtin_trap();
        if (m.request == live::Request::Params) continue;
        bool known = false;
        for (const std::string& n : r.names) known = known || n == m.name;
        if (!known) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const bool token : {false, true}) check(live::parseControl(data, size, rules(token)), rules(token));
    live::ControlReply reply;
    live::readControlReply(data, size, reply);
    return 0;
}
