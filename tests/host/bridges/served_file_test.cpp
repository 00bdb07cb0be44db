// A console on a file that is not repeated: at the end of the input the results are put in place,
// the console goes on answering with the last frame, and Ctrl-C then ends the run as a success.
#include "host_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

namespace {

using namespace hosttest;

TEST(HostServedFile, TheConsoleOutlivesTheEndOfTheInputUntilCtrlC) {
    for (const bool withFiles : {true, false}) {
        SCOPED_TRACE(withFiles ? "with --out" : "without files");
        TempFolder folder;
        const fs::path out = folder / "out";
        Launch launch;
        launch.logs = folder.path();
        bool inPlaceWhileServing = false, answeredAfterTheEnd = false, stillRunning = false;
        long lastFrame = -1;
        launch.whileRunning = [&](pid_t pid) {
            std::smatch m;
            ASSERT_TRUE(waitFor([&] {
                const std::string err = readFile(stderrLog(launch));
                return std::regex_search(err, m, std::regex("the console goes on showing the last frame at http://127\\.0\\.0\\.1:([0-9]+)/"));
            })) << readFile(stderrLog(launch));
            const int port = std::stoi(m[1]);
            inPlaceWhileServing = !withFiles || fs::exists(out / "run.json");
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(5);
            waitFor(
                [&] {
                    const auto res = client.Get("/api/state");
                    if (!res || res->status != 200) return false;
                    answeredAfterTheEnd = true;
                    const auto state = nlohmann::json::parse(res->body);
                    if (state.contains("frame") && state.at("frame").is_object()) lastFrame = state.at("frame").value("frame", -1L);
                    return lastFrame == 11;
                },
                5);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stillRunning = kill(pid, 0) == 0;
            kill(pid, SIGINT);
        };
        // In real time, as a console on a file runs: without --out it writes no files.
        std::vector<std::string> args = {"--realtime", "--limit", "12", "--frames", "none", "--serve", "127.0.0.1:0"};
        if (withFiles) args.insert(args.end(), {"--out", out.string()});
        const Result run = runHost(args, launch);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(stillRunning) << "the run ended by itself at the end of the input";
        EXPECT_TRUE(inPlaceWhileServing) << "the results are in place while the console serves";
        EXPECT_TRUE(answeredAfterTheEnd);
        EXPECT_EQ(lastFrame, 11) << "the console shows the last frame";
        EXPECT_NE(run.err.find("until Ctrl-C, which ends the run"), std::string::npos) << run.err;
        EXPECT_NE(run.out.find("frames:                12 read"), std::string::npos) << "the summary came at the end of the input\n" << run.out;
        EXPECT_EQ(run.err.find("the results will hold"), std::string::npos) << run.err;
        if (withFiles) {
            EXPECT_EQ(readJsonLines(out / "spreads.jsonl").size(), 12u);
        }
    }
}

// A run that writes no files does not promise results when it is stopped.
TEST(HostServedFile, AStopWithoutFilesPromisesNoResults) {
    TempFolder folder;
    Launch launch;
    launch.logs = folder.path();
    launch.whileRunning = [&](pid_t pid) {
        ASSERT_TRUE(waitFor([&] { return readFile(stdoutLog(launch)).empty() && readFile(stderrLog(launch)).find("console:") != std::string::npos; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGINT);
    };
    const Result run = runHost({"--realtime", "--loop", "--serve", "127.0.0.1:0"}, launch);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("velsark-host: stopping\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("the results will hold"), std::string::npos) << run.err;
}

}  // namespace
