// A console on a file that is not repeated: at the end of the input the results are put in place,
// the console goes on answering with the last frame, and Ctrl-C then ends the run as a success.
#include "host_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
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
            // The match points into the text searched, which outlives it.
            std::string err;
            std::smatch m;
            ASSERT_TRUE(waitFor([&] {
                err = readFile(stderrLog(launch));
                return std::regex_search(err, m, std::regex("the console goes on showing the last frame at http://127\\.0\\.0\\.1:([0-9]+)/"));
            })) << err;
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

// The console's status carries the outlines the cap dropped, for the page's badge: some with a cap
// below the scene's outline count, none at velsark-host's own cap.
TEST(HostServedFile, TheStatusSaysWhenTheCapDropsOutlines) {
    for (const bool lowCap : {true, false}) {
        SCOPED_TRACE(lowCap ? "Max Countours=3" : "velsark-host's cap");
        TempFolder folder;
        Launch launch;
        launch.logs = folder.path();
        std::vector<uint64_t> seen;
        launch.whileRunning = [&](pid_t pid) {
            std::string err;  // outlives the match that points into it
            std::smatch m;
            ASSERT_TRUE(waitFor([&] {
                err = readFile(stderrLog(launch));
                return std::regex_search(err, m, std::regex("console: http://127\\.0\\.0\\.1:([0-9]+)/"));
            })) << err;
            httplib::Client client("127.0.0.1", std::stoi(m[1]));
            client.set_read_timeout(5);
            // Statuses come a few times a second; a handful of them, or one that shows a drop.
            waitFor(
                [&] {
                    const auto res = client.Get("/api/state");
                    if (!res || res->status != 200) return false;
                    const auto state = nlohmann::json::parse(res->body);
                    if (!state.at("status").is_object()) return false;
                    const uint64_t dropped = state.at("status").at("outlinesDropped").get<uint64_t>();
                    if (seen.empty() || seen.back() != dropped) seen.push_back(dropped);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return (lowCap && dropped > 0) || seen.size() >= 20;
                },
                lowCap ? 10 : 3);
            kill(pid, SIGINT);
        };
        std::vector<std::string> args = {"--realtime", "--loop", "--serve", "127.0.0.1:0"};
        if (lowCap) args.insert(args.end(), {"--set", "Max Countours=3"});
        const Result run = runHost(args, launch);
        EXPECT_EQ(run.status, 130) << run.err;
        ASSERT_FALSE(seen.empty());
        if (lowCap)
            EXPECT_GT(*std::max_element(seen.begin(), seen.end()), 0u);
        else
            EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 0u);
    }
}
