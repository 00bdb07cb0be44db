// Every request passes one screen (Host, route, session, body size, Origin, type) on its header
// fields, before any body is read; the handlers serve only the compiled-in page, the login, the
// state, the event stream, parameter changes and relearning.
#include "routes.h"

#include "page_files.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace velsark::console {
namespace {

enum class Route { page, login, state, events, params, relearn, unknown };

struct RouteInfo {
    Route route;
    const char* method;    // the one method it takes (GET also takes HEAD)
    bool needsSession;     // when the console has a token
};

// Only an exact match with a compiled-in path counts, and null means there is none. No file system
// is involved, so a path with ".." is just a name that is not in the table.
const page::File* pageFile(const std::string& path) {
    const std::string name = path == "/" ? "/index.html" : path;
    for (size_t i = 0; i < page::kFileCount; ++i)
        if (page::kFiles[i].path == name) return &page::kFiles[i];
    return nullptr;
}

// Both screen and answer go through this function, so the route that was checked is also the one
// that is served. The API paths come first and would win over a page file of the same name.
RouteInfo routeOf(const std::string& path) {
    if (path == "/api/login") return {Route::login, "POST", false};
    if (path == "/api/state") return {Route::state, "GET", true};
    if (path == "/api/events") return {Route::events, "GET", true};
    if (path == "/api/params") return {Route::params, "POST", true};
    if (path == "/api/relearn") return {Route::relearn, "POST", true};
    if (pageFile(path) != nullptr) return {Route::page, "GET", false};
    // The method and session values do not matter here: screen answers 404 before it looks at
    // them.
    return {Route::unknown, "GET", false};
}

HttpAnswer reply(int status, const std::string& reason) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = reason + "\n";
    return answer;
}

HttpAnswer json(std::string body) {
    HttpAnswer answer;
    answer.contentType = "application/json";
    answer.body = std::move(body);
    return answer;
}

HttpAnswer unauthorised(const std::string& reason) {
    HttpAnswer answer = reply(401, reason);
    // HTTP requires a 401 to name the scheme the client should use.
    answer.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"velsark console\"");
    return answer;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower is undefined for the negative values a
    // plain char can have.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The result is a view into `text` and is valid only as long as the characters behind it.
std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string_view bearerOf(const HttpRequest& request) {
    const std::string_view header = trimmed(request.header("authorization").value_or(""));
    // "bearer " is 7 characters, and the scheme matches in any case. A header with the scheme
    // alone is trimmed to 6 and gives an empty result, which Logins::admits refuses when there is
    // a token.
    if (header.size() > 7 && lowered(header.substr(0, 7)) == "bearer ") return trimmed(header.substr(7));
    return {};
}

// Parameters are cut off first, so "Application/JSON; charset=utf-8" passes. Without a semicolon,
// find gives npos and substr keeps the whole text.
bool isJson(std::string_view contentType) { return lowered(trimmed(contentType.substr(0, contentType.find(';')))) == "application/json"; }

// The checks of every request, in the order that reveals least: the Host first (DNS rebinding),
// then the route, the session, the body's size (from its headers, before it is read), the Origin
// and the type of the body.
std::optional<HttpAnswer> screen(const HttpRequest& request, const RouteContext& context) {
    const auto host = request.header("host");
    if (!host) return reply(400, "the request has no Host header");
    // With two Host fields it would be open which of them the list check and the Origin check
    // below are about.
    if (request.count("host") > 1) return reply(400, "the request has more than one Host header");
    if (!context.hosts.allows(*host))
        return reply(403, "Host \"" + printable(*host) + "\" is not on the console's list of allowed hosts");
    const RouteInfo route = routeOf(request.path);
    if (route.route == Route::unknown) return reply(404, "no such page");
    const bool get = request.method == "GET" || request.method == "HEAD";
    // The std::string makes this a comparison of text, not of pointers. HEAD counts as GET, so a
    // HEAD for /api/state passes and one for /api/params gets 405.
    if ((get ? std::string("GET") : request.method) != route.method) {
        HttpAnswer refused = reply(405, printable(request.method) + " is not taken here");
        refused.headers.emplace_back("Allow", std::string(route.method) == "GET" ? "GET, HEAD" : route.method);
        return refused;
    }
    // The page and the login need no session, since a browser has to load the one and use the
    // other to get its first. Coming before the size checks, this answers an oversized POST
    // without a session with 401, not 413.
    if (route.needsSession && !context.logins.admits(bearerOf(request)))
        return unauthorised(
            "this page's session is not known to the console (the run was restarted, or the session ended): open the "
            "login link velsark-host printed, or type the token; clients send Authorization: Bearer TOKEN");
    // A chunked body does not announce its size, so the limit below could not be applied before
    // reading it.
    if (request.header("transfer-encoding")) return reply(411, "a request body must come with a Content-Length");
    const size_t limit = route.route == Route::login ? kMaxLoginBody : kMaxBody;
    const auto length = request.header("content-length");
    // strtoull needs a terminated string, hence the copy. A number too large for it comes back as
    // the largest value, which is over the limit and is refused as well.
    if (length && std::strtoull(std::string(*length).c_str(), nullptr, 10) > limit)
        return reply(413, "the body is larger than " + std::to_string(limit / 1024) + " KiB");
    // The remaining checks are for requests that change something; browsers send no Origin with an
    // ordinary page load.
    if (get) return std::nullopt;
    if (!originMatchesHost(request.header("origin").value_or(""), *host))
        return reply(403, "a " + printable(request.method) + " must carry an Origin equal to its Host");
    // Browsers ask permission before they send this type to another origin, while a plain HTML
    // form cannot send it at all.
    if (!isJson(request.header("content-type").value_or(""))) return reply(415, "Content-Type must be application/json");
    return std::nullopt;
}

HttpAnswer servePage(const HttpRequest& request) {
    // The pointer is not null here: answer calls this only for Route::page, which routeOf returns
    // only when pageFile finds the same path.
    const page::File& file = *pageFile(request.path);
    HttpAnswer answer;
    answer.contentType = std::string(file.contentType);
    answer.fixedBody = file.content;
    // Whole files only: a list of ranges could make a small request ask for a file many times over.
    answer.headers.emplace_back("Accept-Ranges", "none");
    return answer;
}

HttpAnswer logIn(const HttpRequest& request, const RouteContext& context) {
    const auto parsed = parseLogin(request.body);
    if (const auto* reason = std::get_if<std::string>(&parsed)) return reply(400, *reason);
    // A null session tells the page that this console asks for none. The body is parsed first, so
    // a malformed login gets 400 even then.
    if (!context.logins.required()) return json(R"({"session":null})");
    const LoginRequest& asked = std::get<LoginRequest>(parsed);
    // A code takes precedence: when the request has both, the token is not tried, even if the code
    // turns out to be spent.
    const std::optional<std::string> session =
        asked.code.empty() ? context.logins.exchangeToken(asked.token) : context.logins.exchangeCode(asked.code);
    if (!session)
        return unauthorised(asked.code.empty() ? "that is not the console's token"
                                               : "this login link was used already or has expired: type the token, or open "
                                                 "a newer login link");
    JsonText answer;
    answer.openObject().key("session").string(*session).closeObject();
    return json(answer.text());
}

HttpAnswer serveState(const RouteContext& context) { return json(context.live.state()); }

// The parameters once the run took the change, as the answer to a POST.
HttpReply answerWhenApplied(ChangeProgress progress) {
    // The wait is a function the server can call again: it answers nothing while the run has no
    // result, so no thread has to block on the run. `stopping` is passed on so that progress can
    // take the shutdown into account.
    return HttpLater([progress = std::move(progress)](bool stopping) -> std::optional<HttpAnswer> {
        const std::optional<ChangeResult> result = progress(stopping);
        if (!result) return std::nullopt;
        // The failure brings its own status, so changes and relearning can share this function and
        // still answer with different codes.
        if (const auto* failure = std::get_if<ChangeFailure>(&*result)) return reply(failure->status, failure->reason);
        JsonText answer;
        answer.openObject().key("parameters").raw(toJson(std::get<std::vector<ParameterState>>(*result))).closeObject();
        return json(answer.text());
    });
}

HttpReply changeParameters(const HttpRequest& request, const RouteContext& context) {
    // The body is checked against a copy of the current parameters, and the run is asked only once
    // the whole body has parsed.
    const auto parsed = parseChanges(request.body, context.live.parameters());
    if (const auto* reason = std::get_if<std::string>(&parsed)) return reply(400, *reason);
    return answerWhenApplied(context.applyChanges(std::get<ParameterChanges>(parsed)));
}

HttpReply relearnBackground(const HttpRequest& request, const RouteContext& context) {
    if (const std::string problem = relearnBodyProblem(request.body); !problem.empty()) return reply(400, problem);
    return answerWhenApplied(context.relearn());
}

// One stream per page: first the plot history and the last frame, then the latest of every other
// event, then each newer one, and a comment line when a nudge came and nothing else.
class ViewerStream final : public HttpStream {
public:
    ViewerStream(Hub& hub, const LiveState& live, SecondPicture picture) : hub_(hub), live_(live), picture_(picture) {}
    // Gives back the place streamEvents took with admitViewer. The constructor takes none, so a
    // ViewerStream may only be made after a successful admission, with the same picture.
    ~ViewerStream() override { hub_.leaveViewer(picture_); }

    Next next(std::string& out, StreamParking& parking) override {
        if (!greeted_) {
            greeted_ = true;
            // "retry: 3000" tells the browser to wait 3 seconds before it reconnects after a lost
            // connection.
            out = "retry: 3000\n\n" + live_.greeting(hub_, seen_);
            // Must come after greeting, which replaces the whole of seen_ and would clear this
            // choice. Each viewer ignores the pictures channel it did not ask for.
            seen_.ignored = picture_ == SecondPicture::prepared ? Channel::pictures : Channel::preparedPictures;
            return Next::ready;
        }
        switch (hub_.take(seen_, out, parking)) {
            case Hub::Take::news: return Next::ready;
            // A line that starts with a colon is a comment in an event stream, and the page's
            // event handlers do not see it. Sending it makes a connection that is gone show up as
            // a failed write.
            case Hub::Take::nudged: out = ": still here\n\n"; return Next::ready;
            case Hub::Take::parked: return Next::parked;
            case Hub::Take::stopped: break;
        }
        return Next::ended;
    }
    void forget(StreamParking& parking) override { hub_.forget(parking); }

private:
    // The stream holds references, so the hub and the live state have to outlive every open
    // stream.
    Hub& hub_;
    const LiveState& live_;
    const SecondPicture picture_;
    Hub::Seen seen_;
    bool greeted_ = false;
};

HttpAnswer streamEvents(const HttpRequest& request, const RouteContext& context) {
    const std::string_view asked = request.argument("picture").value_or("returned");
    if (asked != "returned" && asked != "prepared")
        return reply(400, "picture=" + printable(std::string(asked)) + ": expected returned or prepared");
    const SecondPicture picture = asked == "prepared" ? SecondPicture::prepared : SecondPicture::returned;
    // The place is taken before the stream exists; from then on the stream's destructor is what
    // frees it.
    if (!context.hub.admitViewer(picture)) {
        HttpAnswer refused = reply(503, "the console has as many viewers as it serves; close another page or try later");
        refused.headers.emplace_back("Retry-After", "5");
        return refused;
    }
    HttpAnswer answer;
    answer.contentType = "text/event-stream";
    // Asks a reverse proxy that knows this field to pass events on at once; collected in a buffer,
    // they would reach the page late.
    answer.headers.emplace_back("X-Accel-Buffering", "no");
    answer.stream = std::make_shared<ViewerStream>(context.hub, context.live, picture);
    return answer;
}

HttpReply answer(const HttpRequest& request, const RouteContext& context) {
    // Relies on screen having passed the request: method, session and Origin are not checked again
    // here.
    switch (routeOf(request.path).route) {
        case Route::page: return servePage(request);
        case Route::login: return logIn(request, context);
        case Route::state: return serveState(context);
        case Route::events: return streamEvents(request, context);
        case Route::params: return changeParameters(request, context);
        case Route::relearn: return relearnBackground(request, context);
        case Route::unknown: break;
    }
    return reply(404, "no such page");
}

}  // namespace

HttpHandlers consoleHandlers(const RouteContext& context) {
    // Both functions keep a reference to the context, not a copy, so it has to live as long as the
    // server that calls them. The first needs only the header fields; the second also uses the
    // body.
    return {[&context](const HttpRequest& request) { return screen(request, context); },
            [&context](const HttpRequest& request) { return answer(request, context); }};
}

}  // namespace velsark::console
