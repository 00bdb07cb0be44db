// The clients of the load test, each on real loopback sockets: TCP connections from any source
// address of 127.0.0.0/8, slow-drip connections that never finish their request head, viewers
// reading the console's event stream, single HTTP exchanges, a control flood of OSC bundles made
// by liblo, and a TUIO receiver that notes every frame it hears.
#pragma once

#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace loadtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

inline sockaddr_in address(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// A TCP connection to 127.0.0.1:port from `source` (Linux's loopback takes every 127.0.0.0/8
// address), closed with the object. Connecting and each write give up after a second, so that a
// server that reads nothing cannot hold the test.
class Connection {
public:
    Connection(uint16_t port, const std::string& source) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in from = address(source, 0), to = address("127.0.0.1", port);
        const timeval second{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
        connected_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                     connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool write(const std::string& text) { return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
    // Reads what has come, waiting up to `wait`; true once the server closed or reset the connection.
    bool closedByServer(std::chrono::milliseconds wait = 0ms) {
        if (closed_) return true;
        const auto until = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<long long>(0, left))) <= 0) return false;
            char buffer[65536];
            const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return closed_ = true;
            if (got > 0) received_.append(buffer, static_cast<size_t>(got));
        }
    }
    const std::string& received() const { return received_; }

private:
    int fd_;
    bool connected_ = false, closed_ = false;
    std::string received_;
};

inline std::string requestHead(uint16_t port, const std::string& target = "/api/state") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

struct Answer {
    int status = 0;       // 0: no whole answer
    size_t bodyBytes = 0;
    std::string body;
    double seconds = 0;   // from before the connection to the server's close
};

// One request from `source`; the answer up to the server's close (the console closes each
// connection after its answer), or what came within `limit`.
inline Answer exchange(uint16_t port, const std::string& source, const std::string& request, std::chrono::milliseconds limit = 3000ms) {
    const auto started = Clock::now();
    Connection c(port, source);
    Answer a;
    if (!c.connected() || !c.write(request) || !c.closedByServer(limit)) {
        a.seconds = secondsSince(started);
        return a;
    }
    a.seconds = secondsSince(started);
    const std::string& text = c.received();
    const size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.", 0) == 0 && text.size() > 12 && end != std::string::npos) {
        a.status = std::atoi(text.c_str() + 9);
        a.bodyBytes = text.size() - end - 4;
        a.body = text.substr(end + 4);
    }
    return a;
}

// `count` connections from `source` that each send a request line and then a header line every
// `period`, never ending the head. A connection the console closes (at its deadline) is opened
// again, so that `count` stay open; one thread drives them all.
class SlowDrip {
public:
    SlowDrip(uint16_t port, int count, const std::string& source, std::chrono::milliseconds period)
        : port_(port), source_(source), period_(period), socks_(static_cast<size_t>(count)) {
        std::lock_guard<std::mutex> hold(lock_);
        refill();
        thread_ = std::thread([this] { drip(); });
    }
    ~SlowDrip() {
        stopping_ = true;
        thread_.join();
    }
    SlowDrip(const SlowDrip&) = delete;
    SlowDrip& operator=(const SlowDrip&) = delete;

    // Opens again any that the console closed, then answers how many are open `settle` later: the
    // console refuses at once a connection over its limits.
    int refillAndCount(std::chrono::milliseconds settle = 100ms) {
        std::lock_guard<std::mutex> hold(lock_);
        refill();
        std::this_thread::sleep_for(settle);
        int open = 0;
        for (auto& s : socks_) open += !s->closedByServer();
        return open;
    }
    long reopened() const { return reopened_; }

private:
    void refill() {
        for (auto& s : socks_)
            if (!s || s->closedByServer()) {
                reopened_ += s != nullptr;
                s = std::make_unique<Connection>(port_, source_);
                if (s->connected()) s->write(requestHead(port_));
            }
    }
    void drip() {
        auto lastLine = Clock::now();
        for (long line = 0; !stopping_;) {
            std::this_thread::sleep_for(50ms);
            std::lock_guard<std::mutex> hold(lock_);
            refill();
            if (Clock::now() - lastLine < period_) continue;
            lastLine = Clock::now();
            ++line;
            for (auto& s : socks_) s->write("X-Slow-" + std::to_string(line) + ": " + std::string(20, 'a') + "\r\n");
        }
    }

    const uint16_t port_;
    const std::string source_;
    const std::chrono::milliseconds period_;
    std::mutex lock_;
    std::vector<std::unique_ptr<Connection>> socks_;
    std::atomic<long> reopened_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Pages watching the console: each an open GET /api/events, all read by one thread as fast as the
// console sends, counting the status events each received.
class Viewers {
public:
    Viewers(uint16_t port, int count, const std::string& source) {
        for (int i = 0; i < count; ++i) {
            socks_.push_back(std::make_unique<Connection>(port, source));
            socks_.back()->write(requestHead(port, "/api/events") + "\r\n");
        }
        thread_ = std::thread([this] { read(); });
    }
    ~Viewers() {
        stopping_ = true;
        thread_.join();
    }
    Viewers(const Viewers&) = delete;
    Viewers& operator=(const Viewers&) = delete;

    // Viewers whose stream answered 200 and is still open.
    int watching() {
        std::lock_guard<std::mutex> hold(lock_);
        int open = 0;
        for (auto& s : socks_) open += s->received().rfind("HTTP/1.1 200", 0) == 0 && !s->closedByServer();
        return open;
    }
    // The fewest status events one viewer has received.
    long fewestStatusEvents() {
        std::lock_guard<std::mutex> hold(lock_);
        long fewest = -1;
        for (size_t i = 0; i < socks_.size(); ++i) {
            const std::string& text = socks_[i]->received();
            long n = 0;
            for (size_t at = text.find("event: status"); at != std::string::npos; at = text.find("event: status", at + 1)) ++n;
            fewest = fewest < 0 ? n : std::min(fewest, n);
        }
        return fewest;
    }

private:
    // Waits for any stream without the lock, so that the test's questions never wait for the reading.
    void read() {
        std::vector<pollfd> all;
        for (auto& s : socks_) all.push_back({s->fd(), POLLIN, 0});
        while (!stopping_) {
            if (poll(all.data(), all.size(), 20) <= 0) continue;
            std::lock_guard<std::mutex> hold(lock_);
            for (size_t i = 0; i < all.size(); ++i)
                if (all[i].revents != 0 && socks_[i]->closedByServer()) all[i].fd = -1;  // poll skips it from now on
        }
    }
    std::mutex lock_;
    std::vector<std::unique_ptr<Connection>> socks_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A bundle of /velsark/set messages as liblo serialises them, each name with its value.
inline std::vector<uint8_t> setBundle(const std::vector<std::pair<std::string, float>>& sets) {
    lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
    for (const auto& [name, value] : sets) {
        lo_message m = lo_message_new();
        lo_message_add_string(m, name.c_str());
        lo_message_add_float(m, value);
        lo_bundle_add_message(bundle, "/velsark/set", m);
    }
    size_t size = 0;
    void* data = lo_bundle_serialise(bundle, nullptr, &size);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    std::free(data);
    lo_bundle_free_recursive(bundle);
    return bytes;
}

// Senders, each on a socket of its own, that send their bundle to the port every `pause` until
// stopped; counts the set messages sent.
class ControlFlood {
public:
    ControlFlood(uint16_t port, const std::vector<std::vector<uint8_t>>& bundles, size_t setsPerBundle, std::chrono::microseconds pause)
        : to_(address("127.0.0.1", port)) {
        for (const auto& bundle : bundles)
            senders_.emplace_back([this, bundle, setsPerBundle, pause] {
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                while (!stopping_) {
                    if (sendto(fd, bundle.data(), bundle.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
                        static_cast<ssize_t>(bundle.size()))
                        sets_ += setsPerBundle;
                    std::this_thread::sleep_for(pause);
                }
                close(fd);
            });
    }
    ~ControlFlood() { stop(); }
    ControlFlood(const ControlFlood&) = delete;
    ControlFlood& operator=(const ControlFlood&) = delete;
    void stop() {
        stopping_ = true;
        for (auto& t : senders_)
            if (t.joinable()) t.join();
    }
    long setsSent() const { return sets_; }

private:
    const sockaddr_in to_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> sets_{0};
    std::vector<std::thread> senders_;
};

// An OSC string at `at` (padded to 4 bytes); empty and `at` past the end when there is none.
inline std::string oscString(const uint8_t* data, size_t size, size_t& at) {
    const size_t start = at;
    while (at < size && data[at] != 0) ++at;
    if (at >= size) return at = size, std::string();
    std::string text(reinterpret_cast<const char*>(data + start), at - start);
    at = (at + 4) & ~size_t(3);
    return text;
}

inline uint32_t bigEndian(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A UDP socket on 127.0.0.1 that hears TUIO on its own thread and keeps every fseq of /tuio/2Dblb.
class TuioReceiver {
public:
    TuioReceiver() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in any = address("127.0.0.1", 0);
        const int big = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread([this] { hear(); });
    }
    ~TuioReceiver() {
        stopping_ = true;
        thread_.join();
        close(fd_);
    }
    TuioReceiver(const TuioReceiver&) = delete;
    TuioReceiver& operator=(const TuioReceiver&) = delete;
    uint16_t port() const { return port_; }
    // Waits until no datagram has come for `quiet`, then answers every fseq heard.
    std::set<long> frames(std::chrono::milliseconds quiet = 300ms) {
        while (secondsSince(last_.load()) < std::chrono::duration<double>(quiet).count()) std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> hold(lock_);
        return fseqs_;
    }

private:
    void hear() {
        std::vector<uint8_t> buffer(70000);
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 16) continue;
            last_ = Clock::now();
            std::lock_guard<std::mutex> hold(lock_);
            // A bundle: "#bundle", a time tag, then elements of a size and a message.
            for (size_t at = 16; at + 4 <= size_t(n);) {
                const size_t size = bigEndian(&buffer[at]), start = at + 4, end = start + size;
                if (end > size_t(n)) break;
                size_t k = start;
                const std::string path = oscString(buffer.data(), end, k), types = oscString(buffer.data(), end, k);
                if (path == "/tuio/2Dblb" && types == ",si" && oscString(buffer.data(), end, k) == "fseq" && k + 4 <= end)
                    fseqs_.insert(static_cast<int32_t>(bigEndian(&buffer[k])));
                at = end;
            }
        }
    }
    int fd_;
    uint16_t port_ = 0;
    std::mutex lock_;
    std::set<long> fseqs_;
    std::atomic<Clock::time_point> last_{Clock::now()};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace loadtest
