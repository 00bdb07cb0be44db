// One frame's spreads into live's raw OSC encoder and out through its UDP sender.
#include "osc_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace velsark::frei0r {
namespace {

bool isLoopback(const live::Target& target) {
    if (target.address.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(target.address).sin_addr.s_addr) >> 24) == 127;
    if (target.address.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(target.address).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a);
    }
    return false;
}

live::Target resolved(const std::string& text) { return live::resolveTarget(text, 0); }

live::OscOptions optionsFor(const live::Target& target) {
    live::OscOptions options;
    // Loopback traffic stays on this machine, so its datagrams may grow to the encoder's maximum;
    // other targets keep the default size.
    options.mtu = isLoopback(target) ? live::kOscMaxDatagram : live::kDefaultMtu;
    return options;
}

}  // namespace

// The encoder and the sender are both built from target_, so the class must declare target_ before
// them: members are initialised in declaration order.
OscChannel::OscChannel(const std::string& target)
    : target_(resolved(target)), encoder_(optionsFor(target_)), sender_(std::vector<live::Target>{target_}) {}

void OscChannel::send(uint64_t frame, double time, const mediakit::Spreads& spreads, uint32_t width, uint32_t height) {
    // The names are looked up once, on the first call, and the positions then serve every channel.
    static const size_t x = mediakit::outputIndex("X"), y = mediakit::outputIndex("Y"), w = mediakit::outputIndex("Width"),
                        h = mediakit::outputIndex("Height"), o = mediakit::outputIndex("Orientation"), a = mediakit::outputIndex("Area"),
                        id = mediakit::outputIndex("ID");
    frame_.number = int64_t(frame);
    frame_.seconds = time;
    frame_.frameWidth = int(width);
    frame_.frameHeight = int(height);
    live::Spreads& s = frame_.spreads;
    s.x = spreads[x];
    s.y = spreads[y];
    s.width = spreads[w];
    s.height = spreads[h];
    s.orientation = spreads[o];
    s.area = spreads[a];
    s.id = spreads[id];
    // Encoding fills datagrams_ before the sender reads it. Both buffers are members reused by
    // each call, so calls on one channel must not overlap.
    encoder_.encode(frame_, datagrams_);
    sender_.send(datagrams_);
}

}  // namespace velsark::frei0r
