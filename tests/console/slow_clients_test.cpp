// Slow and greedy clients against the console, with real sockets from several loopback source
// addresses: the deadline for a whole request, the header limits, ranges, the connection limits per
// address, viewers who still get in while many slow connections are open, and a stop that waits
// for no client.
#include "console_test_support.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using namespace console_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Leaves out the blank line that ends a request head. A caller can therefore append more fields,
// add "\r\n" to complete the request, or send it as it is and leave the console waiting for the
// rest.
std::string head(int port, const std::string& target = "/api/state") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader("127.0.0.1", port) + "\r\n";
}

// Connections that have sent part of a request head and wait, from `source`.
std::vector<std::unique_ptr<Socket>> slowConnections(int port, int count, const std::string& source) {
    std::vector<std::unique_ptr<Socket>> socks;
    for (int i = 0; i < count; ++i) {
        auto sock = std::make_unique<Socket>(port, source);
        if (sock->connected()) sock->write(head(port));
        // Stored even when connecting failed, so the result has `count` entries. The caller must
        // keep the vector, since destroying it closes the sockets from this end.
        socks.push_back(std::move(sock));
    }
    return socks;
}

// A snapshot of this moment: callers sleep first, so that the console has had time to accept or
// refuse what was just opened.
int stillOpen(std::vector<std::unique_ptr<Socket>>& socks) {
    return static_cast<int>(std::count_if(socks.begin(), socks.end(), [](auto& s) { return !s->closedByServer(); }));
}

// In "HTTP/1.1 200 OK" the code starts at offset 9, after the seven characters of "HTTP/1.", the
// minor digit and a space; atoi stops at the space behind it. An empty, cut or foreign answer
// gives 0, which equals no status a test expects.
int statusOf(const std::string& answer) { return answer.size() > 12 && answer.rfind("HTTP/1.", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0; }

// Seconds until GET /api/state from `source` is answered 200 and whole; `limit` when it is not.
double timedState(int port, const std::string& source, milliseconds limit) {
    const auto started = Clock::now();
    Socket sock(port, source);
    // A failed connection or write counts as the full limit instead of a short time. With a limit
    // of 3000 ms it gives 3.0, which callers comparing with 1.0 take as slow.
    if (!sock.connected() || !sock.write(head(port) + "\r\n")) return std::chrono::duration<double>(limit).count();
    const std::string answer = sock.answer(limit);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The status alone would also accept an answer still arriving when the limit ran out; the
    // closed connection shows that nothing more follows.
    return statusOf(answer) == 200 && sock.closedByServer() ? seconds : std::chrono::duration<double>(limit).count();
}

TEST(ConsoleSlowClients, ARequestNotInWithinFiveSecondsIsClosedWhileAStreamStaysOpen) {
    FakeRun run;
    Console console(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    const int port = console.port();
    // Opened before the slow clients and read again after the loop, so by then it has been open
    // for longer than they were allowed.
    Stream viewer(port);
    ASSERT_EQ(viewer.status(), 200);

    // A header line every second, a body byte every second, and nothing at all: each read is far
    // within any per-read timeout, the whole request never is.
    struct Slow {
        const char* what;
        std::string start;
        std::string drip;
        std::unique_ptr<Socket> sock;
        // Negative while the connection has not been seen closed; the loop below skips a client
        // once this is 0 or more.
        double closedAfter = -1;
    };
    std::vector<Slow> slow;
    slow.push_back({"header lines", head(port), "X-Slow: a\r\n", nullptr});
    // Announces 100 bytes and sends one. At one more byte a second the body has about ten by the
    // end of the nine-second loop, so it cannot complete by itself.
    slow.push_back({"a body", "POST /api/params HTTP/1.1\r\nHost: " + hostHeader("127.0.0.1", port) + "\r\nOrigin: http://" +
                                   hostHeader("127.0.0.1", port) + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{",
                    " ", nullptr});
    slow.push_back({"nothing", "", "", nullptr});
    // Taken before the first connection is made, so the measured times include connecting and err
    // towards longer.
    const auto started = Clock::now();
    for (Slow& s : slow) {
        s.sock = std::make_unique<Socket>(port);
        ASSERT_TRUE(s.sock->connected()) << s.what;
        if (!s.start.empty()) s.sock->write(s.start);
    }
    auto lastDrip = started;
    while (Clock::now() - started < std::chrono::seconds(9)) {
        // Decided once per pass, before the loop over the clients, so that both dripping clients
        // send in the same pass. Decided inside that loop, the first one would reset `lastDrip`
        // and the second would miss its turn.
        const bool drip = Clock::now() - lastDrip >= std::chrono::seconds(1);
        if (drip) lastDrip = Clock::now();
        bool allClosed = true;
        for (Slow& s : slow) {
            if (s.closedAfter >= 0) continue;
            // Checked before dripping, so that nothing more is written to a connection already
            // seen closed.
            if (s.sock->closedByServer(milliseconds(20))) {
                s.closedAfter = std::chrono::duration<double>(Clock::now() - started).count();
                continue;
            }
            allClosed = false;
            if (drip && !s.drip.empty()) s.sock->write(s.drip);
        }
        if (allClosed) break;
    }
    for (const Slow& s : slow) {
        EXPECT_GE(s.closedAfter, 4.5) << s.what << ": closed too early";
        EXPECT_LE(s.closedAfter, 6.5) << s.what << ": " << (s.closedAfter < 0 ? "still open after 9 s" : "closed late");
    }
    EXPECT_EQ(run.calls(), 0) << "the unfinished body changed nothing";
    // One for each slow client: the connection that sent no byte at all counts as a timed-out
    // request too.
    EXPECT_EQ(console.counts().requestsTimedOut, 3u);

    // The stream, open for longer than the deadline, still carries news.
    console::StatusState status;
    status.input = "still here";
    console.publishStatus(status);
    Json shown;
    // Other status events may be queued ahead of the published one, so up to ten are read. A
    // result that is not an object means no event was had, and the assertion below then prints
    // what the stream did receive.
    for (int i = 0; i < 10; ++i) {
        shown = viewer.nextEvent("status");
        if (!shown.is_object() || shown["input"] == "still here") break;
    }
    ASSERT_TRUE(shown.is_object()) << viewer.received().substr(0, 300);
    EXPECT_EQ(shown["input"], "still here");
}

TEST(ConsoleSlowClients, LongHeadsAre431Or414AndCounted) {
    FakeRun run;
    Console console(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    const int port = console.port();
    // Numbered fields of a chosen value size. The Host line from head() counts as a field as well,
    // so fields(99, 4) makes a request of exactly 100 fields and fields(100, 4) one of 101. In
    // bytes, 50 fields of 290 come to 15190 and 20 fields of 870 to 17670, so the first pair tests
    // the number of fields and the second their total size.
    const auto fields = [](int count, size_t size) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "X-Field-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
        return text;
    };
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"15 KiB in 50 fields", head(port) + fields(50, 290) + "\r\n", 200},
        {"100 fields", head(port) + fields(99, 4) + "\r\n", 200},
        {"101 fields", head(port) + fields(100, 4) + "\r\n", 431},
        {"17 KiB in 20 fields", head(port) + fields(20, 870) + "\r\n", 431},
        {"one field of 40 KiB", head(port) + fields(1, 40 * 1024) + "\r\n", 431},
        {"a 7 KiB target", head(port, "/api/state?" + std::string(7 * 1024, 'q')) + "\r\n", 200},
        {"a 9 KiB target", head(port, "/api/state?" + std::string(9 * 1024, 'q')) + "\r\n", 414},
        {"a 100 KiB target", head(port, "/api/state?" + std::string(100 * 1024, 'q')) + "\r\n", 414},
    };
    int expected431 = 0, expected414 = 0;
    for (const auto& c : cases) {
        const std::string answer = exchange("127.0.0.1", port, c.request);
        EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer.substr(0, 200);
        // A true comparison adds 1, so the expected counts follow the table: three cases of 431
        // and two of 414 as it stands.
        expected431 += c.status == 431;
        expected414 += c.status == 414;
    }
    // Read before the flood below, which is answered 431 as well and would upset the comparison.
    const Console::Counts counts = console.counts();
    EXPECT_EQ(counts.headersTooLarge, static_cast<uint64_t>(expected431));
    EXPECT_EQ(counts.targetsTooLong, static_cast<uint64_t>(expected414));

    // Endless header lines: refused once the connection's memory is full. (What the client sent
    // before it heard so is mostly in the two ends' socket buffers, not in the console.)
    Socket flood(port);
    ASSERT_TRUE(flood.write(head(port)));
    // Exactly 8 KiB a line: 9 bytes of name and separator, 8181 of value and 2 of line end. The
    // cap of 256 MiB in the loop is thus reached after 32768 lines.
    const std::string line = "X-Flood: " + std::string(8 * 1024 - 11, 'f') + "\r\n";
    size_t sent = 0;
    bool closed = false;
    // Ends at a close, at the first bytes of an answer, or at the cap, which keeps a console that
    // never refuses from hanging the test.
    while (!closed && sent < 256 * 1024 * 1024 && flood.received().empty()) {
        // A write fails once the console has closed with our lines unread (the reset of the close).
        closed = !flood.write(line) || flood.closedByServer();
        sent += line.size();
    }
    // The call must stand left of `||`: with `closed` already true it would otherwise be skipped,
    // and the 431 might never be read into received().
    closed = flood.closedByServer(milliseconds(2000)) || closed;  // reads what came before the reset
    EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
    EXPECT_EQ(statusOf(flood.received()), 431) << "after " << sent << " bytes: " << flood.received().substr(0, 200);
}

TEST(ConsoleSlowClients, RangesAreNotServed) {
    FakeRun run;
    Console console(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    const int port = console.port();
    const auto whole = send("127.0.0.1", port, "GET", "/app.js");
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200);
    // The loop below adds "0-" once and then ",0-" 2730 times, which is 8192 characters and 2731
    // ranges. Each asks for the file from its first byte to its last, so serving them would send
    // it 2731 times.
    std::string ranges;
    while (ranges.size() < 8 * 1024) ranges += (ranges.empty() ? "" : ",") + std::string("0-");
    for (const std::string& range : {std::string("bytes=0-9"), "bytes=" + ranges}) {
        const auto res = send("127.0.0.1", port, "GET", "/app.js", {{"Range", range}});
        ASSERT_TRUE(res) << range.substr(0, 20);
        // 200 and not 206: the Range header is ignored, not refused, so a client that sends one
        // still gets the whole file.
        EXPECT_EQ(res->status, 200) << range.substr(0, 20);
        EXPECT_EQ(res->body.size(), whole->body.size()) << range.substr(0, 20) << ": the file once, never more";
        EXPECT_EQ(res->get_header_value("Accept-Ranges"), "none");
    }
}

TEST(ConsoleSlowClients, SixtyFourSlowConnectionsFromOneAddressLeaveViewersIn) {
    FakeRun run;
    Console::Options options = optionsFor("127.0.0.1");
    options.maxConnectionsPerAddress = 100;  // all 64 are held: none may hold what a viewer needs
    Console console(options, parameterTable(), run.hook());
    const int port = console.port();
    auto slow = slowConnections(port, 64, "127.0.0.1");
    std::this_thread::sleep_for(milliseconds(200));
    // The precondition of the measurement: with fewer held connections, quick answers would prove
    // nothing.
    ASSERT_EQ(stillOpen(slow), 64);
    std::vector<double> waits;
    for (int i = 0; i < 20; ++i) {
        waits.push_back(timedState(port, "127.0.0.2", milliseconds(3000)));
        // Give up once the median cannot be under a second any more.
        if (std::count_if(waits.begin(), waits.end(), [](double w) { return w >= 1.0; }) > 10) break;
    }
    std::sort(waits.begin(), waits.end());
    // Also guards the indices 9 and 10 below, as an early stop leaves fewer values.
    ASSERT_EQ(waits.size(), 20u) << "more than half of the viewer's requests took a second or more";
    EXPECT_LT((waits[9] + waits[10]) / 2, 1.0) << "median of 20";
    EXPECT_EQ(stillOpen(slow), 64) << "the slow ones were not cut to let the viewer in";
}

TEST(ConsoleSlowClients, EachAddressHoldsItsShareOfConnections) {
    FakeRun run;
    Console::Options options = optionsFor("127.0.0.1");
    // Four addresses with five connections each make 20; three each are held, 12 in all, and the
    // other 8 are the refusals counted below.
    options.maxConnectionsPerAddress = 3;
    Console console(options, parameterTable(), run.hook());
    const int port = console.port();
    std::vector<std::vector<std::unique_ptr<Socket>>> bySource;
    for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) bySource.push_back(slowConnections(port, 5, source));
    std::this_thread::sleep_for(milliseconds(300));
    for (size_t s = 0; s < bySource.size(); ++s) EXPECT_EQ(stillOpen(bySource[s]), 3) << "source 127.0.0." << s + 1;
    EXPECT_EQ(console.counts().refusedPerAddress, 8u);
    // A separate count, which refusals for an address's share must leave alone.
    EXPECT_EQ(console.counts().refusedConnections, 0u);
    EXPECT_LT(timedState(port, "127.0.0.5", milliseconds(2000)), 1.0) << "another address is served";

    bySource[0].clear();  // 127.0.0.1 closes its own: it gets in again
    // Starts above the threshold so that the loop runs at least once. The console needs a moment
    // to notice the closed sockets, and until then an attempt may still be refused, which
    // timedState() reports as 2.0.
    double wait = 2;
    for (int attempt = 0; attempt < 20 && wait >= 1.0; ++attempt) {
        std::this_thread::sleep_for(milliseconds(50));
        wait = timedState(port, "127.0.0.1", milliseconds(2000));
    }
    EXPECT_LT(wait, 1.0);

    // The default: 16 per address with the default 4 viewers.
    Console standard(optionsFor("127.0.0.1"), parameterTable(), run.hook());
    auto many = slowConnections(standard.port(), 20, "127.0.0.6");
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(stillOpen(many), 16);
    EXPECT_EQ(standard.counts().refusedPerAddress, 4u);
}

TEST(ConsoleStop, ClosingTheConsoleClosesEveryConnectionAndWaitsForNone) {
    // A run that never confirms a change: the POST waits while the console closes.
    std::vector<std::shared_ptr<std::promise<std::vector<console::ParameterState>>>> unkept;
    // The hook is called by the console while the test polls `unkept`, so both take this lock.
    std::mutex unkeptMutex;
    const console::ChangeHook never = [&](console::ParameterChanges) {
        auto promise = std::make_shared<std::promise<std::vector<console::ParameterState>>>();
        std::lock_guard<std::mutex> lock(unkeptMutex);
        // Keeps the promise alive. Destroying it unfulfilled would make its future ready with a
        // broken_promise error, and the POST would no longer be waiting.
        unkept.push_back(promise);
        return promise->get_future();
    };
    Console::Options options = optionsFor("127.0.0.1");
    options.maxConnectionsPerAddress = 100;
    // Held by pointer so that the destruction can be started and timed at a chosen point.
    auto console = std::make_unique<Console>(options, parameterTable(), never);
    const int port = console->port();
    auto slow = slowConnections(port, 64, "127.0.0.1");
    std::vector<std::unique_ptr<Stream>> viewers;
    for (int i = 0; i < 4; ++i) {
        viewers.push_back(std::make_unique<Stream>(port));
        ASSERT_EQ(viewers.back()->status(), 200);
    }
    Socket change(port, "127.0.0.3");
    const std::string body = R"({"Threshold":0.3})";
    // Unlike the slow clients' requests this one is complete, with a Content-Length equal to the
    // body, so it gets through to the hook.
    change.write("POST /api/params HTTP/1.1\r\nHost: " + hostHeader("127.0.0.1", port) + "\r\nOrigin: http://" +
                 hostHeader("127.0.0.1", port) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    // Waits up to a second for the hook to be called, so that the close meets a change still
    // pending. The lock is taken after the sleep and released with each pass, which lets the hook
    // in.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
        std::lock_guard<std::mutex> lock(unkeptMutex);
        if (!unkept.empty()) break;
    }
    ASSERT_EQ(stillOpen(slow), 64);

    const auto started = Clock::now();
    console.reset();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_LT(took, 1.0) << "closing waited for clients";
    EXPECT_EQ(stillOpen(slow), 0);
    for (auto& v : viewers) EXPECT_TRUE(v->closedByServer());
    // Either a bare close or a 503 will do. A 200 would report a change that the run never
    // confirmed.
    const std::string answer = change.answer(milliseconds(1000));
    EXPECT_TRUE(answer.empty() || statusOf(answer) == 503) << answer.substr(0, 200);
}

}  // namespace
