// The console's request handlers through real HTTP on ephemeral ports: every refusal, the
// all-or-nothing rule for changes, the viewer limit, loopback and token bindings, and what the
// event stream carries.
#include "hub.h"
#include "velsark_console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using namespace velsark;  // console::

namespace {

using console::Console;
using console::ParameterState;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::vector<ParameterState> parameterTable() {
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

Console::Options optionsFor(const std::string& host) {
    Console::Options options;
    options.host = host;
    return options;
}

std::string hostHeader(const std::string& address, int port) { return address + ":" + std::to_string(port); }

// One request; the Host header is the given one, or the address and port when none is given.
httplib::Result send(const std::string& address, int port, const std::string& method, const std::string& path,
                     httplib::Headers headers = {}, const std::string& body = "", const std::string& contentType = "") {
    httplib::Client client(address, port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    if (headers.find("Host") == headers.end()) headers.emplace("Host", hostHeader(address, port));
    if (method == "GET") return client.Get(path, headers);
    return client.Post(path, headers, body, contentType);
}

// A raw exchange, for requests no client library sends: the whole answer up to the server's close,
// or what came before `limitSeconds`.
std::string exchange(const std::string& address, int port, const std::string& request, int limitSeconds = 4) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    timeval limit{limitSeconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t got;
        while ((got = recv(sock, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(got));
    }
    close(sock);
    return answer;
}

// An open event stream; its socket is closed with the object.
class Stream {
public:
    Stream(int port, const std::string& extraHeaders = "") : sock_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        timeval limit{5, 0};
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string request =
            "GET /api/events HTTP/1.1\r\nHost: " + hostHeader("127.0.0.1", port) + "\r\n" + extraHeaders + "\r\n";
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

void expectSecurityHeaders(const httplib::Response& res, const std::string& what) {
    EXPECT_EQ(res.get_header_value("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'") << what;
    EXPECT_EQ(res.get_header_value("Referrer-Policy"), "no-referrer") << what;
    EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store") << what;
    for (const auto& [name, value] : res.headers) EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << what << ": " << name;
}

Json parametersByName(const Json& list) {
    Json byName = Json::object();
    for (const Json& p : list) byName[p["name"].get<std::string>()] = p;
    return byName;
}

struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    std::string body, contentType;
    int status;
    std::string answerHolds;
};

TEST(ConsoleRequests, EveryRefusalLeavesTheParametersAsTheyWere) {
    FakeRun run;
    Console console(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    const int port = console.port();
    const std::string self = "http://" + hostHeader("127.0.0.1", port);
    const httplib::Headers sameOrigin = {{"Origin", self}};
    const std::string json = "application/json";
    EXPECT_EQ(console.url(), self + "/");

    const Case cases[] = {
        {"the page", "GET", "/", {}, "", "", 200, "<!doctype html>"},
        {"the script", "GET", "/app.js", {}, "", "", 200, "EventSource"},
        {"the style", "GET", "/style.css", {}, "", "", 200, "--accent"},
        {"the state", "GET", "/api/state", {}, "", "", 200, "\"parameters\""},
        {"an unknown page", "GET", "/missing.html", {}, "", "", 404, "no such page"},
        {"a file by a climbing path", "GET", "/../CMakeLists.txt", {}, "", "", 404, ""},
        {"a file by an absolute path", "GET", "/etc/passwd", {}, "", "", 404, ""},
        {"a file behind the page", "GET", "/index.html/../../../../etc/passwd", {}, "", "", 404, ""},
        {"a foreign Host", "GET", "/api/state", {{"Host", "evil.example"}}, "", "", 403, "not on the console's list"},
        {"a foreign Host with the port", "GET", "/", {{"Host", "evil.example:" + std::to_string(port)}}, "", "", 403, ""},
        {"a foreign name that starts like loopback", "GET", "/", {{"Host", "127.0.0.1.evil.example"}}, "", "", 403, ""},
        {"a malformed Host", "GET", "/", {{"Host", "127.0.0.1:80:80"}}, "", "", 403, ""},
        {"localhost", "GET", "/api/state", {{"Host", "localhost:" + std::to_string(port)}}, "", "", 200, ""},
        {"IPv6 loopback", "GET", "/api/state", {{"Host", "[::1]:" + std::to_string(port)}}, "", "", 200, ""},
        {"another loopback address", "GET", "/api/state", {{"Host", "127.3.2.1"}}, "", "", 200, ""},
        {"a cross-origin POST",
         "POST",
         "/api/params",
         {{"Origin", "http://evil.example"}},
         R"({"Threshold":0.3})",
         json,
         403,
         "Origin"},
        {"a POST without Origin", "POST", "/api/params", {}, R"({"Threshold":0.3})", json, 403, "Origin"},
        {"a POST from an opaque origin", "POST", "/api/params", {{"Origin", "null"}}, R"({"Threshold":0.3})", json, 403, ""},
        {"a POST from another port",
         "POST",
         "/api/params",
         {{"Origin", "http://127.0.0.1:1"}},
         R"({"Threshold":0.3})",
         json,
         403,
         ""},
        {"a form POST", "POST", "/api/params", sameOrigin, "Threshold=0.3", "application/x-www-form-urlencoded", 415,
         "application/json"},
        {"malformed JSON", "POST", "/api/params", sameOrigin, R"({"Threshold":)", json, 400, "malformed JSON"},
        {"a list", "POST", "/api/params", sameOrigin, "[0.3]", json, 400, "JSON object"},
        {"an empty object", "POST", "/api/params", sameOrigin, "{}", json, 400, "names no parameter"},
        {"an unknown name", "POST", "/api/params", sameOrigin, R"({"Threshold":0.3,"Nope":1})", json, 400,
         "unknown parameter \"Nope\""},
        {"a string", "POST", "/api/params", sameOrigin, R"({"Threshold":"0.3"})", json, 400, "not a number"},
        {"a boolean", "POST", "/api/params", sameOrigin, R"({"Invert":true})", json, 400, "not a number"},
        {"null", "POST", "/api/params", sameOrigin, R"({"Threshold":null})", json, 400, "not a number"},
        {"an object", "POST", "/api/params", sameOrigin, R"({"Threshold":{"v":1}})", json, 400, "not a number"},
        {"a number beyond float", "POST", "/api/params", sameOrigin, R"({"Threshold":1e39})", json, 400, "32-bit float"},
        {"one bad value among good", "POST", "/api/params", sameOrigin, R"({"Threshold":0.3,"Invert":"on"})", json, 400,
         "\"Invert\""},
    };
    for (const Case& c : cases) {
        const auto res = send("127.0.0.1", port, c.method, c.path, c.headers, c.body, c.contentType);
        ASSERT_TRUE(res) << c.what << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        EXPECT_NE(res->body.find(c.answerHolds), std::string::npos) << c.what << ": " << res->body;
        if (c.status >= 400) {
            EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 1) << c.what << ": one line";
        }
        expectSecurityHeaders(*res, c.what);
    }

    EXPECT_EQ(run.calls(), 0);
    const auto state = send("127.0.0.1", port, "GET", "/api/state");
    ASSERT_TRUE(state);
    const Json unchanged = parametersByName(Json::parse(state->body)["parameters"]);
    EXPECT_EQ(unchanged["Threshold"]["value"], 0.5);
    EXPECT_EQ(unchanged["Invert"]["value"], 0.0);
}

TEST(ConsoleRequests, AChangeAnswersTheNewValuesAndDisplayTexts) {
    FakeRun run;
    Console console(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    const int port = console.port();
    const httplib::Headers sameOrigin = {{"Origin", "http://" + hostHeader("127.0.0.1", port)}};
    const auto res = send("127.0.0.1", port, "POST", "/api/params", sameOrigin,
                          R"({"Threshold":0.1,"Invert":1,"Max Countours":30})", "application/json; charset=utf-8");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(run.calls(), 1);
    // 0.1 goes in as the float nearest to 0.1 and comes back written as 0.1.
    EXPECT_NE(res->body.find(R"("value":0.1,)"), std::string::npos) << res->body;
    for (const std::string& answer : {res->body, send("127.0.0.1", port, "GET", "/api/state")->body}) {
        const Json byName = parametersByName(Json::parse(answer)["parameters"]);
        EXPECT_EQ(static_cast<float>(byName["Threshold"]["value"].get<double>()), 0.1f);
        EXPECT_EQ(byName["Threshold"]["display"], "0.100000");
        EXPECT_EQ(byName["Invert"]["display"], "1.000000");
        EXPECT_EQ(byName["Invert"]["verdict"], "on") << "the verdict the host answered, not one of the console's";
        EXPECT_EQ(byName["Max Countours"]["value"], 30.0);
        EXPECT_EQ(byName["Max Countours"]["kind"], "whole");  // the host's table survives the change
    }

    // A body of exactly 64 KiB is taken (spaces are JSON whitespace).
    std::string full = R"({"Threshold":0.75})";
    full.append(64 * 1024 - full.size(), ' ');
    const auto largest = send("127.0.0.1", port, "POST", "/api/params", sameOrigin, full, "application/json");
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->status, 200) << largest->body;
}

TEST(ConsoleRequests, RequestsNoClientSendsAreRefusedFromTheirHeaders) {
    FakeRun run;
    Console console(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    const int port = console.port();
    const std::string post = "POST /api/params HTTP/1.1\r\nHost: " + hostHeader("127.0.0.1", port) + "\r\nOrigin: http://" +
                             hostHeader("127.0.0.1", port) + "\r\nContent-Type: application/json\r\n";
    // The body is never sent: an answer before the receive limit (shorter than the server's read
    // timeout) shows the refusal came from the headers alone.
    const std::string tooLarge = exchange("127.0.0.1", port, post + "Content-Length: 65537\r\n\r\n");
    EXPECT_EQ(tooLarge.rfind("HTTP/1.1 413", 0), 0u) << tooLarge;
    const std::string huge = exchange("127.0.0.1", port, post + "Content-Length: 99999999999\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(huge.rfind("HTTP/1.1 413", 0), 0u) << huge;
    const std::string chunked = exchange("127.0.0.1", port, post + "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(chunked.rfind("HTTP/1.1 411", 0), 0u) << chunked;
    const std::string noHost = exchange("127.0.0.1", port, "GET /api/state HTTP/1.0\r\n\r\n");
    EXPECT_EQ(noHost.rfind("HTTP/1.1 400", 0), 0u) << noHost;
    EXPECT_EQ(run.calls(), 0);
}

TEST(ConsoleRequests, AFailedRunAnswers503AndChangesNothing) {
    const std::vector<std::pair<const char*, console::ChangeHook>> hooks = {
        {"a hook that throws",
         [](console::ParameterChanges) -> std::future<std::vector<ParameterState>> { throw std::runtime_error("run ended"); }},
        {"a promise broken", [](console::ParameterChanges) { return std::promise<std::vector<ParameterState>>().get_future(); }},
    };
    for (const auto& [what, hook] : hooks) {
        Console console(optionsFor("127.0.0.1"), parameterTable(), hook);
        const int port = console.port();
        const auto res = send("127.0.0.1", port, "POST", "/api/params", {{"Origin", "http://" + hostHeader("127.0.0.1", port)}},
                              R"({"Threshold":0.3})", "application/json");
        ASSERT_TRUE(res) << what;
        EXPECT_EQ(res->status, 503) << what << ": " << res->body;
        const Json byName = parametersByName(Json::parse(send("127.0.0.1", port, "GET", "/api/state")->body)["parameters"]);
        EXPECT_EQ(byName["Threshold"]["value"], 0.5) << what;
    }
}

TEST(ConsoleAccess, AnyLoopbackAddressNeedsNoToken) {
    FakeRun run;
    Console console(optionsFor("127.0.0.2"), parameterTable(), run.hook());
    EXPECT_EQ(console.url(), "http://127.0.0.2:" + std::to_string(console.port()) + "/");
    const auto res = send("127.0.0.2", console.port(), "GET", "/api/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
}

TEST(ConsoleAccess, OffLoopbackOnlyTheTokenOpensTheConsole) {
    const std::string token = "Abc.def_ghi~jkl-0123456789";
    TempFile file(token + "\n");
    Console::Options options = optionsFor("0.0.0.0");
    options.tokenFile = file.path();
    FakeRun run;
    Console console(options, parameterTable(), run.hook());
    const int port = console.port();
    const std::string cookie = "velsark_console_" + std::to_string(port);
    ASSERT_GE(console.url().size(), token.size());
    EXPECT_EQ(console.url().substr(console.url().size() - token.size() - 7), "?token=" + token);

    std::string sameLength = token;
    sameLength.back() = 'X';
    const struct {
        const char* what;
        std::string path;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", "/api/state", {}, 401},
        {"no token for the page", "/", {}, 401},
        {"a wrong bearer", "/api/state", {{"Authorization", "Bearer wrong"}}, 401},
        {"a bearer that differs in its last character", "/api/state", {{"Authorization", "Bearer " + sameLength}}, 401},
        {"a bearer that is a prefix", "/api/state", {{"Authorization", "Bearer " + token.substr(0, 10)}}, 401},
        {"a bearer with more", "/api/state", {{"Authorization", "Bearer " + token + "x"}}, 401},
        {"a wrong query", "/api/state?token=wrong", {}, 401},
        {"a wrong cookie", "/api/state", {{"Cookie", cookie + "=wrong"}}, 401},
        {"the token as another console's cookie", "/api/state", {{"Cookie", "velsark_console_1=" + token}}, 401},
        {"the bearer", "/api/state", {{"Authorization", "Bearer " + token}}, 200},
        {"the query", "/?token=" + token, {}, 200},
        {"the cookie", "/api/state", {{"Cookie", "a=b; " + cookie + "=" + token}}, 200},
        {"the token from a foreign Host", "/api/state", {{"Authorization", "Bearer " + token}, {"Host", "evil.example"}}, 403},
    };
    for (const auto& c : cases) {
        const auto res = send("127.0.0.1", port, "GET", c.path, c.headers);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        if (c.status == 401) {
            EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Bearer", 0), 0u) << c.what;
        }
        expectSecurityHeaders(*res, c.what);
    }
    const auto opened = send("127.0.0.1", port, "GET", "/?token=" + token);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->get_header_value("Set-Cookie"), cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");

    const auto refused = send("127.0.0.1", port, "POST", "/api/params", {{"Origin", "http://" + hostHeader("127.0.0.1", port)}},
                              R"({"Threshold":0.3})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(run.calls(), 0);
    const auto changed = send("127.0.0.1", port, "POST", "/api/params",
                              {{"Origin", "http://" + hostHeader("127.0.0.1", port)}, {"Authorization", "Bearer " + token}},
                              R"({"Threshold":0.3})", "application/json");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200) << changed->body;
}

TEST(ConsoleAccess, TheTokenComesFromTheFileTheEnvironmentOrIsGenerated) {
    FakeRun run;
    const auto tokenOf = [](const Console& c) {
        const size_t at = c.url().find("?token=");
        return at == std::string::npos ? std::string() : c.url().substr(at + 7);
    };
    unsetenv("VELSARK_SERVE_TOKEN");
    {
        Console generated(optionsFor("0.0.0.0"), parameterTable(), run.hook());
        const std::string token = tokenOf(generated);
        EXPECT_EQ(token.size(), 32u);  // 128 bits in hex
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        Console another(optionsFor("0.0.0.0"), parameterTable(), run.hook());
        EXPECT_NE(tokenOf(another), token);
        const auto res = send("127.0.0.1", generated.port(), "GET", "/api/state", {{"Authorization", "Bearer " + token}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    setenv("VELSARK_SERVE_TOKEN", "from-the-environment", 1);
    {
        Console fromEnvironment(optionsFor("0.0.0.0"), parameterTable(), run.hook());
        EXPECT_EQ(tokenOf(fromEnvironment), "from-the-environment");
        Console onLoopback(optionsFor("127.0.0.1"), parameterTable(), run.hook());
        EXPECT_EQ(tokenOf(onLoopback), "");
    }
    unsetenv("VELSARK_SERVE_TOKEN");
    // A token file is asked for by name, so it holds on loopback too.
    TempFile file("loopback-token");
    Console::Options options = optionsFor("127.0.0.1");
    options.tokenFile = file.path();
    Console named(options, parameterTable(), run.hook());
    EXPECT_EQ(tokenOf(named), "loopback-token");
    const auto res = send("127.0.0.1", named.port(), "GET", "/api/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
}

TEST(ConsoleAccess, BadSettingsAreRefusedWithTheReason) {
    FakeRun run;
    TempFile empty(" \n"), spaced("two words"), good("a-token");
    Console taken(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    const auto with = [](auto change) {
        Console::Options o = optionsFor("127.0.0.1");
        change(o);
        return o;
    };
    std::vector<ParameterState> badKind = parameterTable(), twice = parameterTable(), noVerdict = parameterTable();
    badKind[0].kind = "slider";
    twice[1].name = "Threshold";
    noVerdict[1].verdict = "";
    const struct {
        const char* what;
        Console::Options options;
        std::vector<ParameterState> parameters;
        std::string reason;
    } cases[] = {
        {"a port out of range", with([](auto& o) { o.port = 70000; }), parameterTable(), "not between 0 and 65535"},
        {"no viewers", with([](auto& o) { o.maxViewers = 0; }), parameterTable(), "viewers"},
        {"no picture rate", with([](auto& o) { o.serveFps = 0; }), parameterTable(), "frames per second"},
        {"a port in use", with([&](auto& o) { o.port = taken.port(); }), parameterTable(), "cannot listen on 127.0.0.1:"},
        {"a missing token file", with([](auto& o) { o.tokenFile = "/nonexistent/token"; }), parameterTable(),
         "cannot read token file"},
        {"an empty token file", with([&](auto& o) { o.tokenFile = empty.path(); }), parameterTable(), "is empty"},
        {"a token with a space", with([&](auto& o) { o.tokenFile = spaced.path(); }), parameterTable(), "letters, digits"},
        {"an allowed host that is no name", with([](auto& o) { o.allowHosts = {"a b"}; }), parameterTable(), "not a host name"},
        {"an unknown kind", optionsFor("127.0.0.1"), badKind, "kind \"slider\""},
        {"a name twice", optionsFor("127.0.0.1"), twice, "listed twice"},
        {"a switch without its verdict", optionsFor("127.0.0.1"), noVerdict, "verdict"},
    };
    for (const auto& c : cases) {
        try {
            Console console(c.options, c.parameters, run.hook());
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.reason), std::string::npos) << c.what << ": " << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << c.what;
        }
    }
}

TEST(ConsoleViewers, AViewerBeyondTheLimitGets503AndALeavingOneFreesItsPlace) {
    FakeRun run;
    Console::Options options = optionsFor("127.0.0.1");
    options.maxViewers = 2;
    Console console(options, parameterTable(), run.hook());
    auto first = std::make_unique<Stream>(console.port());
    Stream second(console.port());
    EXPECT_EQ(first->status(), 200) << first->received();
    EXPECT_EQ(second.status(), 200) << second.received();
    EXPECT_NE(first->received().find("text/event-stream"), std::string::npos);
    {
        Stream third(console.port());
        EXPECT_EQ(third.status(), 503) << third.received();
    }
    // The page and the API stay served while the streams hold their threads.
    const auto page = send("127.0.0.1", console.port(), "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    first.reset();
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
        console.publishStatus({});  // the next event shows the server that the first viewer left
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Stream again(console.port());
        status = again.status();
    }
    EXPECT_EQ(status, 200);
}

TEST(ConsoleViewers, TheStreamCarriesPicturesWithTheirFrameAndTheLatestOfEverything) {
    FakeRun run;
    Console::Options options = optionsFor("127.0.0.1");
    options.serveFps = 10;
    Console console(options, parameterTable(), run.hook());
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(console.wantsPictures(now)) << "no viewer, no pictures";

    Stream viewer(console.port());
    ASSERT_EQ(viewer.status(), 200);
    EXPECT_TRUE(viewer.nextEvent("history").contains("samples"));
    const Json parameters = viewer.nextEvent("parameters");
    ASSERT_TRUE(parameters.is_array());
    EXPECT_EQ(parameters[0]["name"], "Threshold");
    EXPECT_TRUE(console.wantsPictures(std::chrono::steady_clock::now()));

    const cv::Mat input(48, 64, CV_8UC3, cv::Scalar(10, 200, 30)), returned(48, 64, CV_8UC3, cv::Scalar::all(255));
    console::FrameState frame{7, 0.25, 1.5, {}};
    frame.blobs.push_back({3, 0.1f, -0.2f, 0.05f, 0.2f, 0.125f, 0.01f, 0.5, 0.25, 0.3, 20, 5, true});
    frame.blobs.push_back({4, 0.2f, 0.2f, NAN, NAN, 0.0f, 0.001f, 0, 0, 0, 0, 0, false});
    EXPECT_THROW(console.publishPictures(cv::Mat(48, 64, CV_8UC2), returned), std::invalid_argument);
    EXPECT_THROW(console.publishPictures(input, cv::Mat(48, 64, CV_16UC3)), std::invalid_argument);
    EXPECT_THROW(console.publishPictures(cv::Mat(), returned), std::invalid_argument);
    console.publishPictures(input, returned);
    console.publishFrame(frame);
    const auto published = std::chrono::steady_clock::now();
    EXPECT_FALSE(console.wantsPictures(published)) << "the next picture is due a period later";
    EXPECT_TRUE(console.wantsPictures(published + std::chrono::milliseconds(100)));

    const Json shown = viewer.nextEvent("frame");
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["frame"], 7);
    ASSERT_EQ(shown["blobs"].size(), 2u);
    EXPECT_EQ(shown["blobs"][0]["orientation"], 0.125);
    EXPECT_EQ(static_cast<float>(shown["blobs"][0]["x"].get<double>()), 0.1f);
    EXPECT_TRUE(shown["blobs"][1]["width"].is_null()) << "NaN travels as null";
    ASSERT_EQ(shown["samples"].size(), 1u);
    EXPECT_EQ(shown["samples"][0][1], 2);

    const Json pictures = viewer.nextEvent("pictures");
    ASSERT_TRUE(pictures.is_object());
    EXPECT_EQ(pictures["frame"], 7);
    ASSERT_EQ(pictures["blobs"].size(), 1u) << "only blobs with finite geometry are drawn";
    EXPECT_EQ(pictures["blobs"][0], Json::parse("[3, 0.5, 0.25, 0.3, 20, 5]"));
    for (const char* which : {"input", "returned"}) {
        const std::string text = pictures[which];
        std::string bytes;
        // base64 back to bytes, then JPEG back to a picture of the size sent
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        unsigned buffer = 0;
        int bits = 0;
        for (char c : text) {
            if (c == '=') break;
            buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                bytes += static_cast<char>((buffer >> bits) & 0xff);
            }
        }
        const cv::Mat decoded = cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
        ASSERT_FALSE(decoded.empty()) << which;
        EXPECT_EQ(decoded.size(), input.size()) << which;
        const cv::Mat& sent = std::string(which) == "input" ? input : returned;
        EXPECT_LT(cv::norm(decoded, sent, cv::NORM_INF), 16) << which;
    }

    console::StatusState status;
    status.input = "camera:0";
    status.tuioTargets = {"127.0.0.1:3333"};
    console.publishStatus(status);
    const Json statusShown = viewer.nextEvent("status");
    EXPECT_EQ(statusShown["input"], "camera:0");
    EXPECT_EQ(statusShown["tuioTargets"][0], "127.0.0.1:3333");
    const Json state = Json::parse(send("127.0.0.1", console.port(), "GET", "/api/state")->body);
    EXPECT_EQ(state["status"]["input"], "camera:0");
    EXPECT_EQ(state["frame"]["frame"], 7);
}

TEST(ConsoleViewers, ClosingTheConsoleEndsItsStreams) {
    FakeRun run;
    auto console = std::make_unique<Console>(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    Stream viewer(console->port());
    ASSERT_TRUE(viewer.nextEvent("parameters").is_array());
    console.reset();
    EXPECT_TRUE(viewer.closedByServer());
}

TEST(ConsoleViewers, AViewerThatFallsBehindGetsOnlyTheLatestEvent) {
    console::Hub hub(1);
    console::Hub::Seen seen;
    for (int i = 0; i < 3; ++i) hub.post(console::Channel::status, "status " + std::to_string(i));
    hub.post(console::Channel::frame, "frame");
    const auto events = hub.waitForNews(seen, std::chrono::milliseconds(0));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(*events[0], "status 2");
    EXPECT_EQ(*events[1], "frame");
    EXPECT_TRUE(hub.waitForNews(seen, std::chrono::milliseconds(0)).empty());
}

}  // namespace
