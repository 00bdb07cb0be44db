// What the plugin makes of a value, as the host's bridges pass it on: the console's state carries
// the verdict the host worked out (the page shows it and works nothing out), a value that is not
// finite travels as null with the plugin's display text, and the control port says of an odd value
// what --set says of it.
#include "host_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <lo/lo.h>

#include <csignal>
#include <regex>

namespace {

using namespace hosttest;

// The port of the first line of the host's stderr that matches `pattern` (one group: the port).
int portFromLog(const Launch& launch, const std::string& pattern) {
    int port = 0;
    waitFor(
        [&] {
            std::smatch m;
            const std::string err = readFile(stderrLog(launch));
            if (std::regex_search(err, m, std::regex(pattern))) port = std::stoi(m[1]);
            return port != 0;
        },
        20);
    return port;
}

TEST(HostConsole, TheStateCarriesThePluginsVerdictsAndValuesThatAreNotFiniteAsTheirText) {
    TempFolder folder;
    Launch launch;
    launch.logs = folder.path();
    nlohmann::json state;
    launch.whileRunning = [&](pid_t pid) {
        const int port = portFromLog(launch, "console: http://127\\.0\\.0\\.1:([0-9]+)/");
        // The parameters as the run holds them come with its first frame.
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5);
        waitFor(
            [&] {
                if (port == 0) return true;
                if (const auto res = client.Get("/api/state"); res && res->status == 200) state = nlohmann::json::parse(res->body);
                return state.contains("frame") && !state.at("frame").is_null();
            },
            20);
        kill(pid, SIGINT);
    };
    // Each setting with the verdict the plugin's reading rules give (analysis/settings.cpp): Invert
    // is on above 0, Scaled Values unless 0, Unique ID when its whole part is not 0; Max Countours is
    // truncated; Thickness is 255 x the value, truncated, in pixels.
    const Result run = runHost({"--realtime", "--loop", "--frames", "none", "--serve", "127.0.0.1:0",  //
                                "--set", "Invert=inf", "--set", "Scaled Values=-1", "--set", "Unique ID=0.5", "--set",
                                "Max Countours=64.75", "--set", "Thickness=nan", "--set", "Threshold=0.5"},
                               launch);
    EXPECT_EQ(run.status, 130) << run.err;
    ASSERT_TRUE(state.contains("parameters")) << "no state from the console:\n" << run.err;
    std::map<std::string, nlohmann::json> byName;
    for (const auto& p : state.at("parameters")) byName[p.at("name").get<std::string>()] = p;

    const struct {
        const char* name;
        const char* verdict;
    } expected[] = {{"Invert", "on"},        {"Scaled Values", "on"}, {"Unique ID", "off"},  {"Cleanse", "off"},
                    {"Max Countours", "64"}, {"Thickness", "filled"}, {"Threshold", "127.5"}};
    for (const auto& e : expected) {
        ASSERT_EQ(byName.count(e.name), 1u) << e.name;
        EXPECT_EQ(byName[e.name].value("verdict", ""), e.verdict) << e.name;
    }
    // As `changes` in spreads.jsonl writes them: no number, the plugin's own text.
    EXPECT_TRUE(byName["Invert"].at("value").is_null());
    EXPECT_EQ(byName["Invert"].at("display"), "inf");
    EXPECT_TRUE(byName["Thickness"].at("value").is_null());
    EXPECT_EQ(byName["Thickness"].at("display"), "nan");
    EXPECT_EQ(byName["Max Countours"].at("value"), 64.75);
    EXPECT_FALSE(byName["Invert"].contains("reading")) << "the page gets the verdict, not a rule to apply";
}

// A value over control gets the warning --set gives it, word for word, even right after bad input
// that was logged: a Thickness so wide that no outline is drawn is no silent no-op.
TEST(HostControl, AValueThePluginReadsOtherwiseThanItLooksIsWarnedOfAsSetWarnsOfIt) {
    TempFolder folder;
    const Result direct = runHost(folder, {"--limit", "1", "--frames", "none", "--set", "Thickness=1000", "--set", "Unique ID=0.5", "--out",
                                           (folder / "direct").string()});
    ASSERT_EQ(direct.status, 0) << direct.err;
    std::vector<std::string> fromSet;
    for (const auto& line : lines(direct.err))
        if (line.rfind("velsark-host: warning: ", 0) == 0) fromSet.push_back(line.substr(23));
    ASSERT_EQ(fromSet.size(), 2u) << direct.err;
    EXPECT_NE(fromSet[0].find("draws no outlines"), std::string::npos) << fromSet[0];

    Launch launch;
    launch.logs = folder.path();
    launch.whileRunning = [&](pid_t pid) {
        const int port = portFromLog(launch, "control: listening on .*:([0-9]+) ");
        if (port != 0) {
            lo_address to = lo_address_new("127.0.0.1", std::to_string(port).c_str());
            lo_send(to, "/velsark/nothing", "");  // bad input, logged first
            lo_send(to, "/velsark/set", "sf", "Threshold", 0.25f);  // plain: nothing to say
            lo_send(to, "/velsark/set", "sf", "Thickness", 1000.0f);
            lo_send(to, "/velsark/set", "sf", "Unique ID", 0.5f);
            lo_address_free(to);
            waitFor([&] { return readFile(stderrLog(launch)).find("\"Unique ID\"") != std::string::npos; }, 10);
        }
        kill(pid, SIGINT);
    };
    const Result run = runHost({"--realtime", "--loop", "--frames", "none", "--control", "0"}, launch);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("unknown address \"/velsark/nothing\""), std::string::npos) << run.err;
    for (const std::string& words : fromSet) EXPECT_NE(run.err.find("velsark-host: warning: control: " + words), std::string::npos) << words << " in\n" << run.err;
    EXPECT_EQ(run.err.find("\"Threshold\""), std::string::npos) << run.err;
}

}  // namespace
