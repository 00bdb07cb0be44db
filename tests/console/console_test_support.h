// What the console's C++ tests share: the parameter table, a stand-in run loop, clients that speak
// HTTP (cpp-httplib's, and raw sockets for what no client library sends, from any 127.0.0.0/8
// source address), an event stream reader and a temporary file.
#pragma once

#include "velsark_console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace console_test {

using namespace velsark;  // console::

using console::Console;
using console::ParameterState;
using Json = nlohmann::json;
namespace fs = std::filesystem;

inline std::vector<ParameterState> parameterTable() {
    return {{"Threshold", 0.5f, "0.500000", "127.5", "continuous", 0, 1, 1.0 / 255, ""},
            {"Invert", 0.0f, "0.000000", "off", "switch", 0, 1, 1, ""},
            {"Max Countours", 10.0f, "10.000000", "10", "whole", 0, 10000, 1, ""}};
}

// A stand-in run loop: applies each change at once and answers the display texts as the plugin
// prints them ("%f") and the switches' verdicts; counts the changes it was asked for.
class FakeRun {
public:
    console::ChangeHook hook() {
        return [this](console::ParameterChanges changes) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_;
            for (const auto& [name, value] : changes)
                for (ParameterState& p : values_)
                    if (p.name == name) {
                        p.value = value;
                        char text[32];
                        std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
                        p.display = text;
                        if (p.kind == "switch") p.verdict = value > 0 ? "on" : "off";  // the host's verdict
                    }
            std::promise<std::vector<ParameterState>> done;
            done.set_value(values_);
            return done.get_future();
        };
    }
    int calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ParameterState> values_ = parameterTable();
    int calls_ = 0;
};

inline Console::Options optionsFor(const std::string& host) {
    Console::Options options;
    options.host = host;
    return options;
}

inline std::string hostHeader(const std::string& address, int port) { return address + ":" + std::to_string(port); }

// One request; the Host header is the given one, or the address and port when none is given.
inline httplib::Result send(const std::string& address, int port, const std::string& method, const std::string& path,
                     httplib::Headers headers = {}, const std::string& body = "", const std::string& contentType = "") {
    httplib::Client client(address, port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    if (headers.find("Host") == headers.end()) headers.emplace("Host", hostHeader(address, port));
    if (method == "GET") return client.Get(path, headers);
    return client.Post(path, headers, body, contentType);
}

// A TCP connection to 127.0.0.1:port from `source`, any address of 127.0.0.0/8 (Linux's loopback
// takes them all), closed with the object.
class Socket {
public:
    Socket(int port, const std::string& source = "127.0.0.1", const std::string& to = "127.0.0.1")
        : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, to.c_str(), &target.sin_addr);
        connected_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                     connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connected() const { return connected_; }
    bool write(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // True once the server closed (or reset) the connection; waits up to `wait` for it. Answers
    // that came first are kept in received().
    bool closedByServer(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return false;
            char buffer[65536];
            const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
            if (got > 0) received_.append(buffer, static_cast<size_t>(got));
        }
    }
    // Everything up to the server's close, or what came within `limit`.
    std::string answer(std::chrono::milliseconds limit = std::chrono::milliseconds(4000)) {
        closedByServer(limit);
        return received_;
    }
    const std::string& received() const { return received_; }

private:
    int fd_;
    bool connected_ = false;
    std::string received_;
};

// A raw exchange, for requests no client library sends: the whole answer up to the server's close,
// or what came before `limitSeconds`.
inline std::string exchange(const std::string& address, int port, const std::string& request, int limitSeconds = 4,
                            const std::string& source = "127.0.0.1") {
    Socket sock(port, source, address);
    if (!sock.connected() || !sock.write(request)) return {};
    return sock.answer(std::chrono::seconds(limitSeconds));
}

// An open event stream; its socket is closed with the object.
class Stream {
public:
    explicit Stream(int port, const std::string& extraHeaders = "", const std::string& target = "/api/events")
        : sock_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        timeval limit{5, 0};
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader("127.0.0.1", port) + "\r\n" + extraHeaders + "\r\n";
        if (connect(sock_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
            ::send(sock_, request.data(), request.size(), MSG_NOSIGNAL);
        readUntil("\r\n\r\n");
    }
    ~Stream() { close(sock_); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const std::string& received() const { return received_; }
    int status() const { return received_.size() > 12 ? std::atoi(received_.c_str() + 9) : 0; }
    // Reads until `marker` has arrived; false when the stream ended or stalled first.
    bool readUntil(const std::string& marker, size_t from = 0) {
        while (received_.find(marker, from) == std::string::npos) {
            char buffer[65536];
            const ssize_t got = recv(sock_, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            received_.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    // True when the server closes the stream (rather than the receive limit running out).
    bool closedByServer() {
        char buffer[65536];
        ssize_t got;
        while ((got = recv(sock_, buffer, sizeof buffer, 0)) > 0) received_.append(buffer, static_cast<size_t>(got));
        return got == 0;
    }
    // The data of the next event of that name (chunk framing aside, an event's data is one line).
    // Each name is read in its own order, so events of different names may come in any order.
    Json nextEvent(const std::string& name) {
        const std::string marker = "event: " + name + "\ndata: ";
        size_t& from = readUpTo_[name];
        if (!readUntil(marker, from)) return nullptr;
        const size_t start = received_.find(marker, from) + marker.size();
        if (!readUntil("\n\n", start)) return nullptr;
        const size_t end = received_.find("\n\n", start);
        from = end;
        return Json::parse(dechunked(received_.substr(start, end - start)));
    }

private:
    // A long event may span chunks of the chunked encoding; drop their size lines.
    static std::string dechunked(const std::string& data) {
        std::string out;
        size_t at = 0;
        while (at < data.size()) {
            const size_t cut = data.find("\r\n", at);
            if (cut == std::string::npos) {
                out += data.substr(at);
                break;
            }
            out += data.substr(at, cut - at);
            const size_t next = data.find("\r\n", cut + 2);
            at = next == std::string::npos ? data.size() : next + 2;
        }
        return out;
    }
    int sock_;
    std::string received_;
    std::map<std::string, size_t> readUpTo_;
};

class TempFile {
public:
    explicit TempFile(const std::string& content)
        : path_(fs::temp_directory_path() / ("console_test_" + std::to_string(getpid()) + "_" + std::to_string(counter_++))) {
        std::ofstream(path_) << content;
    }
    ~TempFile() { fs::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

inline void expectSecurityHeaders(const httplib::Response& res, const std::string& what) {
    EXPECT_EQ(res.get_header_value("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'") << what;
    EXPECT_EQ(res.get_header_value("Referrer-Policy"), "no-referrer") << what;
    EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store") << what;
    for (const auto& [name, value] : res.headers) EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << what << ": " << name;
    EXPECT_FALSE(res.has_header("Set-Cookie")) << what << ": cookies ignore ports, so the console sets none";
}

inline Json parametersByName(const Json& list) {
    Json byName = Json::object();
    for (const Json& p : list) byName[p["name"].get<std::string>()] = p;
    return byName;
}

}  // namespace console_test
