// The control port: a UDP socket bound here (to one address, which liblo's servers cannot do),
// datagrams checked against the allow-list and parsed, messages taken within one budget for all
// senders, changes handed on, answers sent back to the sender within a reply budget and never
// larger than the request, and bad input reported at most once per interval.
#include "live.h"
#include "osc_writer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace velsark::live {
namespace {

constexpr int kDatagramsPerServe = 64;  // then back to the stop check, however many are waiting

[[noreturn]] void fail(const std::string& line) { throw std::runtime_error("control: " + line); }

struct Endpoint {
    std::string host, port;
};

// "[HOST:]PORT", "[IPV6]:PORT"; the host defaults to 127.0.0.1.
Endpoint splitBind(const std::string& text) {
    Endpoint e{"127.0.0.1", text};
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) fail(text + ": expected [IPV6]:PORT");
        e = {text.substr(1, close - 1), text.substr(close + 2)};
    } else if (text.find(':') != std::string::npos) {
        const size_t colon = text.rfind(':');
        e = {text.substr(0, colon), text.substr(colon + 1)};
    }
    if (e.port.empty() || e.port.size() > 5 || e.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(e.port) > 65535)
        fail(text + ": the port must be a number from 0 to 65535");
    if (e.host.empty()) fail(text + ": no host before ':'");
    return e;
}

std::vector<sockaddr_storage> resolveAll(const std::string& host, const std::string& port, const std::string& what) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int failed = getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &found);
    if (failed != 0) fail(what + ": " + gai_strerror(failed));
    std::vector<sockaddr_storage> all;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        all.push_back(s);
    }
    freeaddrinfo(found);
    // IPv4 first when a name has both.
    std::stable_partition(all.begin(), all.end(), [](const sockaddr_storage& s) { return s.ss_family == AF_INET; });
    return all;
}

// An IPv4 address seen through an IPv6 socket is compared as IPv4.
sockaddr_storage plain(const sockaddr_storage& s) {
    if (s.ss_family != AF_INET6) return s;
    const auto& six = reinterpret_cast<const sockaddr_in6&>(s);
    if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) return s;
    sockaddr_storage four{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(four);
    v4.sin_family = AF_INET;
    v4.sin_port = six.sin6_port;
    std::memcpy(&v4.sin_addr, &six.sin6_addr.s6_addr[12], 4);
    return four;
}

bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
    const sockaddr_storage x = plain(a), y = plain(b);
    if (x.ss_family != y.ss_family) return false;
    if (x.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(x).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(y).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(x).sin6_addr, &reinterpret_cast<const sockaddr_in6&>(y).sin6_addr,
                       sizeof(in6_addr)) == 0;
}

bool isLoopback(const sockaddr_storage& s) {
    const sockaddr_storage p = plain(s);
    if (p.ss_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in&>(p).sin_addr.s_addr) >> 24) == 127;
    return p.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(p).sin6_addr);
}

std::string describe(const sockaddr_storage& s) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (s.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(s);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    port = ntohs(a.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

socklen_t lengthOf(const sockaddr_storage& s) {
    return s.ss_family == AF_INET ? socklen_t(sizeof(sockaddr_in)) : socklen_t(sizeof(sockaddr_in6));
}

// Lines of one kind: one per interval, naming how many were left out before it.
class LineLimit {
public:
    // The line to write now, or nothing.
    std::optional<std::string> pass(const std::string& line, double interval) {
        const Clock::time_point now = Clock::now();
        if (logged_ && now - last_ < std::chrono::duration<double>(interval)) {
            ++unlogged_;
            return std::nullopt;
        }
        std::string out = line;
        if (unlogged_ > 0) out += " (and " + std::to_string(unlogged_) + " more since the last line)";
        logged_ = true;
        last_ = now;
        unlogged_ = 0;
        return out;
    }

private:
    Clock::time_point last_{};
    bool logged_ = false;
    uint64_t unlogged_ = 0;
};

// A token bucket: refilled at `rate` a second, holding at most `burst`.
class Budget {
public:
    Budget(double rate, double burst) : rate_(rate), burst_(burst), left_(burst) {}
    bool spend() {
        const Clock::time_point now = Clock::now();
        left_ = std::min(burst_, left_ + std::chrono::duration<double>(now - refilled_).count() * rate_);
        refilled_ = now;
        if (left_ < 1) return false;
        left_ -= 1;
        return true;
    }

private:
    double rate_, burst_, left_;
    Clock::time_point refilled_ = Clock::now();
};

// Bytes of one /velsark/value message, of an error, and the bundle element around a message.
size_t valueSize(const ParameterValue& v) {
    return oscStringSize(14) + oscStringSize(4) + oscStringSize(std::strlen(v.name.c_str())) + 4 + oscStringSize(std::strlen(v.display.c_str()));
}
void writeValue(OscWriter& w, const ParameterValue& v) {
    w.s("/velsark/value", 14);
    w.s(",sfs", 4);
    w.s(v.name.c_str(), std::strlen(v.name.c_str()));
    w.f(v.value);
    w.s(v.display.c_str(), std::strlen(v.display.c_str()));
}
size_t errorSize(const std::string& reason) { return oscStringSize(14) + oscStringSize(2) + oscStringSize(reason.size()); }

// Sets waiting for a reply once they are in effect: each holds its request's allowance, so these
// are bounded by requests, never by their sets.
constexpr int kMaxWaitingReplies = 32;

}  // namespace

struct ControlServer::State : std::enable_shared_from_this<ControlServer::State> {
    ControlOptions options;
    ControlHandlers handlers;
    ControlRules rules;
    std::vector<sockaddr_storage> allowed;
    int socket = -1, wake = -1;
    uint16_t port = 0;
    bool loopback = true;
    std::vector<uint8_t> datagram = std::vector<uint8_t>(65536);
    std::thread thread;

    Budget messages{1, 1};
    LineLimit badInput;
    std::map<std::string, LineLimit> warnings;  // per parameter: bounded by the names that exist

    // Replies go out from the server's thread and, for sets, from the thread that applied them.
    std::mutex replyMutex;
    Budget replyBudget{1, 1};
    std::atomic<int> waitingReplies{0};

    mutable std::mutex statsMutex;
    ControlStats stats;

    ~State() {
        if (socket >= 0) close(socket);
        if (wake >= 0) close(wake);
    }
    void count(uint64_t ControlStats::*field, uint64_t n = 1) {
        std::lock_guard<std::mutex> lock(statsMutex);
        stats.*field += n;
    }
    void log(const std::string& line) {
        if (handlers.log)
            handlers.log(line);
        else
            std::cerr << line << '\n';
    }
    void complain(const sockaddr_storage& from, const std::string& why) {
        report("control: ignored a datagram from " + describe(from) + ": " + why);
    }
    void report(const std::string& line) {
        if (const std::optional<std::string> out = badInput.pass(line, options.logInterval)) log(*out);
    }
    void warnAbout(const std::string& name, const std::string& line) {
        const std::optional<std::string> out = warnings[name].pass(line, options.logInterval);
        if (!out) return;
        if (handlers.warn)
            handlers.warn(*out);
        else
            log(*out);
    }
    void handle(size_t size, const sockaddr_storage& from);
    bool sendReply(const sockaddr_storage& to, const uint8_t* data, size_t size);
    void answer(const sockaddr_storage& to, const std::vector<ParameterValue>& values, size_t& allowance);
    void refuse(const sockaddr_storage& to, const std::string& reason, size_t& allowance);
    void answerWhenApplied(std::shared_ptr<State> self, const sockaddr_storage& to, std::vector<std::string> names, size_t allowance);
};

ControlServer::ControlServer(ControlOptions options, ControlHandlers handlers) : state_(std::make_shared<State>()) {
    State& s = *state_;
    const Endpoint e = splitBind(options.bind);
    const std::vector<sockaddr_storage> addresses = resolveAll(e.host, e.port, options.bind);
    const sockaddr_storage& address = addresses.front();
    s.loopback = isLoopback(address);
    // A source address is forged for free, so an allow-list alone admits anyone who knows one that
    // is on it; the token is what keeps a show safe off loopback.
    if (!s.loopback && options.token.empty())
        fail(options.bind + " is not a loopback address, which needs a token: " +
             (options.allow.empty() ? std::string("give --control-token-file FILE (or --control-token TOKEN)")
                                    : std::string("--control-allow only narrows who may send; add --control-token-file FILE "
                                                  "(or --control-token TOKEN)")));
    for (const std::string& a : options.allow) {
        const std::vector<sockaddr_storage> more = resolveAll(a, "", "--control-allow " + a);
        s.allowed.insert(s.allowed.end(), more.begin(), more.end());
    }
    if (!(options.repliesPerSecond > 0) || !(options.replyBurst >= 1)) fail("the reply budget must be positive");
    if (!(options.messagesPerSecond > 0) || !(options.messageBurst >= 1)) fail("the message budget must be positive");

    s.socket = ::socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.socket < 0) fail(std::string("cannot open a UDP socket: ") + std::strerror(errno));
    if (bind(s.socket, reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) != 0)
        fail("cannot listen on " + describe(address) + ": " + std::strerror(errno));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(s.socket, reinterpret_cast<sockaddr*>(&bound), &length);
    s.port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    s.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wake < 0) fail(std::string("cannot make an event descriptor: ") + std::strerror(errno));

    s.rules.names = options.names;
    s.rules.token = options.token;
    s.messages = Budget(options.messagesPerSecond, options.messageBurst);
    s.replyBudget = Budget(options.repliesPerSecond, options.replyBurst);
    s.options = std::move(options);
    s.handlers = std::move(handlers);
}

ControlServer::~ControlServer() { stop(); }

uint16_t ControlServer::port() const { return state_->port; }
bool ControlServer::loopback() const { return state_->loopback; }

void ControlServer::start() {
    State& s = *state_;
    if (s.thread.joinable()) return;
    s.thread = std::thread([this] {
        while (serve(500)) {
        }
    });
}

void ControlServer::stop() {
    State& s = *state_;
    const uint64_t one = 1;
    (void)!write(s.wake, &one, sizeof one);  // stays readable: every later serve() returns false
    if (s.thread.joinable()) s.thread.join();
}

ControlStats ControlServer::stats() const {
    std::lock_guard<std::mutex> lock(state_->statsMutex);
    return state_->stats;
}

bool ControlServer::serve(int timeoutMs) {
    State& s = *state_;
    pollfd ready[2] = {{s.wake, POLLIN, 0}, {s.socket, POLLIN, 0}};
    if (poll(ready, 2, timeoutMs) < 0 && errno != EINTR) return false;
    if (ready[0].revents != 0) return false;
    for (int n = 0; n < kDatagramsPerServe; ++n) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(s.socket, s.datagram.data(), s.datagram.size(), MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) break;  // nothing more waiting (or an error report of an earlier reply)
        if (size_t(got) > s.datagram.size()) {
            s.count(&ControlStats::rejected);
            s.complain(from, "a datagram larger than 65536 bytes");
            continue;
        }
        s.handle(size_t(got), from);
    }
    return true;
}

// Every reply to one datagram comes out of its allowance, its own size: however it was forged, the
// port sends no more than it received.
void ControlServer::State::handle(size_t size, const sockaddr_storage& from) {
    if (!allowed.empty() && std::none_of(allowed.begin(), allowed.end(), [&](const sockaddr_storage& a) { return sameHost(a, from); })) {
        count(&ControlStats::refused);
        complain(from, "not on the allow-list");
        return;
    }
    const ControlParse parsed = parseControl(datagram.data(), size, rules);
    if (parsed.refused) {
        count(&ControlStats::refused);
        complain(from, parsed.rejected.front());
        return;
    }
    size_t allowance = size;
    if (!parsed.rejected.empty()) {
        count(&ControlStats::rejected, parsed.rejected.size());
        complain(from, parsed.rejected.front());
        refuse(from, parsed.rejected.front(), allowance);
    }
    std::vector<ParameterValue> values;
    std::vector<std::string> setNames;
    for (const ControlMessage& m : parsed.accepted) {
        // A value or a relearn the run cannot take is refused like a message that is not valid.
        std::string why;
        if (m.request == Request::Set && handlers.refuse) why = handlers.refuse(m.name, m.value);
        if (m.request == Request::Relearn) why = !handlers.relearn ? std::string("this run cannot relearn") : handlers.relearnRefusal ? handlers.relearnRefusal() : std::string();
        if (!why.empty()) {
            count(&ControlStats::rejected);
            complain(from, why);
            refuse(from, why, allowance);
            continue;
        }
        count(&ControlStats::accepted);
        if (!messages.spend()) {
            count(&ControlStats::dropped);
            report("control: dropped a message from " + describe(from) + ": more than " + std::to_string(long(options.messagesPerSecond)) +
                   " a second");
            continue;
        }
        if (m.request == Request::Set) {
            const std::string said = handlers.set ? handlers.set(m.name, m.value) : std::string();
            if (!said.empty()) warnAbout(m.name, said);
            if (std::find(setNames.begin(), setNames.end(), m.name) == setNames.end()) setNames.push_back(m.name);
        } else if (m.request == Request::Get) {
            if (handlers.get)
                if (std::optional<ParameterValue> value = handlers.get(m.name)) values.push_back(std::move(*value));
        } else if (m.request == Request::Relearn) {
            handlers.relearn();
            if (!handlers.relearnReply.empty() && std::find(setNames.begin(), setNames.end(), handlers.relearnReply) == setNames.end())
                setNames.push_back(handlers.relearnReply);
        } else if (handlers.params) {
            const std::vector<ParameterValue> all = handlers.params();
            values.insert(values.end(), all.begin(), all.end());
        }
    }
    if (!values.empty()) answer(from, values, allowance);
    // A set's reply waits only when there is room for it.
    if (!setNames.empty() && handlers.whenApplied && valueSize({setNames.front(), 0, ""}) <= allowance)
        answerWhenApplied(shared_from_this(), from, std::move(setNames), allowance);
}

bool ControlServer::State::sendReply(const sockaddr_storage& to, const uint8_t* data, size_t size) {
    bool spent;
    {
        std::lock_guard<std::mutex> hold(replyMutex);
        spent = replyBudget.spend();
    }
    const bool sent = spent && sendto(socket, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), lengthOf(to)) == ssize_t(size);
    count(sent ? &ControlStats::replies : &ControlStats::repliesDropped);
    return sent;
}

// One value is one message; several go as bundles, each within the reply datagram, as many values
// as the allowance holds (in the order asked).
void ControlServer::State::answer(const sockaddr_storage& to, const std::vector<ParameterValue>& values, size_t& allowance) {
    std::vector<uint8_t> reply(kMaxReplyDatagram);
    if (values.size() == 1) {
        const size_t size = valueSize(values[0]);
        if (size > allowance || size > reply.size()) {
            count(&ControlStats::repliesDropped);
            return;
        }
        OscWriter w(reply.data(), reply.size());
        writeValue(w, values[0]);
        if (sendReply(to, reply.data(), w.size())) allowance -= w.size();
        return;
    }
    const size_t most = std::min(allowance, reply.size());
    OscWriter w(reply.data(), most);
    w.beginBundle();
    size_t held = 0;
    for (const ParameterValue& v : values) {
        const size_t element = kElementSizeWord + valueSize(v);
        if (w.size() + element > most) break;
        const size_t sizeAt = w.size();
        w.i(0);
        writeValue(w, v);
        w.patch(sizeAt, uint32_t(w.size() - sizeAt - kElementSizeWord));
        ++held;
    }
    if (held == 0) {
        count(&ControlStats::repliesDropped);
        return;
    }
    if (sendReply(to, reply.data(), w.size())) allowance -= w.size();
}

// The reason a message was refused, for a sender that made room for it.
void ControlServer::State::refuse(const sockaddr_storage& to, const std::string& reason, size_t& allowance) {
    if (errorSize(reason) > allowance) return;
    std::vector<uint8_t> reply(errorSize(reason));
    OscWriter w(reply.data(), reply.size());
    w.s("/velsark/error", 14);
    w.s(",s", 2);
    w.s(reason.data(), reason.size());
    if (sendReply(to, reply.data(), w.size())) allowance -= w.size();
}

// The sets' values as they stand once in effect, sent from the thread that applied them; the state
// is held by the reply, so a server stopped meanwhile still has its socket.
void ControlServer::State::answerWhenApplied(std::shared_ptr<State> self, const sockaddr_storage& to, std::vector<std::string> names,
                                             size_t allowance) {
    if (waitingReplies.fetch_add(1) >= kMaxWaitingReplies) {
        waitingReplies.fetch_sub(1);
        count(&ControlStats::repliesDropped);
        return;
    }
    handlers.whenApplied([self = std::move(self), to, names = std::move(names), allowance](const std::vector<ParameterValue>* all) mutable {
        self->waitingReplies.fetch_sub(1);
        if (all == nullptr) return;
        std::vector<ParameterValue> values;
        for (const std::string& n : names)
            for (const ParameterValue& v : *all)
                if (v.name == n) values.push_back(v);
        if (!values.empty()) self->answer(to, values, allowance);
    });
}

}  // namespace velsark::live
