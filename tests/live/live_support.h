// Outside programs and sockets for the live tests: child processes (oscdump, oscsend, Pd) with their
// output in a file, oscdump's lines read back as messages, and a raw UDP socket that keeps every
// datagram as it arrived. Ports are picked by the system.
#pragma once

#include "live.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace livetest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string tempPath(const std::string& stem) {
    char pattern[] = "/tmp/velsark-live-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return std::string(pattern) + "-" + stem;
}

// A child process, its stdout and stderr in a file; stopped (TERM, then KILL) when the object goes.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& log) : log_(log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int failed = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) throw std::runtime_error("cannot run " + argv[0]);
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    std::string output() const { return readFile(log_); }
    // Waits until the output satisfies `done`; false at the deadline.
    bool waitFor(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) const {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (done(output())) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done(output());
    }
    // The exit status once it ends on its own; -1 at the deadline.
    int wait(std::chrono::milliseconds timeout) {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (wait(2000ms) < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

inline sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket on 127.0.0.1 with a port of the system's choosing.
class Socket {
public:
    explicit Socket(const char* host = "127.0.0.1") : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host, &a.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot bind a test socket");
        const int big = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~Socket() { close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    void sendTo(const sockaddr_in& to, const void* data, size_t size) const {
        sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void sendTo(uint16_t port, const void* data, size_t size) const { sendTo(loopbackAddress(port), data, size); }
    // The datagrams that arrive until none has come for `quiet`.
    std::vector<std::vector<uint8_t>> receive(std::chrono::milliseconds quiet = 300ms) const {
        std::vector<std::vector<uint8_t>> got;
        std::vector<uint8_t> buffer(70000);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(quiet.count())) <= 0) return got;
            const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
            if (n >= 0) got.emplace_back(buffer.begin(), buffer.begin() + n);
        }
    }

private:
    int fd_;
    uint16_t port_ = 0;
};

// A port that was free a moment ago, for programs that take a port number.
inline uint16_t freeUdpPort() { return Socket().port(); }

inline velsark::live::Target target(uint16_t port) { return velsark::live::resolveTarget("127.0.0.1:" + std::to_string(port), 0); }

// One line of oscdump: "<time tag> <address> <types> <arguments...>", strings without their quotes.
struct OscLine {
    std::string timeTag, address, types;
    std::vector<std::string> args;
    double number(size_t i) const { return std::stod(args.at(i)); }
};

inline std::vector<OscLine> parseDump(const std::string& text) {
    std::vector<OscLine> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        OscLine l;
        if (!(words >> l.timeTag >> l.address) || l.address.empty() || l.address[0] != '/') continue;
        words >> l.types;  // empty for a message without arguments
        for (std::string w; words >> w;) {
            if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
            l.args.push_back(w);
        }
        lines.push_back(l);
    }
    return lines;
}

// liblo's oscdump on a free port, known to be listening: it has printed a probe sent to it.
class OscDump {
public:
    OscDump() : port_(freeUdpPort()), log_(tempPath("oscdump.log")), process_({"oscdump", "-L", std::to_string(port_)}, log_) {
        static const uint8_t probe[] = {'/', 'p', 'r', 'o', 'b', 'e', 0, 0, ',', 0, 0, 0};
        Socket sender;
        const bool ready = process_.waitFor(
            [&](const std::string& out) {
                sender.sendTo(port_, probe, sizeof probe);
                return out.find("/probe") != std::string::npos;
            },
            10000ms);
        if (!ready) throw std::runtime_error("oscdump did not start: " + process_.output());
    }
    ~OscDump() { std::remove(log_.c_str()); }
    uint16_t port() const { return port_; }
    // The messages after the probes, once `count` of them are there (or at the deadline).
    std::vector<OscLine> messages(size_t count, std::chrono::milliseconds timeout = 5000ms) const {
        std::vector<OscLine> got;
        process_.waitFor(
            [&](const std::string& out) {
                got = afterProbes(parseDump(out));
                return got.size() >= count;
            },
            timeout);
        return got;
    }

private:
    static std::vector<OscLine> afterProbes(const std::vector<OscLine>& all) {
        std::vector<OscLine> rest;
        for (const OscLine& l : all)
            if (l.address != "/probe") rest.push_back(l);
        return rest;
    }
    uint16_t port_;
    std::string log_;
    Process process_;
};

// Sends the datagrams one by one to each port, pausing every few, so that no receiver's buffer
// overflows however slowly it reads.
inline void sendPaced(const velsark::live::Datagrams& datagrams, const std::vector<uint16_t>& ports) {
    Socket sender;
    for (size_t k = 0; k < datagrams.count(); ++k) {
        for (uint16_t port : ports) sender.sendTo(port, datagrams.data(k), datagrams.size(k));
        if (k % 16 == 15) std::this_thread::sleep_for(5ms);
    }
}

inline uint32_t bigEndian(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// True when the datagram is one OSC bundle with the immediate time tag.
inline bool immediateBundle(const std::vector<uint8_t>& d) {
    static const uint8_t head[16] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return d.size() >= 16 && std::equal(head, head + 16, d.begin());
}

// What the shipped Pd example printed: per frame number, its header lines (one per datagram), the
// blob count its header announced, and the blob lines that followed; the first blob line as printed.
struct PdLog {
    std::map<int, int> headers;
    std::map<int, int> announced;
    std::map<int, int> blobs;
    std::string firstBlob;
};

inline PdLog readPdLog(const std::string& log) {
    PdLog p;
    std::istringstream in(log);
    int frame = -1;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "frame:") {
            double seconds;
            int blobs;
            words >> frame >> seconds >> blobs;
            ++p.headers[frame];
            p.announced[frame] = blobs;
            p.blobs[frame] += 0;
        } else if (what == "blob:") {
            ++p.blobs[frame];
            if (p.firstBlob.empty()) p.firstBlob = line;
        }
    }
    return p;
}

// Pd vanilla, headless, with the example patch listening on `port`; null unless it says so in time.
inline std::unique_ptr<Process> startPdExample(const std::string& patch, uint16_t port, const std::string& logPath) {
    auto pd = std::make_unique<Process>(std::vector<std::string>{"pd", "-noprefs", "-nogui", "-noaudio", "-nomidi", "-stderr", "-open",
                                                                 patch, "-send", "velsark-port " + std::to_string(port)},
                                        logPath);
    const std::string listening = "velsark-receive: listening on port " + std::to_string(port);
    if (!pd->waitFor([&](const std::string& out) { return out.find(listening) != std::string::npos; }, std::chrono::seconds(20)))
        return nullptr;
    return pd;
}

}  // namespace livetest
