// The console's HTTP transport, on libmicrohttpd. One epoll thread serves every connection, so a
// slow client costs a bounded amount of memory (the library's per-connection pool) and never a
// thread. What the library leaves to its user is added here:
//   - a deadline for each whole request (request line, header fields and body), from the moment the
//     connection is accepted; a request not in by then is closed (answers and streams are exempt);
//   - limits on the request target (414) and on the header fields' count and size (431);
//   - limits on the connections open at once, in all and per client address (refused at accept);
//   - streams that wait for news without a thread (the connection is suspended until woken), and
//     answers that wait for something off the server's thread without holding it.
// Every answer closes its connection: one request per connection, so an idle browser connection
// never counts against the limits for long and a refused body is never taken for the next request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velsark::console {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string path;    // decoded, without the query
    HeaderList query;    // the query's arguments, decoded, in the order given
    HeaderList headers;  // names in lower case, in the order received
    std::string body;

    // The first field of that lower-case name, or nothing.
    std::optional<std::string_view> header(std::string_view name) const;
    size_t count(std::string_view name) const;
    // The first argument of that name in the query, or nothing.
    std::optional<std::string_view> argument(std::string_view name) const;
};

// Where a stream with nothing to send waits: park() suspends its connection until wake(). Whoever
// parks a stream calls both under one lock of its own, so that a wake never comes before its park.
// park() is false once the server stops: the stream must then end.
class StreamParking {
public:
    virtual bool park() = 0;
    virtual void wake() = 0;

protected:
    ~StreamParking() = default;
};

// An endless answer, such as an event stream. Its methods run on the server's thread and never block.
class HttpStream {
public:
    enum class Next { ready, parked, ended };
    virtual ~HttpStream() = default;
    // Appends what is ready to `out` (ready, never with nothing), or parks on `parking` (parked),
    // or ends the stream.
    virtual Next next(std::string& out, StreamParking& parking) = 0;
    // The connection ends; `parking` is never woken after this returns.
    virtual void forget(StreamParking& parking) = 0;
};

struct HttpAnswer {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string_view fixedBody;  // sent instead of body when not empty, never copied: must outlive the server
    HeaderList headers;
    std::shared_ptr<HttpStream> stream;  // an endless body instead
};

// An answer that depends on something off the server's thread: polled every few milliseconds, off
// that thread, until it gives the answer. `stopping` is true once the server stops; it must then
// answer at once.
using HttpLater = std::function<std::optional<HttpAnswer>(bool stopping)>;
using HttpReply = std::variant<HttpAnswer, HttpLater>;

struct HttpHandlers {
    // Sees every request once its header fields are in, before any body is read: an answer refuses it.
    std::function<std::optional<HttpAnswer>(const HttpRequest&)> screen;
    // The request with its body.
    std::function<HttpReply(const HttpRequest&)> answer;
};

struct HttpLimits {
    std::chrono::milliseconds requestDeadline{5000};
    size_t maxTarget = 8 * 1024;        // bytes of the request target, else 414
    size_t maxHeaderBytes = 16 * 1024;  // of all header fields, as "Name: value\r\n", else 431
    size_t maxHeaderFields = 100;       // else 431
    size_t maxBody = 64 * 1024;         // a longer body closes the connection (the screen answers 413 first)
    unsigned maxConnections = 256;      // open at once, streams included
    unsigned maxPerAddress = 16;        // per client address (IPv6: per /64 network)
    size_t connectionMemory = 32 * 1024;  // the library's pool per connection: a head beyond it is refused by the library
    std::chrono::seconds idleTimeout{20};  // a connection that moves no byte for this long is closed
};

// What the limits refused so far.
struct HttpCounts {
    uint64_t headersTooLarge = 0;       // 431 answers
    uint64_t targetsTooLong = 0;        // 414 answers
    uint64_t refusedConnections = 0;    // at accept: the server had maxConnections open
    uint64_t refusedPerAddress = 0;     // at accept: the client's address had maxPerAddress open
    uint64_t requestsTimedOut = 0;      // closed at the request deadline
};

class HttpServer {
public:
    // Listens on host:port (port 0: a free port) and serves. `everyAnswer` goes on every answer the
    // server makes, its own refusals included. Throws std::runtime_error with a one-line reason.
    HttpServer(const std::string& host, int port, const HttpLimits& limits, HeaderList everyAnswer, HttpHandlers handlers);
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    HttpCounts counts() const;
    // Closes every connection at once, streams and unfinished requests included; answers that wait
    // are asked for theirs with `stopping`. Waits for no client.
    void stop();

private:
    class Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace velsark::console
