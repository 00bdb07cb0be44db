// A receiving UDP socket on loopback for the benchmarks that send: emptied outside the timing, so
// that every datagram is delivered and none is measured being received.
#pragma once

#include "live.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace benchscene {

class Sink {
public:
    Sink() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~Sink() { close(fd_); }
    velsark::live::Target target() const { return velsark::live::resolveTarget("127.0.0.1:" + std::to_string(port_), 0); }
    size_t drain() {
        size_t n = 0;
        while (recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT) >= 0) ++n;
        return n;
    }
    int fd() const { return fd_; }

private:
    int fd_;
    uint16_t port_ = 0;
    char buffer_[70000];
};

}  // namespace benchscene
