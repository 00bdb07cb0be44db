// velsark-host control without a run to answer it: a command line it cannot use exits 2 with one
// line, and a request nobody answers exits 1 with the one line that says what may be wrong, whether
// the port refuses datagrams (nothing listens) or swallows them (something silent listens). Runs that
// answer are in tests/host/bridges.
#include "host_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace hosttest;

// A UDP socket on loopback that takes datagrams and never answers, for as long as the test runs.
class SilentPort {
public:
    SilentPort() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("cannot bind a UDP socket");
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { close(fd_); }
    std::string port() const { return std::to_string(port_); }

private:
    int fd_;
    uint16_t port_ = 0;
};

// A port where nothing listens: one that was bound a moment ago and let go.
std::string closedPort() { return SilentPort().port(); }

Result control(const TempFolder& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {kHost, "control"});
    return runProgram(args, folder.path());
}

TEST(HostControlCommand, ARequestNobodyAnswersSaysWhatMayBeWrong) {
    TempFolder folder;
    const SilentPort silent;
    for (const std::vector<std::string>& args : {std::vector<std::string>{closedPort(), "get", "Threshold"},
                                                 std::vector<std::string>{"127.0.0.1:" + silent.port(), "params", "--timeout", "0.3"},
                                                 std::vector<std::string>{silent.port(), "set", "Invert", "1", "--timeout", "0.3"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const Result r = control(folder, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "velsark-host: no reply: wrong token, wrong port, or no run listening\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(HostControlCommand, ACommandLineItCannotUseExits2WithOneLine) {
    TempFolder folder;
    const std::string port = SilentPort().port();
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{port}, "VERB is required"},
        {{}, "ADDRESS is required"},
        {{port, "reset"}, "no verb \"reset\""},
        {{port, "relearn", "now"}, "control relearn takes nothing more"},
        {{port, "get"}, "control get takes NAME"},
        {{port, "set", "Threshold"}, "control set takes NAME VALUE"},
        {{port, "params", "Threshold"}, "control params takes nothing more"},
        {{port, "set", "Threshold", "half"}, "VALUE is not a number: \"half\""},
        {{"localhost:99999", "get", "Threshold"}, "the port must be a number from 1 to 65535"},
        {{"nowhere.invalid:9001", "get", "Threshold"}, "nowhere.invalid"},
        {{port, "get", "Threshold", "--token-file", "/nonexistent/token"}, "cannot read token file /nonexistent/token"},
        {{port, "get", "Threshold", "--timeout", "0"}, "--timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const Result r = control(folder, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
