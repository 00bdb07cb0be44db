// Who gets in to a console that needs its token, through real HTTP: the one-time login code the
// printed URL carries, the sessions it and the typed token are traded for, the token as a Bearer
// header for clients, and what is refused: the token in a query or a cookie, a spent or expired
// code, another run's session.
#include "console_test_support.h"
#include "logins.h"

#include <regex>

namespace {

using namespace console_test;
using Clock = std::chrono::steady_clock;

// Besides letters and digits it holds a dot, an underscore, a tilde and a hyphen. None of these
// needs escaping in a URL or in JSON, so the tests can paste the token into queries and bodies as
// it stands.
const std::string kToken = "Abc.def_ghi~jkl-0123456789";

// The code in a printed URL, after "#login=".
std::string codeOf(const std::string& url) {
    // The marker is 7 characters long, hence at + 7. A URL without it gives an empty string, which
    // is how the last test tells whether a console asks for a login.
    const size_t at = url.find("#login=");
    return at == std::string::npos ? std::string() : url.substr(at + 7);
}

// A console that reads its token from a file, together with what it needs to live. Members are
// built in the order of declaration and destroyed in reverse: file_ must exist before console_,
// whose options take its path, and run must outlast the console that holds its hook.
class TokenConsole {
public:
    explicit TokenConsole(const std::string& host = "0.0.0.0") : file_(kToken + "\n"), console_(options(host), parameterTable(), run.hook()) {}
    Console& operator*() { return console_; }
    Console* operator->() { return &console_; }
    int port() const { return console_.port(); }
    FakeRun run;

private:
    Console::Options options(const std::string& host) {
        Console::Options o = optionsFor(host);
        o.tokenFile = file_.path();
        return o;
    }
    TempFile file_;
    Console console_;
};

httplib::Headers bearer(const std::string& credential) { return {{"Authorization", "Bearer " + credential}}; }

// POST /api/login as the page sends it.
httplib::Result logIn(int port, const std::string& body, const std::string& contentType = "application/json") {
    // The Origin has to match the host and port the request goes to, because a login from another
    // origin is refused with 403 before its token counts.
    return send("127.0.0.1", port, "POST", "/api/login", {{"Origin", "http://" + hostHeader("127.0.0.1", port)}}, body, contentType);
}

// Every failure, from no answer to a status other than 200, comes back as an empty string, so a
// caller that expects 32 characters fails on the length instead of crashing on a missing answer.
std::string sessionFrom(const httplib::Result& res) {
    if (!res || res->status != 200) return {};
    const Json answer = Json::parse(res->body);
    return answer["session"].is_string() ? answer["session"].get<std::string>() : std::string();
}

TEST(ConsoleLogin, OffLoopbackTheApiNeedsASessionOrTheTokenAndThePageNeedsNone) {
    TokenConsole console;
    const int port = console.port();
    // Kept in a variable because each call of url() makes a new code and cancels the one before.
    // Calling it again for every check would test a different code each time.
    const std::string url = console->url();
    EXPECT_TRUE(std::regex_match(url, std::regex("http://[^/]+:" + std::to_string(port) + "/#login=[0-9a-f]{32}"))) << url;
    EXPECT_EQ(url.find(kToken), std::string::npos) << "the printed URL never holds the token";
    EXPECT_EQ(console->madeToken(), "") << "a token from a file is the user's: never printed";

    // Right length and right in all but the last character, so a comparison that stops early would
    // let it in. The prefix and the token with an extra character cover the two wrong lengths.
    std::string sameLength = kToken;
    sameLength.back() = 'X';
    const std::string cookie = "velsark_console_" + std::to_string(port);
    // The page, script and style open without a credential, since the login itself needs them. The
    // last row sends the right token with a foreign Host and gets 403, not 401, so a valid token
    // does not make up for a wrong Host.
    const struct {
        const char* what;
        std::string path;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"the page", "/", {}, 200},
        {"the script", "/app.js", {}, 200},
        {"the style", "/style.css", {}, 200},
        {"no credential", "/api/state", {}, 401},
        {"no credential for the stream", "/api/events", {}, 401},
        {"a wrong bearer", "/api/state", bearer("wrong"), 401},
        {"a bearer that differs in its last character", "/api/state", bearer(sameLength), 401},
        {"a bearer that is a prefix", "/api/state", bearer(kToken.substr(0, 10)), 401},
        {"a bearer with more", "/api/state", bearer(kToken + "x"), 401},
        {"the token in the query", "/api/state?token=" + kToken, {}, 401},
        {"the token in a cookie", "/api/state", {{"Cookie", cookie + "=" + kToken}}, 401},
        {"the login code as a bearer", "/api/state", bearer(codeOf(url)), 401},
        {"the token as a bearer", "/api/state", bearer(kToken), 200},
        {"the token from a foreign Host", "/api/state", {{"Authorization", "Bearer " + kToken}, {"Host", "evil.example"}}, 403},
    };
    for (const auto& c : cases) {
        const auto res = send("127.0.0.1", port, "GET", c.path, c.headers);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        // HTTP requires a 401 to name the scheme that would be accepted. The header must begin
        // with Bearer; what may follow is not checked.
        if (c.status == 401) {
            EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Bearer", 0), 0u) << c.what;
        }
        expectSecurityHeaders(*res, c.what);
    }

    const httplib::Headers sameOrigin = {{"Origin", "http://" + hostHeader("127.0.0.1", port)}};
    // The Origin is right and only the token is missing, so the 401 comes from the login check,
    // and the hook must not have run. The same request with the token added then succeeds, which
    // shows that nothing else was wrong with it.
    const auto refused = send("127.0.0.1", port, "POST", "/api/params", sameOrigin, R"({"Threshold":0.3})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(console.run.calls(), 0);
    httplib::Headers withToken = sameOrigin;
    withToken.emplace("Authorization", "Bearer " + kToken);
    const auto changed = send("127.0.0.1", port, "POST", "/api/params", withToken, R"({"Threshold":0.3})", "application/json");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200) << changed->body;
}

TEST(ConsoleLogin, TheLinksCodeGivesOneSessionOnceAndTheTokenGivesMore) {
    TokenConsole console;
    const int port = console.port();
    const std::string first = codeOf(console->url());
    // The raw strings leave the quotes around the code unescaped: {"code":" comes first, then the
    // code, then "}.
    const auto exchanged = logIn(port, R"({"code":")" + first + R"("})");
    ASSERT_TRUE(exchanged);
    ASSERT_EQ(exchanged->status, 200) << exchanged->body;
    expectSecurityHeaders(*exchanged, "the exchange");
    const std::string session = sessionFrom(exchanged);
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{32}"))) << session;
    EXPECT_NE(session, first);
    const auto state = send("127.0.0.1", port, "GET", "/api/state", bearer(session));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200) << "the session opens the API";

    const auto again = logIn(port, R"({"code":")" + first + R"("})");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401) << "a code is good once";
    EXPECT_NE(again->body.find("used already or has expired"), std::string::npos) << again->body;

    // A newer link replaces an unspent older one.
    const std::string older = codeOf(console->url());
    const std::string newer = codeOf(console->url());
    // The older code is tried first and refused, and the newer one still works afterwards. So a
    // failed try does not use up the code that is valid.
    EXPECT_NE(older, newer);
    EXPECT_EQ(logIn(port, R"({"code":")" + older + R"("})")->status, 401);
    EXPECT_EQ(sessionFrom(logIn(port, R"({"code":")" + newer + R"("})")).size(), 32u);

    const std::string typed = sessionFrom(logIn(port, R"({"token":")" + kToken + R"("})"));
    EXPECT_EQ(typed.size(), 32u) << "the typed token gives a session too";
    EXPECT_NE(typed, session);
    EXPECT_EQ(send("127.0.0.1", port, "GET", "/api/state", bearer(typed))->status, 200);

    // Rows without headers get the console's own Origin in the loop below; only the last row
    // brings another. An empty code is a malformed request, 400, while a well-formed but unknown
    // one is 401. The long body is 10 + 5000 + 2 = 5012 bytes against a limit of 4096, far below
    // the 64 KiB allowed for parameters.
    const struct {
        const char* what;
        std::string body, contentType;
        httplib::Headers headers;
        int status;
    } refusals[] = {
        {"a wrong token", R"({"token":"wrong"})", "application/json", {}, 401},
        {"a made-up code", R"({"code":"0123456789abcdef0123456789abcdef"})", "application/json", {}, 401},
        {"an empty code", R"({"code":""})", "application/json", {}, 400},
        {"both", R"({"code":"a","token":"b"})", "application/json", {}, 400},
        {"a number", R"({"token":5})", "application/json", {}, 400},
        {"malformed JSON", R"({"token":)", "application/json", {}, 400},
        {"a form", "token=" + kToken, "application/x-www-form-urlencoded", {}, 415},
        {"a body over 4 KiB", R"({"token":")" + std::string(5000, 'a') + R"("})", "application/json", {}, 413},
        {"another origin", R"({"token":")" + kToken + R"("})", "application/json", {{"Origin", "http://evil.example"}}, 403},
    };
    for (const auto& r : refusals) {
        httplib::Headers headers = r.headers;
        // Headers is a multimap, so adding an Origin without looking first would send two of them
        // in the row that brings its own.
        if (headers.find("Origin") == headers.end()) headers.emplace("Origin", "http://" + hostHeader("127.0.0.1", port));
        const auto res = send("127.0.0.1", port, "POST", "/api/login", headers, r.body, r.contentType);
        ASSERT_TRUE(res) << r.what;
        EXPECT_EQ(res->status, r.status) << r.what << ": " << res->body;
        expectSecurityHeaders(*res, r.what);
    }
}

TEST(ConsoleLogin, ARestartedRunKnowsNoEarlierSession) {
    std::string session;
    {
        TokenConsole before;
        session = sessionFrom(logIn(before.port(), R"({"code":")" + codeOf(before->url()) + R"("})"));
        // Proves that the session was good while its run lasted. Without this check the 401
        // further down could just as well come from a login that never worked.
        ASSERT_EQ(send("127.0.0.1", before.port(), "GET", "/api/state", bearer(session))->status, 200);
    }
    // Uses the same token as the run before, so a session that was derived from the token alone,
    // or stored outside the run, would still be let in here.
    TokenConsole after;
    const auto res = send("127.0.0.1", after.port(), "GET", "/api/events", bearer(session));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << res->body;
    EXPECT_NE(res->body.find("login link"), std::string::npos) << "the answer says how to get in again: " << res->body;
    EXPECT_EQ(send("127.0.0.1", after.port(), "GET", "/api/state", bearer(kToken))->status, 200) << "the token still opens it";
}

TEST(ConsoleLogin, ACodeLastsFiveMinutesAndSessionsAreCappedAtSixtyFour) {
    // Logins is given the time by its caller, so minutes can pass without waiting. A code made at
    // t0 is refused at 5:01 and taken at 4:59; a new one is made in between so that the refused
    // try cannot affect the second check.
    console::Logins logins(kToken);
    const Clock::time_point t0 = Clock::now();
    std::string code = logins.newCode(t0);
    EXPECT_FALSE(logins.exchangeCode(code, t0 + std::chrono::minutes(5) + std::chrono::seconds(1))) << "expired";
    code = logins.newCode(t0);
    EXPECT_TRUE(logins.exchangeCode(code, t0 + std::chrono::minutes(4) + std::chrono::seconds(59)));

    console::Logins capped(kToken);
    std::vector<std::string> sessions;
    for (int i = 0; i < 64; ++i) sessions.push_back(*capped.exchangeToken(kToken, t0 + std::chrono::seconds(i)));
    EXPECT_EQ(capped.sessions(), 64u);
    // This call is more than a check: it marks session 0 as used at second 100. Session i was last
    // used at second i, so the longest unused is now session 1 at second 1, and the login at
    // second 101 pushes out that one to stay at 64.
    EXPECT_TRUE(capped.admits(sessions[0], t0 + std::chrono::seconds(100)));  // the first, used again late
    const std::string newest = *capped.exchangeToken(kToken, t0 + std::chrono::seconds(101));
    EXPECT_EQ(capped.sessions(), 64u);
    EXPECT_TRUE(capped.admits(newest));
    EXPECT_TRUE(capped.admits(sessions[0])) << "the one used lately stays";
    EXPECT_FALSE(capped.admits(sessions[1])) << "the one unused longest gives way";
    EXPECT_TRUE(capped.admits(sessions[63]));
}

TEST(ConsoleAccess, TheTokenComesFromTheFileTheEnvironmentOrIsGenerated) {
    FakeRun run;
    // Cleared first, because a value set outside the test would be taken in place of a generated
    // token.
    unsetenv("VELSARK_SERVE_TOKEN");
    {
        Console generated(optionsFor("0.0.0.0"), parameterTable(), run.hook());
        const std::string token = generated.madeToken();
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << "128 bits in hex: " << token;
        EXPECT_EQ(generated.url().find(token), std::string::npos);
        Console another(optionsFor("0.0.0.0"), parameterTable(), run.hook());
        EXPECT_NE(another.madeToken(), token);
        const auto res = send("127.0.0.1", generated.port(), "GET", "/api/state", bearer(token));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    setenv("VELSARK_SERVE_TOKEN", "from-the-environment", 1);
    {
        Console fromEnvironment(optionsFor("0.0.0.0"), parameterTable(), run.hook());
        EXPECT_EQ(fromEnvironment.madeToken(), "") << "the user knows it already";
        EXPECT_EQ(send("127.0.0.1", fromEnvironment.port(), "GET", "/api/state", bearer("from-the-environment"))->status, 200);
        // The variable is still set here, yet a console on loopback asks for no login. A token
        // from the environment therefore counts only off loopback, unlike one from a file, as the
        // end of this test shows.
        Console onLoopback(optionsFor("127.0.0.1"), parameterTable(), run.hook());
        EXPECT_EQ(onLoopback.url(), "http://127.0.0.1:" + std::to_string(onLoopback.port()) + "/") << "no login on loopback";
        EXPECT_EQ(send("127.0.0.1", onLoopback.port(), "GET", "/api/state")->status, 200);
    }
    // Removed before the next console so that only the file can supply its token, and so that
    // later tests in this process do not inherit it.
    unsetenv("VELSARK_SERVE_TOKEN");
    // A token file is asked for by name, so it holds on loopback too.
    TokenConsole named("127.0.0.1");
    EXPECT_NE(codeOf(named->url()), "");
    EXPECT_EQ(send("127.0.0.1", named.port(), "GET", "/api/state")->status, 401);
    EXPECT_EQ(send("127.0.0.1", named.port(), "GET", "/api/state", bearer(kToken))->status, 200);
}

}  // namespace
