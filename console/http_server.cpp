// libmicrohttpd driven for the console: the library's own limits where it has them (memory per
// connection, an idle timeout), the rest from its callbacks:
//   accept policy    the total and per-address connection limits, counted;
//   notify started   a record per connection (socket, address, deadline) for the sweep;
//   URI log          the request target's length, before the library decodes it;
//   access handler   the header limits, the screen, the body, and the answer, now or later;
//   notify completed 414 and 431 counted, whoever answered them;
//   notify closed    the record dropped, under the lock the sweep holds while it cuts a socket.
// Locks, in the order they may be taken: a stream source's own lock (the hub), parking_, then the
// library's internal one (inside suspend and resume). links_ and jobs_ are taken alone.
#include "http_server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace velsark::console {

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

size_t HttpRequest::count(std::string_view name) const {
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
}

std::optional<std::string_view> HttpRequest::argument(std::string_view name) const {
    for (const auto& [key, value] : query)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLaterPoll = std::chrono::milliseconds(5);
constexpr size_t kStreamBlock = 16 * 1024;

// The key connections are counted under: an IPv4 address (IPv4-mapped IPv6 included), or an IPv6
// address's /64 network, since one host may hold a whole /64 for free.
using AddressKey = std::array<unsigned char, 9>;

AddressKey addressKey(const sockaddr* address) {
    AddressKey key{};
    if (address == nullptr) return key;
    if (address->sa_family == AF_INET) {
        key[0] = 4;
        std::memcpy(&key[1], &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            key[0] = 4;
            std::memcpy(&key[1], &a.s6_addr[12], 4);
        } else {
            key[0] = 6;
            std::memcpy(&key[1], &a.s6_addr[0], 8);
        }
    }
    return key;
}

std::string lowered(const char* text) {
    std::string out = text != nullptr ? text : "";
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A socket bound and listening, handed to the library; a one-line reason when the system refuses.
int listeningSocket(const std::string& host, int port) {
    const std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = getaddrinfo(bare.c_str(), service.c_str(), &hints, &found);
    const std::string where = "the console cannot listen on " + host + ":" + service;
    if (status != 0) throw std::runtime_error(where + ": " + gai_strerror(status));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, freeaddrinfo);
    int error = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int sock = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (sock < 0) {
            error = errno;
            continue;
        }
        const int yes = 1, no = 0;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // "::" takes IPv4 too, as a wildcard binding is expected to.
        if (a->ai_family == AF_INET6) setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        if (bind(sock, a->ai_addr, a->ai_addrlen) == 0 && listen(sock, SOMAXCONN) == 0) return sock;
        error = errno;
        close(sock);
    }
    throw std::runtime_error(where + (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
}

int boundPort(int sock) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

}  // namespace

class HttpServer::Engine {
public:
    Engine(const std::string& host, int port, const HttpLimits& limits, HeaderList everyAnswer, HttpHandlers handlers);
    ~Engine() { stop(); }
    int port() const { return port_; }
    HttpCounts counts() const;
    void stop();

private:
    // One connection, which carries one request.
    struct Link {
        MHD_Connection* connection = nullptr;
        int fd = -1;
        AddressKey address{};
        Clock::time_point deadline;
        bool received = false;  // the whole request is in, or answered: no deadline any more
        size_t targetLength = 0;
        bool screened = false;
        HttpRequest request;
        bool waiting = false;  // suspended until its later answer comes
        std::optional<HttpAnswer> later;
    };

    // A stream's connection, owned by its response.
    struct StreamLink final : StreamParking {
        Engine& engine;
        MHD_Connection* connection;
        std::shared_ptr<HttpStream> stream;
        std::string pending;
        size_t sent = 0;
        bool parked = false;  // under engine.parking_
        StreamLink(Engine& e, MHD_Connection* c, std::shared_ptr<HttpStream> s) : engine(e), connection(c), stream(std::move(s)) {}
        bool park() override;
        void wake() override;
    };

    struct Job {
        Link* link;  // alive while its connection is suspended
        HttpLater later;
    };

    // The library's callbacks; `cls` is the engine.
    static MHD_Result accepts(void* cls, const sockaddr* address, socklen_t);
    static void connectionEvent(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code);
    static void* targetSeen(void* cls, const char* target, MHD_Connection* connection);
    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char* upload, size_t* uploadSize, void** requestContext);
    static void completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode);
    static void logged(void* cls, const char* format, va_list arguments);
    static ssize_t readStream(void* cls, uint64_t, char* buffer, size_t max);
    static void freeStream(void* cls);

    MHD_Result handle(MHD_Connection* connection, Link& link, const char* url, const char* method, const char* upload,
                      size_t* uploadSize);
    MHD_Result queue(MHD_Connection* connection, Link& link, HttpAnswer answer);
    HttpAnswer refusal(int status, const std::string& reason) const;
    void markReceived(Link& link);
    MHD_Result deferOrAnswer(MHD_Connection* connection, Link& link, HttpLater later);
    void sweep();
    void waitForLater();

    const HttpLimits limits_;
    const HeaderList everyAnswer_;
    const HttpHandlers handlers_;
    int port_ = -1;
    MHD_Daemon* daemon_ = nullptr;

    mutable std::mutex links_;  // the records, the counts, and the sockets the sweep may cut
    std::unordered_map<MHD_Connection*, std::unique_ptr<Link>> records_;
    std::map<AddressKey, unsigned> perAddress_;
    unsigned open_ = 0;
    HttpCounts counts_;
    std::condition_variable sweepWake_;
    bool sweepIdle_ = false;  // the sweep waits for a new connection, not for a deadline
    bool sweepEnds_ = false;

    std::mutex parking_;  // parked streams
    std::set<StreamLink*> parked_;
    bool stopping_ = false;  // under parking_ and jobs_: nothing parks or waits once set

    std::mutex jobs_;
    std::condition_variable jobsWake_;
    std::vector<Job> pendingJobs_;
    bool jobsStopping_ = false;

    std::thread sweeper_, waiter_;
    std::once_flag stopped_;
};

HttpServer::Engine::Engine(const std::string& host, int port, const HttpLimits& limits, HeaderList everyAnswer, HttpHandlers handlers)
    : limits_(limits), everyAnswer_(std::move(everyAnswer)), handlers_(std::move(handlers)) {
    const int sock = listeningSocket(host, port);
    port_ = boundPort(sock);
    // The library's own connection limit stays above ours, so that ours refuses first and counts.
    const unsigned libraryLimit = limits_.maxConnections + 4;
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, &Engine::accepts, this, &Engine::access,
        this, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(sock), MHD_OPTION_CONNECTION_LIMIT, libraryLimit,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(limits_.idleTimeout.count()), MHD_OPTION_NOTIFY_CONNECTION, &Engine::connectionEvent, this,
        MHD_OPTION_URI_LOG_CALLBACK, &Engine::targetSeen, this, MHD_OPTION_NOTIFY_COMPLETED, &Engine::completed, this,
        MHD_OPTION_EXTERNAL_LOGGER, &Engine::logged, this, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        close(sock);
        throw std::runtime_error("the console cannot start its HTTP server (libmicrohttpd refused its settings)");
    }
    sweeper_ = std::thread([this] { sweep(); });
    waiter_ = std::thread([this] { waitForLater(); });
}

HttpCounts HttpServer::Engine::counts() const {
    std::lock_guard<std::mutex> lock(links_);
    return counts_;
}

void HttpServer::Engine::stop() {
    std::call_once(stopped_, [this] {
        // Parked streams and waiting answers are resumed first: the library refuses to stop while a
        // connection is suspended. After that nothing parks or waits again.
        {
            std::lock_guard<std::mutex> lock(parking_);
            stopping_ = true;
            for (StreamLink* s : parked_) {
                s->parked = false;
                MHD_resume_connection(s->connection);
            }
            parked_.clear();
        }
        {
            std::lock_guard<std::mutex> lock(jobs_);
            jobsStopping_ = true;
        }
        jobsWake_.notify_all();
        if (waiter_.joinable()) waiter_.join();  // it answers every waiting request with `stopping`
        // Closes every socket at once: the library shuts them down and waits for no client.
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        {
            std::lock_guard<std::mutex> lock(links_);
            sweepEnds_ = true;
        }
        sweepWake_.notify_all();
        if (sweeper_.joinable()) sweeper_.join();
    });
}

MHD_Result HttpServer::Engine::accepts(void* cls, const sockaddr* address, socklen_t) {
    Engine& e = *static_cast<Engine*>(cls);
    std::lock_guard<std::mutex> lock(e.links_);
    if (e.open_ >= e.limits_.maxConnections) {
        ++e.counts_.refusedConnections;
        return MHD_NO;
    }
    const auto held = e.perAddress_.find(addressKey(address));
    if (held != e.perAddress_.end() && held->second >= e.limits_.maxPerAddress) {
        ++e.counts_.refusedPerAddress;
        return MHD_NO;
    }
    return MHD_YES;
}

// Accepting and the start notice run on the library's one thread, one connection after the other,
// so the counts the accept policy read are still those when the connection is counted here.
void HttpServer::Engine::connectionEvent(void* cls, MHD_Connection* connection, void** socketContext,
                                         MHD_ConnectionNotificationCode code) {
    Engine& e = *static_cast<Engine*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto link = std::make_unique<Link>();
        link->connection = connection;
        if (const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            link->fd = fd->connect_fd;
        if (const MHD_ConnectionInfo* from = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            link->address = addressKey(from->client_addr);
        link->deadline = Clock::now() + e.limits_.requestDeadline;
        *socketContext = link.get();
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(e.links_);
            ++e.open_;
            ++e.perAddress_[link->address];
            e.records_.emplace(connection, std::move(link));
            // Deadlines come in the order connections do: only a sweep waiting for none needs waking.
            wake = e.sweepIdle_;
        }
        if (wake) e.sweepWake_.notify_all();
        return;
    }
    std::lock_guard<std::mutex> lock(e.links_);
    const auto found = e.records_.find(connection);
    if (found == e.records_.end()) return;
    const auto held = e.perAddress_.find(found->second->address);
    if (held != e.perAddress_.end() && --held->second == 0) e.perAddress_.erase(held);
    --e.open_;
    e.records_.erase(found);
    *socketContext = nullptr;
}

void* HttpServer::Engine::targetSeen(void*, const char* target, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    Link* link = info != nullptr ? static_cast<Link*>(info->socket_context) : nullptr;
    if (link != nullptr) link->targetLength = std::strlen(target);
    return link;
}

MHD_Result HttpServer::Engine::access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                                      const char* upload, size_t* uploadSize, void** requestContext) {
    Engine& e = *static_cast<Engine*>(cls);
    Link* link = static_cast<Link*>(*requestContext);
    if (link == nullptr) return MHD_NO;
    try {
        return e.handle(connection, *link, url, method, upload, uploadSize);
    } catch (const std::exception&) {
        // A handler that threw, or no memory: this request gets 500 if it can still be answered,
        // else its connection is closed; the others go on.
    }
    try {
        return upload == nullptr ? e.queue(connection, *link, e.refusal(500, "internal error")) : MHD_NO;
    } catch (const std::exception&) {
        return MHD_NO;
    }
}

MHD_Result HttpServer::Engine::handle(MHD_Connection* connection, Link& link, const char* url, const char* method,
                                      const char* upload, size_t* uploadSize) {
    if (!link.screened) {
        link.screened = true;
        HttpRequest& request = link.request;
        request.method = method;
        request.path = url;
        size_t bytes = 0;
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void* into, MHD_ValueKind, const char* key, const char* value) {
                auto& headers = *static_cast<HeaderList*>(into);
                headers.emplace_back(lowered(key), value != nullptr ? value : "");
                return MHD_YES;
            },
            &request.headers);
        MHD_get_connection_values(
            connection, MHD_GET_ARGUMENT_KIND,
            [](void* into, MHD_ValueKind, const char* key, const char* value) {
                static_cast<HeaderList*>(into)->emplace_back(key, value != nullptr ? value : "");
                return MHD_YES;
            },
            &request.query);
        for (const auto& [key, value] : request.headers) bytes += key.size() + value.size() + 4;
        if (link.targetLength > limits_.maxTarget)
            return queue(connection, link,
                         refusal(414, "the request target is longer than " + std::to_string(limits_.maxTarget / 1024) + " KiB"));
        if (request.headers.size() > limits_.maxHeaderFields || bytes > limits_.maxHeaderBytes)
            return queue(connection, link,
                         refusal(431, "the request has more than " + std::to_string(limits_.maxHeaderFields) +
                                          " header fields or more than " + std::to_string(limits_.maxHeaderBytes / 1024) +
                                          " KiB of them"));
        if (auto refused = handlers_.screen(request)) return queue(connection, link, std::move(*refused));
        // A request without a body is whole once its header fields are in.
        if (request.method != "GET" && request.method != "HEAD") return MHD_YES;
    } else if (*uploadSize != 0) {
        if (link.request.body.size() + *uploadSize > limits_.maxBody) return MHD_NO;
        link.request.body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    } else if (link.waiting) {
        std::unique_lock<std::mutex> lock(jobs_);
        if (!link.later) return MHD_YES;  // woken before its answer: the answer resumes it again
        link.waiting = false;
        HttpAnswer answer = std::move(*link.later);
        link.later.reset();
        lock.unlock();
        return queue(connection, link, std::move(answer));
    }
    markReceived(link);
    HttpReply reply = handlers_.answer(link.request);
    if (auto* later = std::get_if<HttpLater>(&reply)) return deferOrAnswer(connection, link, std::move(*later));
    return queue(connection, link, std::move(std::get<HttpAnswer>(reply)));
}

void HttpServer::Engine::markReceived(Link& link) {
    std::lock_guard<std::mutex> lock(links_);
    link.received = true;
}

MHD_Result HttpServer::Engine::deferOrAnswer(MHD_Connection* connection, Link& link, HttpLater later) {
    std::unique_lock<std::mutex> lock(jobs_);
    if (!jobsStopping_) {
        if (auto now = later(false)) {
            lock.unlock();
            return queue(connection, link, std::move(*now));
        }
        link.waiting = true;
        MHD_suspend_connection(connection);
        pendingJobs_.push_back({&link, std::move(later)});
        lock.unlock();
        jobsWake_.notify_all();
        return MHD_YES;
    }
    lock.unlock();
    std::optional<HttpAnswer> answer = later(true);
    return queue(connection, link, answer ? std::move(*answer) : refusal(503, "the console is closing"));
}

// Polls the waiting answers; each one that is ready goes to its connection, which is resumed.
void HttpServer::Engine::waitForLater() {
    std::unique_lock<std::mutex> lock(jobs_);
    for (;;) {
        if (pendingJobs_.empty()) {
            if (jobsStopping_) return;
            jobsWake_.wait(lock, [this] { return jobsStopping_ || !pendingJobs_.empty(); });
            continue;
        }
        const bool stopping = jobsStopping_;
        for (size_t i = 0; i < pendingJobs_.size();) {
            std::optional<HttpAnswer> answer;
            try {
                answer = pendingJobs_[i].later(stopping);
            } catch (const std::exception&) {
                answer = refusal(500, "internal error");
            }
            if (!answer && stopping) answer = refusal(503, "the console is closing");
            if (!answer) {
                ++i;
                continue;
            }
            Link& link = *pendingJobs_[i].link;
            link.later = std::move(*answer);
            MHD_resume_connection(link.connection);
            pendingJobs_.erase(pendingJobs_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (!pendingJobs_.empty()) jobsWake_.wait_for(lock, kLaterPoll);
    }
}

// Cuts every connection whose request is not in by its deadline. The socket is shut down, not
// closed: the library sees the end of its stream, closes the connection itself, and the record goes
// (under links_, which this holds, so a socket cut here is never one the library closed already).
void HttpServer::Engine::sweep() {
    std::unique_lock<std::mutex> lock(links_);
    while (!sweepEnds_) {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> next;
        for (auto& [connection, link] : records_) {
            if (link->received || link->fd < 0) continue;
            if (link->deadline <= now) {
                shutdown(link->fd, SHUT_RDWR);
                link->received = true;  // cut once
                ++counts_.requestsTimedOut;
            } else if (!next || link->deadline < *next) {
                next = link->deadline;
            }
        }
        if (next) {
            sweepWake_.wait_until(lock, *next);
        } else {
            sweepIdle_ = true;
            sweepWake_.wait(lock);
            sweepIdle_ = false;
        }
    }
}

void HttpServer::Engine::completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    Engine& e = *static_cast<Engine*>(cls);
    const MHD_ConnectionInfo* status = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
    if (status == nullptr) return;
    std::lock_guard<std::mutex> lock(e.links_);
    if (status->http_status == 431) ++e.counts_.headersTooLarge;
    if (status->http_status == 414) ++e.counts_.targetsTooLong;
}

// The library logs an error answer it makes itself; one it makes before the request target is in
// (a request line longer than the connection's memory) reaches no other callback, so its 414 is
// counted here. Nothing is printed: the run's terminal is not the library's.
void HttpServer::Engine::logged(void* cls, const char* format, va_list arguments) {
    static constexpr char kErrorAnswer[] = "Error processing request (HTTP response code is %u";
    if (format == nullptr || std::strncmp(format, kErrorAnswer, sizeof kErrorAnswer - 1) != 0) return;
    va_list copy;
    va_copy(copy, arguments);
    const unsigned status = va_arg(copy, unsigned);
    va_end(copy);
    // Answers after the target was seen are counted when their request completes.
    if (status != 414) return;
    Engine& e = *static_cast<Engine*>(cls);
    std::lock_guard<std::mutex> lock(e.links_);
    ++e.counts_.targetsTooLong;
}

HttpAnswer HttpServer::Engine::refusal(int status, const std::string& reason) const {
    HttpAnswer answer;
    answer.status = status;
    answer.body = reason + "\n";
    return answer;
}

MHD_Result HttpServer::Engine::queue(MHD_Connection* connection, Link& link, HttpAnswer answer) {
    markReceived(link);
    MHD_Response* response = nullptr;
    if (answer.stream) {
        auto stream = std::make_unique<StreamLink>(*this, connection, std::move(answer.stream));
        response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &Engine::readStream, stream.get(),
                                                     &Engine::freeStream);
        if (response != nullptr) stream.release();  // the response owns it now: freeStream
    } else if (!answer.fixedBody.empty()) {
        response = MHD_create_response_from_buffer(answer.fixedBody.size(), const_cast<char*>(answer.fixedBody.data()),
                                                   MHD_RESPMEM_PERSISTENT);
    } else {
        response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr) return MHD_NO;
    std::unique_ptr<MHD_Response, void (*)(MHD_Response*)> owner(response, MHD_destroy_response);
    for (const auto& [name, value] : everyAnswer_) MHD_add_response_header(response, name.c_str(), value.c_str());
    for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
    MHD_add_response_header(response, "Connection", "close");
    return MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
}

bool HttpServer::Engine::StreamLink::park() {
    std::lock_guard<std::mutex> lock(engine.parking_);
    if (engine.stopping_) return false;
    MHD_suspend_connection(connection);
    parked = true;
    engine.parked_.insert(this);
    return true;
}

void HttpServer::Engine::StreamLink::wake() {
    std::lock_guard<std::mutex> lock(engine.parking_);
    if (!parked) return;
    parked = false;
    engine.parked_.erase(this);
    MHD_resume_connection(connection);
}

ssize_t HttpServer::Engine::readStream(void* cls, uint64_t, char* buffer, size_t max) {
    StreamLink& s = *static_cast<StreamLink*>(cls);
    try {
        if (s.sent == s.pending.size()) {
            s.pending.clear();
            s.sent = 0;
            switch (s.stream->next(s.pending, s)) {
                case HttpStream::Next::ended: return MHD_CONTENT_READER_END_OF_STREAM;
                case HttpStream::Next::parked: return 0;  // suspended: called again once woken
                case HttpStream::Next::ready: break;
            }
            if (s.pending.empty()) return MHD_CONTENT_READER_END_WITH_ERROR;  // ready with nothing would spin
        }
        const size_t n = std::min(max, s.pending.size() - s.sent);
        std::memcpy(buffer, s.pending.data() + s.sent, n);
        s.sent += n;
        return static_cast<ssize_t>(n);
    } catch (const std::exception&) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
}

void HttpServer::Engine::freeStream(void* cls) {
    std::unique_ptr<StreamLink> s(static_cast<StreamLink*>(cls));
    s->stream->forget(*s);
    std::lock_guard<std::mutex> lock(s->engine.parking_);
    s->engine.parked_.erase(s.get());
}

HttpServer::HttpServer(const std::string& host, int port, const HttpLimits& limits, HeaderList everyAnswer, HttpHandlers handlers)
    : engine_(std::make_unique<Engine>(host, port, limits, std::move(everyAnswer), std::move(handlers))) {}
HttpServer::~HttpServer() = default;
int HttpServer::port() const { return engine_->port(); }
HttpCounts HttpServer::counts() const { return engine_->counts(); }
void HttpServer::stop() { engine_->stop(); }

}  // namespace velsark::console
