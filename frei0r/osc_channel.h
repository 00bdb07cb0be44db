// The filter's measurements out: frei0r has no way to hand them to the host, so the filter sends the
// plugin's raw OSC blob messages itself (the encoder and sender of velsark-host's --osc), to one
// HOST:PORT, on a non-blocking socket: a frame never waits for the network, and a datagram that does
// not fit the socket's buffer is dropped and counted.
#pragma once

#include "live.h"
#include "mediakit.h"

#include <cstdint>
#include <string>

namespace velsark::frei0r {

class OscChannel {
public:
    // "HOST:PORT" or "[IPV6]:PORT". Throws std::invalid_argument (or std::runtime_error when no
    // socket opens) with one line. Datagrams go up to 65507 bytes to a loopback address, where one
    // carries a thousand blobs, and up to 1472 bytes elsewhere, which crosses Ethernet unsplit.
    explicit OscChannel(const std::string& target);

    // One frame's blobs: /velsark/frame with `frame` and the host's `time`, then /velsark/blob each.
    void send(uint64_t frame, double time, const mediakit::Spreads& spreads, uint32_t width, uint32_t height);

    uint64_t sendErrors() const { return sender_.errors(); }

private:
    live::Target target_;
    live::OscEncoder encoder_;
    live::UdpSender sender_;
    live::Frame frame_;
    live::Datagrams datagrams_;
};

}  // namespace velsark::frei0r
