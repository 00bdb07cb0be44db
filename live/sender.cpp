// UDP out: destinations resolved once at start, every datagram of a frame to every destination in
// one sendmmsg call per destination, on non-blocking sockets so that a full buffer drops instead of
// stalling the run.
#include "live.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velsark::live {

// Turns destination text into socket addresses and sends a frame's datagrams to them. Targets are
// resolved first and handed to the sender, which opens one socket per address family in use and
// keeps it for its lifetime. A frame's bytes are written into buffers that this pool hands out and
// grows when needed, and send() then points its message headers at those buffers without copying
// them. Sent and failed datagrams are tallied in two counters.
uint8_t* Datagrams::add(size_t capacity) {
    if (used_ == buffers_.size()) {
        buffers_.emplace_back();
        sizes_.push_back(0);
    }
    // Buffers grow but are not shrunk here, so a slot used before at this capacity costs no new
    // allocation.
    if (buffers_[used_].size() < capacity) buffers_[used_].resize(capacity);
    sizes_[used_] = 0;
    return buffers_[used_++].data();
}

namespace {

bool allDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

uint16_t portNumber(const std::string& text, const std::string& port) {
    // The length test must precede std::stoul: five digits reach 99999 at most, so the conversion
    // cannot overflow and throw an exception of its own.
    if (!allDigits(port) || port.size() > 5 || std::stoul(port) == 0 || std::stoul(port) > 65535)
        throw std::invalid_argument(text + ": the port must be a number from 1 to 65535");
    return uint16_t(std::stoul(port));
}

}  // namespace

// The text splits in three ways: "[::1]:3333" gives host "::1" and port "3333", "host:3333" has
// exactly one colon and splits there, and "::1" has several and is taken whole as the host. Bad
// text and failed lookups both throw std::invalid_argument.
Target resolveTarget(const std::string& text, uint16_t defaultPort) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) throw std::invalid_argument(text + ": no ']' after the IPv6 address");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') throw std::invalid_argument(text + ": expected ':PORT' after ']'");
            port = text.substr(close + 2);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        host = text.substr(0, text.find(':'));
        port = text.substr(text.find(':') + 1);
    } else {
        host = text;  // a bare host, or an IPv6 address without a port
    }
    if (host.empty()) throw std::invalid_argument(text + ": no host (HOST:PORT)");
    uint16_t number = defaultPort;
    // A trailing colon as in "host:" reaches portNumber with an empty port and throws, instead of
    // quietly taking the default.
    if (!port.empty() || text.back() == ':') number = portNumber(text, port);
    // An explicit 0 was refused above, so 0 here means that the caller gave no default and the
    // text must name a port.
    if (number == 0) throw std::invalid_argument(text + ": no port (HOST:PORT)");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int failed = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (failed != 0) throw std::invalid_argument(text + ": " + gai_strerror(failed));
    // IPv4 first when a name has both: receivers such as liblo's servers listen on IPv4.
    const addrinfo* chosen = found;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    Target target;
    target.text = text;
    // The address belongs to the list, so it is copied before freeaddrinfo.
    std::memcpy(&target.address, chosen->ai_addr, chosen->ai_addrlen);
    target.length = socklen_t(chosen->ai_addrlen);
    freeaddrinfo(found);
    // The lookup was given no service, so the port is filled in here, in network byte order.
    if (target.address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(target.address).sin_port = htons(number);
    else
        reinterpret_cast<sockaddr_in6&>(target.address).sin6_port = htons(number);
    return target;
}

std::string defaultTuioSource() {
    std::string address = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            // An interface may have no address at all, so the pointer is tested before the family
            // is read.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
            if ((ntohl(a.s_addr) >> 24) == 127) continue;
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) {
                address = text;
                break;
            }
        }
        freeifaddrs(list);
    }
    // TUIO 1.1 names a source NAME@ADDRESS; the instance after a colon keeps apart two runs on one
    // machine, and clients that split at the '@' alone take it as part of the name.
    return "velsark:" + std::to_string(getpid()) + "@" + address;
}

// A socket stays -1 until a target needs its family. If opening the second one throws, this
// destructor still closes the first.
struct UdpSender::State {
    std::vector<Target> targets;
    int socket4 = -1, socket6 = -1;
    std::vector<mmsghdr> messages;
    std::vector<iovec> pieces;
    ~State() {
        if (socket4 >= 0) close(socket4);
        if (socket6 >= 0) close(socket6);
    }
};

namespace {

int openSocket(int family) {
    const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("cannot open a UDP socket: ") + std::strerror(errno));
    return fd;
}

}  // namespace

UdpSender::UdpSender(std::vector<Target> targets) : state_(std::make_unique<State>()) {
    state_->targets = std::move(targets);
    for (const Target& t : state_->targets) {
        if (t.address.ss_family == AF_INET && state_->socket4 < 0) state_->socket4 = openSocket(AF_INET);
        if (t.address.ss_family == AF_INET6 && state_->socket6 < 0) state_->socket6 = openSocket(AF_INET6);
    }
}

UdpSender::~UdpSender() = default;

void UdpSender::send(const Datagrams& datagrams) {
    State& s = *state_;
    const size_t n = datagrams.count();
    // Both arrays are sized before any pointer into pieces is taken, since a later resize could
    // move the elements.
    if (s.messages.size() < n) {
        s.messages.resize(n);
        s.pieces.resize(n);
    }
    for (Target& t : s.targets) {
        const int fd = t.address.ss_family == AF_INET ? s.socket4 : s.socket6;
        for (size_t k = 0; k < n; ++k) {
            s.pieces[k] = iovec{const_cast<uint8_t*>(datagrams.data(k)), datagrams.size(k)};
            s.messages[k] = mmsghdr{};
            s.messages[k].msg_hdr.msg_name = &t.address;
            s.messages[k].msg_hdr.msg_namelen = t.length;
            s.messages[k].msg_hdr.msg_iov = &s.pieces[k];
            s.messages[k].msg_hdr.msg_iovlen = 1;
        }
        // A datagram that fails is counted and skipped; the rest still go.
        for (size_t k = 0; k < n;) {
            // sendmmsg may stop early and return how many went out; it reports an error when the
            // first message of the range fails. With five datagrams and a failure at index 2, it
            // returns 2, the next call fails, index 2 is skipped, and a third call sends the last
            // two.
            const int done = sendmmsg(fd, &s.messages[k], unsigned(n - k), MSG_DONTWAIT);
            if (done > 0) {
                // Counted per destination: three datagrams to two targets add 6.
                sent_.fetch_add(uint64_t(done), std::memory_order_relaxed);
                k += size_t(done);
            } else if (done < 0 && errno == EINTR) {
                // An interrupted call sent nothing, so the same range is tried again without
                // counting an error.
                continue;
            } else {
                // A full socket buffer also ends here, as EAGAIN, so dropped datagrams show up as
                // errors.
                errors_.fetch_add(1, std::memory_order_relaxed);
                ++k;
            }
        }
    }
}

}  // namespace velsark::live
