// Every request passes one guard (Host, token, body size, Origin) before a handler sees it; the
// handlers serve only the compiled-in page, the state, the event stream and parameter changes.
#include "routes.h"

#include "page_files.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace velsark::console {
namespace {

using httplib::Request;
using httplib::Response;
using Outcome = httplib::Server::HandlerResponse;

constexpr auto kKeepAlive = std::chrono::seconds(10);  // a comment line, so that proxies and dead peers show

void reply(Response& res, int status, const std::string& reason) {
    res.status = status;
    res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(std::string text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string bearerOf(const Request& req) {
    const std::string header = trimmed(req.get_header_value("Authorization"));
    if (header.size() > 7 && lowered(header.substr(0, 7)) == "bearer ") return trimmed(header.substr(7));
    return {};
}

std::string cookieOf(const Request& req, const std::string& name) {
    for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
        const std::string header = req.get_header_value("Cookie", i);
        size_t start = 0;
        while (start < header.size()) {
            size_t end = header.find(';', start);
            if (end == std::string::npos) end = header.size();
            const std::string pair = trimmed(header.substr(start, end - start));
            if (pair.size() > name.size() && pair.compare(0, name.size() + 1, name + "=") == 0)
                return pair.substr(name.size() + 1);
            start = end + 1;
        }
    }
    return {};
}

struct Credentials {
    bool valid = false;
    bool fromQuery = false;
};

Credentials credentialsOf(const Request& req, const RouteContext& context) {
    const std::string& token = *context.token;
    if (req.has_param("token") && sameToken(req.get_param_value("token"), token)) return {true, true};
    const std::string bearer = bearerOf(req);
    if (!bearer.empty() && sameToken(bearer, token)) return {true, false};
    const std::string cookie = cookieOf(req, context.cookieName);
    if (!cookie.empty() && sameToken(cookie, token)) return {true, false};
    return {};
}

// The checks of every request, in the order that reveals least: Host first (DNS rebinding), then
// the token, then the body's size (refused from its headers, before it is read) and the Origin.
Outcome guard(const Request& req, Response& res, const RouteContext& context) {
    if (!req.has_header("Host")) {
        reply(res, 400, "the request has no Host header");
        return Outcome::Handled;
    }
    const std::string host = req.get_header_value("Host");
    if (!context.hosts.allows(host)) {
        reply(res, 403, "Host \"" + printable(host) + "\" is not on the console's list of allowed hosts");
        return Outcome::Handled;
    }
    if (context.token) {
        const Credentials credentials = credentialsOf(req, context);
        if (!credentials.valid) {
            res.set_header("WWW-Authenticate", "Bearer realm=\"velsark console\"");
            reply(res, 401, "a valid token is required: open the URL the console printed, or send Authorization: Bearer");
            return Outcome::Handled;
        }
        if (credentials.fromQuery)
            res.set_header("Set-Cookie", context.cookieName + "=" + *context.token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    if (req.has_header("Transfer-Encoding")) {
        reply(res, 411, "a request body must come with a Content-Length");
        return Outcome::Handled;
    }
    if (req.get_header_value<uint64_t>("Content-Length") > kMaxBody) {
        reply(res, 413, "the body is larger than " + std::to_string(kMaxBody / 1024) + " KiB");
        return Outcome::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" && !originMatchesHost(req.get_header_value("Origin"), host)) {
        reply(res, 403, "a " + printable(req.method) + " must carry an Origin equal to its Host");
        return Outcome::Handled;
    }
    return Outcome::Unhandled;
}

void servePage(const Request& req, Response& res) {
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    for (size_t i = 0; i < page::kFileCount; ++i) {
        const page::File& file = page::kFiles[i];
        if (file.path == path) {
            res.set_content(file.content.data(), file.content.size(), std::string(file.contentType).c_str());
            return;
        }
    }
    reply(res, 404, "no such page");
}

void serveState(Response& res, const RouteContext& context) { res.set_content(context.live.state(), "application/json"); }

bool isJson(const std::string& contentType) {
    return lowered(trimmed(contentType.substr(0, contentType.find(';')))) == "application/json";
}

void changeParameters(const Request& req, Response& res, const RouteContext& context) {
    if (!isJson(req.get_header_value("Content-Type"))) {
        reply(res, 415, "Content-Type must be application/json");
        return;
    }
    const auto parsed = parseChanges(req.body, context.live.parameters());
    if (const auto* reason = std::get_if<std::string>(&parsed)) {
        reply(res, 400, *reason);
        return;
    }
    const ChangeResult result = context.applyChanges(std::get<ParameterChanges>(parsed));
    if (const auto* reason = std::get_if<std::string>(&result)) {
        reply(res, 503, *reason);
        return;
    }
    JsonText answer;
    answer.openObject().key("parameters").raw(toJson(std::get<std::vector<ParameterState>>(result))).closeObject();
    res.set_content(answer.text(), "application/json");
}

struct Viewer {
    Hub::Seen seen;
    bool greeted = false;
};

// One step of a stream: the greeting first (the plot history), then whatever is newer than what
// the viewer has seen, or a comment line when nothing came for a while.
bool sendNews(Viewer& viewer, Hub& hub, const LiveState& live, httplib::DataSink& sink) {
    if (!viewer.greeted) {
        viewer.greeted = true;
        const std::string greeting = "retry: 3000\n\n" + sseEvent("history", live.history());
        return sink.write(greeting.data(), greeting.size());
    }
    const auto events = hub.waitForNews(viewer.seen, std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive));
    if (hub.stopped()) {
        sink.done();
        return true;
    }
    if (events.empty()) return sink.write(": still here\n\n", 14);
    for (const Hub::Event& event : events)
        if (!sink.write(event->data(), event->size())) return false;
    return true;
}

// One stream per page: first the plot history and the latest of every event, then each newer one.
void streamEvents(Response& res, const RouteContext& context) {
    if (!context.hub.admitViewer()) {
        res.set_header("Retry-After", "5");
        reply(res, 503, "the console has as many viewers as it serves; close another page or try later");
        return;
    }
    auto viewer = std::make_shared<Viewer>();
    Hub* hub = &context.hub;
    LiveState* live = &context.live;
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [viewer, hub, live](size_t, httplib::DataSink& sink) {
            try {
                return sendNews(*viewer, *hub, *live, sink);
            } catch (const std::exception&) {
                return false;  // nothing may escape into the server's thread; the page reconnects
            }
        },
        [hub](bool) { hub->leaveViewer(); });
}

}  // namespace

void installRoutes(httplib::Server& http, const RouteContext& context) {
    http.set_pre_routing_handler([&context](const Request& req, Response& res) { return guard(req, res, context); });
    // A client that waits for "100 Continue" hears the guard's answer instead when it refuses.
    http.set_expect_100_continue_handler([&context](const Request& req, Response& res) {
        return guard(req, res, context) == Outcome::Handled ? res.status : 100;
    });
    http.Get("/api/state", [&context](const Request&, Response& res) { serveState(res, context); });
    http.Get("/api/events", [&context](const Request&, Response& res) { streamEvents(res, context); });
    http.Post("/api/params", [&context](const Request& req, Response& res) { changeParameters(req, res, context); });
    http.Get(R"(/[A-Za-z0-9_.-]*)", [](const Request& req, Response& res) { servePage(req, res); });
    http.set_error_handler([](const Request&, Response& res) {
        if (res.body.empty()) reply(res, res.status, res.status == 404 ? "no such page" : "refused");
    });
    http.set_exception_handler([](const Request&, Response& res, std::exception_ptr) { reply(res, 500, "internal error"); });
}

}  // namespace velsark::console
