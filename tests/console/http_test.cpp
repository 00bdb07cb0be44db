// The console's request handlers through real HTTP on ephemeral ports: every refusal, the
// all-or-nothing rule for changes, the viewer limit, loopback and token bindings, and what the
// event stream carries.
#include "console_pictures.h"
#include "console_test_support.h"
#include "hub.h"

#include <opencv2/imgcodecs.hpp>

namespace {

using namespace console_test;

// One request and what must come back. answerHolds is a piece of the answer's body, not the whole
// of it. Left empty it matches whatever body comes, because find of an empty string returns
// position 0. The rows with neither body nor contentType are the GETs.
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
    // run is declared before the console and so is destroyed after it, which keeps the call
    // counter alive for as long as the console can use the hook. One console serves every row
    // below, so a change that slipped through in one row would still be there when the values are
    // read at the end.
    Console console(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    const int port = console.port();
    const std::string self = "http://" + hostHeader("127.0.0.1", port);
    const httplib::Headers sameOrigin = {{"Origin", self}};
    const std::string json = "application/json";
    EXPECT_EQ(console.url(), self + "/");

    // The rows also pin which check speaks first. The form sent to relearn has an empty body and
    // still gets 415, so the content type is judged before the JSON. 1e39 fits a double but lies
    // above the largest 32-bit float, about 3.4e38. Where one value is bad among good ones,
    // Threshold 0.3 would pass alone and must be dropped together with Invert.
    const Case cases[] = {
        {"the page", "GET", "/", {}, "", "", 200, "<!doctype html>"},
        {"the script", "GET", "/app.js", {}, "", "", 200, "getReader"},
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
        {"a POST to the state", "POST", "/api/state", sameOrigin, "{}", json, 405, "not taken here"},
        {"a GET of the login", "GET", "/api/login", {}, "", "", 405, ""},
        {"a POST to the page", "POST", "/", sameOrigin, "{}", json, 405, ""},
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
        {"a relearn without Origin", "POST", "/api/relearn", {}, "{}", json, 403, "Origin"},
        {"a relearn from a form", "POST", "/api/relearn", sameOrigin, "", "application/x-www-form-urlencoded", 415, ""},
        {"a GET of the relearn", "GET", "/api/relearn", {}, "", "", 405, ""},
        {"a relearn with settings", "POST", "/api/relearn", sameOrigin, R"({"now":1})", json, 400, "must be {}"},
        {"a relearn of malformed JSON", "POST", "/api/relearn", sameOrigin, "{", json, 400, "malformed JSON"},
        {"a relearn on a run without a background", "POST", "/api/relearn", sameOrigin, "{}", json, 409, "no background"},
        {"a stream of an unknown picture", "GET", "/api/events?picture=mask", {}, "", "", 400, "returned or prepared"},
    };
    for (const Case& c : cases) {
        const auto res = send("127.0.0.1", port, c.method, c.path, c.headers, c.body, c.contentType);
        // An empty result means that no HTTP answer arrived at all. ASSERT ends the test here
        // because the next lines dereference res. A wrong status or text is only an EXPECT, so one
        // bad row does not hide the rows after it.
        ASSERT_TRUE(res) << c.what << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        EXPECT_NE(res->body.find(c.answerHolds), std::string::npos) << c.what << ": " << res->body;
        // A refusal is exactly one line of text with its newline: a count of 0 would be an
        // unfinished line, 2 a message spread over two. The 200 rows are left out because pages,
        // scripts and JSON have their own layout.
        if (c.status >= 400) {
            EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 1) << c.what << ": one line";
        }
        expectSecurityHeaders(*res, c.what);
    }

    // Two separate proofs that nothing was applied: the host's hook was never called, and the
    // console's own copy still holds the starting values. A request applied in part, such as the
    // row that pairs Threshold 0.3 with a bad Invert, would show here as 0.3 instead of 0.5.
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
    // Three parameters travel in one request and must reach the host as one hook call, which the
    // count of 1 below checks. The content type carries a charset parameter, so the console must
    // compare the media type and not the whole header text.
    const auto res = send("127.0.0.1", port, "POST", "/api/params", sameOrigin,
                          R"({"Threshold":0.1,"Invert":1,"Max Countours":30})", "application/json; charset=utf-8");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(run.calls(), 1);
    // 0.1 goes in as the float nearest to 0.1 and comes back written as 0.1.
    EXPECT_NE(res->body.find(R"("value":0.1,)"), std::string::npos) << res->body;
    // The answer to the POST and a later GET of the state go through the same checks. If the
    // console answered with the new values without keeping them, only the second round would fail.
    for (const std::string& answer : {res->body, send("127.0.0.1", port, "GET", "/api/state")->body}) {
        const Json byName = parametersByName(Json::parse(answer)["parameters"]);
        // JSON numbers are read back as double, and 0.1 as a double is not equal to 0.1f widened
        // to double, which is about 0.1000000015. Narrowing to float first compares the value the
        // parameter really holds.
        EXPECT_EQ(static_cast<float>(byName["Threshold"]["value"].get<double>()), 0.1f);
        EXPECT_EQ(byName["Threshold"]["display"], "0.100000");
        EXPECT_EQ(byName["Invert"]["display"], "1.000000");
        EXPECT_EQ(byName["Invert"]["verdict"], "on") << "the verdict the host answered, not one of the console's";
        EXPECT_EQ(byName["Max Countours"]["value"], 30.0);
        EXPECT_EQ(byName["Max Countours"]["kind"], "whole");  // the host's table survives the change
    }

    // A body of exactly 64 KiB is taken (spaces are JSON whitespace).
    std::string full = R"({"Threshold":0.75})";
    // The JSON text is 18 characters long, so 65536 - 18 = 65518 spaces bring the body to the
    // limit exactly. The next test declares 65537 bytes, one more, and expects 413, so the two
    // tests together fix the limit from both sides.
    full.append(64 * 1024 - full.size(), ' ');
    const auto largest = send("127.0.0.1", port, "POST", "/api/params", sameOrigin, full, "application/json");
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->status, 200) << largest->body;
}

TEST(ConsoleRequests, RequestsNoClientSendsAreRefusedFromTheirHeaders) {
    FakeRun run;
    Console console(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    const int port = console.port();
    // The text stops after the Content-Type line without the blank line that ends an HTTP header.
    // Each case below adds its own length or encoding field and then that blank line, so Host,
    // Origin and content type are in order and only the added field can cause the refusal.
    const std::string post = "POST /api/params HTTP/1.1\r\nHost: " + hostHeader("127.0.0.1", port) + "\r\nOrigin: http://" +
                             hostHeader("127.0.0.1", port) + "\r\nContent-Type: application/json\r\n";
    // The body is never sent: an answer before the receive limit (shorter than the server's read
    // timeout) shows the refusal came from the headers alone.
    const std::string tooLarge = exchange("127.0.0.1", port, post + "Content-Length: 65537\r\n\r\n");
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // that the answer starts with this status line.
    EXPECT_EQ(tooLarge.rfind("HTTP/1.1 413", 0), 0u) << tooLarge;
    // This length does not fit in 32 bits, so a parser that cut it down could take it for a
    // smaller body. The client also asks for 100 Continue before it sends anything; since the
    // answer has to begin with 413, an interim 100 in front of it fails the check too.
    const std::string huge = exchange("127.0.0.1", port, post + "Content-Length: 99999999999\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(huge.rfind("HTTP/1.1 413", 0), 0u) << huge;
    // A chunked body announces no total length, so the size limit cannot be checked from the
    // header. The console answers 411, length required, instead of reading chunks until the limit
    // is passed.
    const std::string chunked = exchange("127.0.0.1", port, post + "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(chunked.rfind("HTTP/1.1 411", 0), 0u) << chunked;
    // HTTP/1.0 lets a client leave out Host, so this request is well formed for its version. The
    // console still refuses it, because without that field there is no name to hold against its
    // list of hosts.
    const std::string noHost = exchange("127.0.0.1", port, "GET /api/state HTTP/1.0\r\n\r\n");
    EXPECT_EQ(noHost.rfind("HTTP/1.1 400", 0), 0u) << noHost;
    // Two Host fields could be read one way here and another by a proxy in front.
    const std::string twoHosts = exchange("127.0.0.1", port,
                                          "GET /api/state HTTP/1.1\r\nHost: " + hostHeader("127.0.0.1", port) +
                                              "\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(twoHosts.rfind("HTTP/1.1 400", 0), 0u) << twoHosts;
    EXPECT_EQ(run.calls(), 0);
}

TEST(ConsoleRequests, AFailedRunAnswers503AndChangesNothing) {
    // The two ways a host can fail. The first hook throws while it is being called, and needs its
    // return type written out because a body that only throws would deduce void. The second
    // returns normally, but its promise is destroyed at once, so the failure appears only when the
    // future is read, as a broken promise.
    const std::vector<std::pair<const char*, console::ChangeHook>> hooks = {
        {"a hook that throws",
         [](console::ParameterChanges) -> std::future<std::vector<ParameterState>> { throw std::runtime_error("run ended"); }},
        {"a promise broken", [](console::ParameterChanges) { return std::promise<std::vector<ParameterState>>().get_future(); }},
    };
    for (const auto& [what, hook] : hooks) {
        // Each hook gets a console of its own, so the 0.5 checked below is the untouched starting
        // value and not something left over from the hook before.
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

TEST(ConsoleAccess, BadSettingsAreRefusedWithTheReason) {
    FakeRun run;
    TempFile empty(" \n"), spaced("two words"), good("a-token");
    // This console holds its port until the test ends. The row for a port in use asks for the same
    // number while it is still taken.
    Console taken(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    // Starts from options that are accepted and changes one thing, so the refusal can come only
    // from that change. The parameter is auto so that the lambdas below can take the options by
    // reference.
    const auto with = [](auto change) {
        Console::Options o = optionsFor("127.0.0.1");
        change(o);
        return o;
    };
    std::vector<ParameterState> badKind = parameterTable(), twice = parameterTable(), noVerdict = parameterTable(),
                                badGroup = parameterTable(), badAction = parameterTable(), relearnless = parameterTable();
    // Each copy of the table is spoiled in one field. Row 0 is already called Threshold, so giving
    // row 1 that name makes a duplicate. Two rows concern actions: "reset" is not a known action,
    // while "relearn" is known but needs a relearn hook, and these consoles are built with the
    // change hook alone.
    badKind[0].kind = "slider";
    twice[1].name = "Threshold";
    noVerdict[1].verdict = "";
    badGroup[0].group = "stage";
    badAction[0].action = "reset";
    relearnless[0].action = "relearn";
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
        {"an unknown group", optionsFor("127.0.0.1"), badGroup, "group \"stage\""},
        {"an unknown action", optionsFor("127.0.0.1"), badAction, "action \"reset\""},
        {"a relearn action without a relearn hook", optionsFor("127.0.0.1"), relearnless, "no relearn hook"},
    };
    for (const auto& c : cases) {
        // Settings are judged in the constructor, so a refusal is an exception and no console
        // exists afterwards. Only std::runtime_error is caught: another exception type would
        // escape and fail the test. The reason is matched as a part of the message, which must
        // also stay on one line.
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
    // Held by pointer so that it can be closed in the middle of the test while second stays
    // connected. With maxViewers at 2 these two fill every place, so the third stream below must
    // be turned away.
    auto first = std::make_unique<Stream>(console.port());
    Stream second(console.port());
    EXPECT_EQ(first->status(), 200) << first->received();
    EXPECT_EQ(second.status(), 200) << second.received();
    EXPECT_NE(first->received().find("text/event-stream"), std::string::npos);
    {
        Stream third(console.port());
        EXPECT_EQ(third.status(), 503) << third.received();
    }
    // The page and the API stay served while the viewer limit is reached.
    const auto page = send("127.0.0.1", console.port(), "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    first.reset();
    int status = 0;
    // The server notices a closed connection only when it writes to it, so one try right after the
    // reset may still find the place taken. Each round publishes, waits 20 ms and connects again,
    // for up to 100 rounds or about 2 seconds of waiting, and stops at the first 200.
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
    // Ten pictures a second make a period of 100 ms, the figure the later wantsPictures checks are
    // built on.
    options.serveFps = 10;
    Console console(options, parameterTable(), run.hook());
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(console.wantsPictures(now)) << "no viewer, no pictures";

    Stream viewer(console.port());
    ASSERT_EQ(viewer.status(), 200);
    // A new stream is first given what the console holds already, the plot history and the
    // parameter table, before anything has been published. Having read both, the test knows that
    // the viewer is registered, so wantsPictures must now turn true.
    EXPECT_TRUE(viewer.nextEvent("history").contains("samples"));
    const Json parameters = viewer.nextEvent("parameters");
    ASSERT_TRUE(parameters.is_array());
    EXPECT_EQ(parameters[0]["name"], "Threshold");
    EXPECT_TRUE(console.wantsPictures(std::chrono::steady_clock::now()));

    const cv::Mat input(48, 64, CV_8UC3, cv::Scalar(10, 200, 30)), returned(48, 64, CV_8UC3, cv::Scalar::all(255));
    console::FrameState frame{7, 0.25, 1.5, {}};
    frame.blobs.push_back({3, 0.1f, -0.2f, 0.05f, 0.2f, 0.125f, 0.01f, 0.5, 0.25, 0.3, 20, 5, true});
    // The NaN pair makes this blob's geometry incomplete. It still counts as a blob in the frame
    // event, with null for the width, but it is left out of the pictures event, so the two events
    // below hold 2 blobs and 1 blob.
    frame.blobs.push_back({4, 0.2f, 0.2f, NAN, NAN, 0.0f, 0.001f, 0, 0, 0, 0, 0, false});
    // Two channels, 16-bit depth and an empty picture are each refused by an exception. The
    // refused calls come before the good one, so the pictures event read later has to come from
    // the good one.
    EXPECT_THROW(console.publishPictures(cv::Mat(48, 64, CV_8UC2), returned), std::invalid_argument);
    EXPECT_THROW(console.publishPictures(input, cv::Mat(48, 64, CV_16UC3)), std::invalid_argument);
    EXPECT_THROW(console.publishPictures(cv::Mat(), returned), std::invalid_argument);
    // The pictures are handed over without a frame number. The event below nevertheless names
    // frame 7 and holds its blob, so the publishFrame call that follows supplies both. Keep the
    // two calls in this order, pictures first and then the frame they belong to.
    console.publishPictures(input, returned);
    console.publishFrame(frame);
    // Read after publishing, so adding 100 ms to it lands at least one full period after the
    // pictures were taken and the second check cannot come too early. The first check uses the
    // same moment, when the period has hardly begun.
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
    // One published frame gives one plot point. Its second entry is the number of blobs, 2 here,
    // so the blob with NaN geometry is counted in the plot as well.
    ASSERT_EQ(shown["samples"].size(), 1u);
    EXPECT_EQ(shown["samples"][0][1], 2);

    const Json pictures = viewer.nextEvent("pictures");
    ASSERT_TRUE(pictures.is_object());
    EXPECT_EQ(pictures["frame"], 7);
    ASSERT_EQ(pictures["blobs"].size(), 1u) << "only blobs with finite geometry are drawn";
    EXPECT_EQ(pictures["blobs"][0], Json::parse("[3, 0.5, 0.25, 0.3, 20, 5, null, true]"));
    EXPECT_EQ(pictures["shows"], "returned");
    for (const char* which : {"input", "returned"}) {
        const std::string text = pictures[which];
        // JPEG in base64 back to a picture of the size sent
        const cv::Mat decoded = testsupport::decodeConsolePicture(text);
        ASSERT_FALSE(decoded.empty()) << which;
        EXPECT_EQ(decoded.size(), input.size()) << which;
        const cv::Mat& sent = std::string(which) == "input" ? input : returned;
        // JPEG loses detail, so the pictures are compared by the largest difference of one channel
        // in one pixel, which must stay below 16. That is still strict enough to catch swapped
        // blue and red in the input: 10 against 30 differs by 20.
        EXPECT_LT(cv::norm(decoded, sent, cv::NORM_INF), 16) << which;
    }

    console::StatusState status;
    status.input = "camera:0";
    status.tuioTargets = {"127.0.0.1:3333"};
    status.outlinesDropped = 12;
    console.publishStatus(status);
    const Json statusShown = viewer.nextEvent("status");
    EXPECT_EQ(statusShown["input"], "camera:0");
    EXPECT_EQ(statusShown["tuioTargets"][0], "127.0.0.1:3333");
    EXPECT_EQ(statusShown["outlinesDropped"], 12);
    // The state request has to agree with the stream. It returns the latest status and also frame
    // 7, published before the status, so a new event of one kind does not push out the last one of
    // another.
    const Json state = Json::parse(send("127.0.0.1", console.port(), "GET", "/api/state")->body);
    EXPECT_EQ(state["status"]["input"], "camera:0");
    EXPECT_EQ(state["status"]["outlinesDropped"], 12);
    EXPECT_EQ(state["frame"]["frame"], 7);
}

// Frames keep coming while a second viewer connects: its history and the frame events after it
// hold every plot point once, in time order. Each frame's plugin time is its number, so that a
// point names its frame.
TEST(ConsoleViewers, AViewerThatConnectsMidRunGetsEachPlotPointOnceInOrder) {
    FakeRun run;
    Console::Options options = optionsFor("127.0.0.1");
    options.serveFps = 60;
    Console console(options, parameterTable(), run.hook());
    Stream watching(console.port());  // frames go out as events only while someone watches
    ASSERT_EQ(watching.status(), 200);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        // Frames are numbered from 1 and come about every 2 ms, roughly 500 a second, which is why
        // frame / 500.0 serves as the time in seconds. The number is passed again as the third
        // value, the plugin time, and comes back as s[2] of each plot point.
        for (long frame = 1; !done; ++frame) {
            console.publishFrame({frame, frame / 500.0, static_cast<double>(frame), {}});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<double> seen;
    for (int reconnect = 0; reconnect < 3; ++reconnect) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        Stream viewer(console.port());
        ASSERT_EQ(viewer.status(), 200);
        std::vector<double> points;
        const Json history = viewer.nextEvent("history");
        for (const Json& s : history["samples"]) points.push_back(s[2].get<double>());
        for (int i = 0; i < 12; ++i) {
            const Json frame = viewer.nextEvent("frame");
            ASSERT_TRUE(frame.is_object());
            // A frame event may come without plot points, so their absence is no error. When they
            // are there, they are added behind the history in the order received, which puts the
            // seam between history and live events into the same list.
            if (frame.contains("samples"))
                for (const Json& s : frame["samples"]) points.push_back(s[2].get<double>());
        }
        // Guards the loop below, which would pass without checking anything if the list were
        // nearly empty.
        ASSERT_GT(points.size(), 20u);
        // Neighbouring points must differ by exactly 1: a repeated point gives 0 and a lost one
        // gives 2. Comparing doubles with == is exact here because they are small whole numbers.
        for (size_t i = 1; i < points.size(); ++i)
            ASSERT_EQ(points[i], points[i - 1] + 1) << "viewer " << reconnect << ", point " << i << ": a point repeated or missing";
        seen.push_back(points.front());
    }
    // The flag must be set before join, since the producer loops until it sees it. It is atomic
    // because two threads use it.
    done = true;
    producer.join();
    EXPECT_EQ(seen[0], 1) << "the history starts at the first frame";
}

TEST(ConsoleViewers, ClosingTheConsoleEndsItsStreams) {
    FakeRun run;
    auto console = std::make_unique<Console>(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    Stream viewer(console->port());
    // Waiting for an event first makes sure that the stream is up and running. Destroying the
    // console must then return although a viewer is still connected, and the viewer must see the
    // connection end.
    ASSERT_TRUE(viewer.nextEvent("parameters").is_array());
    console.reset();
    EXPECT_TRUE(viewer.closedByServer());
}

// Parks nothing: records whether the hub parked it and woke it.
struct ParkingRecord final : console::StreamParking {
    int parks = 0, wakes = 0;
    // Makes park answer false, as a server that is shutting down would. The hub then has to report
    // stopped instead of parked.
    bool refuse = false;
    bool park() override {
        if (refuse) return false;
        ++parks;
        return true;
    }
    void wake() override { ++wakes; }
};

TEST(ConsoleViewers, AViewerThatFallsBehindGetsOnlyTheLatestEvent) {
    console::Hub hub(1);
    // The viewer's own record of what it has had. It is passed to every take, which compares it
    // with the hub's latest events; that is how one hub can serve viewers at different points.
    console::Hub::Seen seen;
    ParkingRecord parking;
    // Three status posts arrive before the viewer takes anything. Each replaces the one before, so
    // only "status 2" is left, while the frame sits in a channel of its own and is delivered
    // beside it.
    for (int i = 0; i < 3; ++i) hub.post(console::Channel::status, "status " + std::to_string(i));
    hub.post(console::Channel::frame, "frame");
    std::string out;
    EXPECT_EQ(hub.take(seen, out, parking), console::Hub::Take::news);
    EXPECT_EQ(out, "status 2frame");
    out.clear();
    EXPECT_EQ(hub.take(seen, out, parking), console::Hub::Take::parked);
    EXPECT_EQ(out, "");
    EXPECT_EQ(parking.parks, 1);
    hub.post(console::Channel::status, "status 3");
    EXPECT_EQ(parking.wakes, 1) << "a post wakes the parked viewer";
    EXPECT_EQ(hub.take(seen, out, parking), console::Hub::Take::news);
    EXPECT_EQ(out, "status 3");
    EXPECT_EQ(hub.take(seen, out, parking), console::Hub::Take::parked);
    // A nudge wakes the viewer without any event. The next take reports it once, and the take
    // after that parks again, so a nudge is used up by being reported.
    hub.nudge();
    EXPECT_EQ(parking.wakes, 2) << "a nudge wakes it too";
    EXPECT_EQ(hub.take(seen, out, parking), console::Hub::Take::nudged);
    EXPECT_EQ(hub.take(seen, out, parking), console::Hub::Take::parked);
    // The take just before left the viewer parked, so the coming post would wake it if the hub
    // still knew it. That the wake count stays at 2 is therefore a real test of forget.
    hub.forget(parking);
    hub.post(console::Channel::frame, "frame 2");
    EXPECT_EQ(parking.wakes, 2) << "a forgotten viewer is never woken";
    // "frame 2" has been posted and not yet taken. The next take still answers stopped, so
    // stopping goes before undelivered events.
    hub.stop();
    EXPECT_EQ(hub.take(seen, out, parking), console::Hub::Take::stopped);
    ParkingRecord refusing;
    refusing.refuse = true;
    console::Hub open(1);
    console::Hub::Seen none;
    EXPECT_EQ(open.take(none, out, refusing), console::Hub::Take::stopped) << "a server that stops parks no stream";
}

}  // namespace
