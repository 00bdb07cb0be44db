// Each way a run cannot go ahead ends with one clear line on stderr and a non-zero exit status.
#include "host_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

namespace {

using namespace hosttest;

// The test adds --out and --limit to a row's arguments when they are absent, so a row names only
// what makes its run fail.
struct ErrorCase {
    const char* name;
    // Arguments after "run", given the test's folder; the folder may be prepared here.
    std::function<std::vector<std::string>(const fs::path&)> args;
    // Each part is searched for separately, so neither the order of the parts nor the text between
    // them is checked.
    std::vector<std::string> expected;  // parts of the one error line
    // 0 asks only for some non-zero status; any other number is compared exactly.
    int status = 0;                      // the exit status, when the case names one
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in a
// failure, where it would otherwise dump the bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The temporary stream closes at the end of the statement, so the text is on disk before the host
// is started.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A port on loopback that this process listens on for as long as it runs.
std::string heldPort() {
    // The lambda runs once per process, so the ServePortInUse row gets the same number in its
    // arguments and in its expected text. The descriptor is never closed: closing it would free
    // the port and let the host's own bind succeed.
    static const int port = [] {
        // Close-on-exec keeps the started host from inheriting the listening socket.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which asks the kernel to choose a free one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // The order matters: bind picks the port, listen makes it count as in use, and getsockname
        // then writes the chosen number back into `a`. The first call that fails ends the chain.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        // The port is stored in network byte order. Port 8080 is 0x1F90, which a little-endian
        // machine would read as 0x901F, or 36895, without ntohs.
        return static_cast<int>(ntohs(a.sin_port));
    }();
    return std::to_string(port);
}

using Args = std::vector<std::string>;

// The argument functions run inside the test, once its folder exists, while the expected texts are
// built when the program starts. Each name also becomes part of a test name, so it must be unique
// and free of spaces and punctuation.
const ErrorCase kErrors[] = {
    {"MissingInput", [](const fs::path&) { return std::vector<std::string>{"--input", "/nonexistent/clip.avi"}; },
     {"input not found: /nonexistent/clip.avi"}},
    {"UnreadableInput",
     [](const fs::path& f) {
         // The file exists, so the run gets past the "input not found" case and fails only when
         // the contents are read.
         writeText(f / "clip.avi", "not a video at all");
         return std::vector<std::string>{"--input", (f / "clip.avi").string()};
     },
     {"cannot read input", "clip.avi"}},
    {"GlobWithoutMatches", [](const fs::path& f) { return std::vector<std::string>{"--input", (f / "none_*.png").string()}; },
     {"no files match", "none_*.png"}},
    {"UnknownParameterName", [](const fs::path&) { return std::vector<std::string>{"--set", "Treshold=0.4"}; },
     {"unknown parameter \"Treshold\"; did you mean \"Threshold\"?", "\"Invert\"", "\"Cleanse\"", "\"Show Contours\"", "\"Thickness\"",
      "\"Scaled Values\"", "\"Unique ID\"", "\"Max Countours\""}},
    {"UnknownParameterNameInOtherCase", [](const fs::path&) { return std::vector<std::string>{"--set", "threshold=0.4"}; },
     {"unknown parameter \"threshold\"; did you mean \"Threshold\"?"}},
    {"UnknownParameterNameNearNone", [](const fs::path&) { return std::vector<std::string>{"--set", "Brightness=0.4"}; },
     {"unknown parameter \"Brightness\" (valid names: \"Threshold\""}},
    {"ValueNotANumber", [](const fs::path&) { return std::vector<std::string>{"--set", "Threshold=half"}; },
     {"\"Threshold\"", "not a number", "half"}},
    {"SettingWithoutValue", [](const fs::path&) { return std::vector<std::string>{"--set", "Threshold"}; }, {"NAME=VALUE"}},
    {"PluginFileThatDoesNotLoad",
     [](const fs::path& f) {
         // A file that is there but is no library makes the loading itself fail, unlike the next
         // row, whose library loads and lacks the entry point.
         writeText(f / "fake.so", "text, not a library");
         return std::vector<std::string>{"--plugin", (f / "fake.so").string()};
     },
     {"cannot load plugin", "fake.so"}},
    {"LibraryWithoutPlugMain", [](const fs::path&) { return std::vector<std::string>{"--plugin", kNoEntryLibrary}; },
     {"has no plugMain"}},
    {"PluginRefusesTheFrameFormat", [](const fs::path&) { return std::vector<std::string>{"--plugin", kProbePlugin}; },
     {"does not take 640x480 24-bit frames"}},
    {"OutputFolderCannotBeMade",
     [](const fs::path& f) {
         // A regular file stands where the parent folder should be, so no folder can be created
         // beneath it.
         writeText(f / "a_file", "");
         return std::vector<std::string>{"--out", (f / "a_file" / "out").string()};
     },
     {"cannot create output folder", "a_file"}},
    {"BitsOtherThan24Or32", [](const fs::path&) { return std::vector<std::string>{"--bits", "16"}; }, {"--bits"}},
    {"LimitZero", [](const fs::path&) { return std::vector<std::string>{"--limit", "0"}; },
     {"--limit", "expects a whole number of at least 1"}},
    {"LimitNegative", [](const fs::path&) { return std::vector<std::string>{"--limit", "-1"}; },
     {"--limit", "expects a whole number of at least 1"}},
    {"LimitNotANumber", [](const fs::path&) { return std::vector<std::string>{"--limit", "abc"}; },
     {"--limit", "expects a whole number of at least 1"}},
    {"FrameRateNotANumber", [](const fs::path&) { return std::vector<std::string>{"--fps", "nan"}; }, {"--fps", "expects a frame rate"}},
    {"FrameRateTooLow", [](const fs::path&) { return std::vector<std::string>{"--fps", "0.0001"}; }, {"--fps", "expects a frame rate"}},
    {"ThreadsZero", [](const fs::path&) { return std::vector<std::string>{"--threads", "0"}; },
     {"--threads", "expects a whole number of at least 1"}},
    {"OutputFolderIsAFile",
     [](const fs::path& f) {
         // Here the file has the very name of the output folder, whereas in
         // OutputFolderCannotBeMade it takes the place of the parent.
         writeText(f / "out", "");
         return std::vector<std::string>{"--out", (f / "out").string()};
     },
     {"is a file, not a folder"}},
    {"ServePortInUse", [](const fs::path&) { return Args{"--serve", heldPort()}; },
     {"--serve", "cannot listen on 127.0.0.1:" + heldPort(), "Address already in use"}, 1},
    {"ServePortTooLarge", [](const fs::path&) { return Args{"--serve", "65536"}; }, {"--serve 65536", "from 0 to 65535"}, 2},
    {"ServeIpv6WithoutBrackets", [](const fs::path&) { return Args{"--serve", "::1:8080"}; }, {"in brackets, as [::1]:PORT"}, 2},
    {"ServeHostThatDoesNotResolve", [](const fs::path&) { return Args{"--serve", "no-such-host.invalid:0"}; },
     {"cannot resolve console host \"no-such-host.invalid\""}, 2},
    {"ServeTokenFileMissing", [](const fs::path& f) { return Args{"--serve", "0", "--serve-token-file", (f / "token").string()}; },
     {"cannot read token file", "token"}, 2},
    {"ServePictureRateTooHigh", [](const fs::path&) { return Args{"--serve", "0", "--serve-fps", "61"}; },
     {"--serve-fps", "at most 60"}, 2},
    {"ServeOptionWithoutServe", [](const fs::path&) { return Args{"--serve-max-viewers", "2"}; }, {"--serve-max-viewers requires --serve"}, 2},
};

// The fixture holds no state; it only ties the tests to the ErrorCase parameter.
class HostErrors : public ::testing::TestWithParam<ErrorCase> {};

// A run that fails may say only one line, start it with the program's name, and leave no results
// behind.
TEST_P(HostErrors, EndWithOneClearLineAndAFailureStatus) {
    TempFolder folder;
    // The folder must exist before this call, because some rows write files into it.
    auto args = GetParam().args(folder.path());
    // A default output inside the test's folder keeps a run that goes ahead by mistake from
    // writing elsewhere, and it is the place checked for spreads.jsonl below. Rows about --out
    // keep their own value.
    if (std::find(args.begin(), args.end(), "--out") == args.end()) args.insert(args.end(), {"--out", (folder / "out").string()});
    // The limit bounds a run that wrongly starts. The Limit rows already carry the option and are
    // left as they are.
    if (std::find(args.begin(), args.end(), "--limit") == args.end()) args.insert(args.end(), {"--limit", "2"});
    const Result run = runHost(folder, args);
    EXPECT_NE(run.status, 0);
    if (GetParam().status != 0) {
        EXPECT_EQ(run.status, GetParam().status);
    }
    const auto errorLines = lines(run.err);
    // This has to be an ASSERT, since the checks after it index the first line, which does not
    // exist when stderr is empty.
    ASSERT_EQ(errorLines.size(), 1u) << run.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(errorLines[0].rfind("velsark-host: ", 0), 0u) << errorLines[0];
    for (const auto& part : GetParam().expected) EXPECT_NE(errorLines[0].find(part), std::string::npos) << errorLines[0];
    // When `out` is itself a file, as in OutputFolderIsAFile, the path below it counts as not
    // existing and the check still holds.
    EXPECT_FALSE(fs::exists(folder / "out" / "spreads.jsonl"));
    // No name with the temporary marker may remain in the test's folder after the failure.
    for (const auto& name : folderNames(folder.path())) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// The last argument turns each case's name into the test's suffix, so a failure reads as
// .../MissingInput and not as a bare index.
INSTANTIATE_TEST_SUITE_P(EachCause, HostErrors, ::testing::ValuesIn(kErrors), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
