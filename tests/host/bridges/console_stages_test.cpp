// velsark-host's console on a run with its stages, end to end over HTTP, held against the files of
// the same run: the blob rows with the host's verdicts and their order, the host settings changed
// and refused through the console, and relearning recorded as the console's change.
#include "console_pictures.h"
#include "host_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <map>
#include <regex>

namespace {

using namespace hosttest;
using State = nlohmann::json;

constexpr double kMinArea = 400;  // pixels; the walkers are about 26 x 70, the specks a few pixels
constexpr int kW = 640, kH = 480;  // the walkers scene

struct Seen {
    std::map<long, State> frames;  // frame number: its blobs as /api/state showed them
    long lastBeforeRelearn = -1;
    long afterRelearn = -1;  // a frame processed after the relearn took effect
    std::vector<std::pair<std::string, std::pair<int, std::string>>> answers;  // what, (status, body)
    std::string relearnAnswer;
    bool backgroundReady = false, learningAgain = false;
};

int consolePort(const Launch& launch) {
    std::smatch m;
    int port = 0;
    waitFor([&] {
        const std::string err = readFile(stderrLog(launch));
        if (std::regex_search(err, m, std::regex("console: http://127\\.0\\.0\\.1:([0-9]+)/"))) port = std::stoi(m[1]);
        return port != 0;
    });
    return port;
}

std::string background(const State& state) {
    for (const auto& p : state.at("parameters"))
        if (p.at("name") == "velsark-host/background") return p.at("display").get<std::string>();
    return {};
}

// The walkers scene with a learnt background and an area filter, watched through its console: once
// the background is ready, frames with selected blobs; a relearn; refused and taken changes.
Seen watch(const Launch& launch) {
    Seen seen;
    const int port = consolePort(launch);
    if (port == 0) return seen;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10);
    const httplib::Headers origin = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    const auto state = [&]() -> std::optional<State> {
        const auto res = client.Get("/api/state");
        if (!res || res->status != 200) return std::nullopt;
        return State::parse(res->body);
    };
    const auto tracked = [](const State& s) {
        if (!s.at("frame").is_object()) return false;
        for (const auto& b : s.at("frame").at("blobs"))
            if (b.at("selected").get<bool>() && !b.at("track").is_null()) return true;
        return false;
    };
    waitFor([&] {
        const auto s = state();
        if (!s || background(*s) != "ready" || !tracked(*s)) return false;
        seen.backgroundReady = true;
        const long frame = s->at("frame").at("frame").get<long>();
        seen.frames[frame] = s->at("frame").at("blobs");
        seen.lastBeforeRelearn = frame;
        return seen.frames.size() >= 5;
    });
    const auto post = [&](const char* what, const char* path, const std::string& body) {
        const auto res = client.Post(path, origin, body, "application/json");
        seen.answers.push_back({what, {res ? res->status : 0, res ? res->body : httplib::to_string(res.error())}});
    };
    post("a blur beyond its range", "/api/params", R"({"velsark-host/blur": 99})");
    post("a learning rate without an adaptive background", "/api/params", R"({"velsark-host/learn-rate": 0.1})");
    post("a negative area", "/api/params", R"({"velsark-host/min-area": -5})");
    post("the background's state", "/api/params", R"({"velsark-host/background": 1})");
    post("a relearn with settings", "/api/relearn", R"({"seconds": 5})");
    post("a blur the run takes", "/api/params", R"({"velsark-host/blur": 1.5})");
    const auto relearnt = client.Post("/api/relearn", origin, "{}", "application/json");
    if (relearnt && relearnt->status == 200) seen.relearnAnswer = relearnt->body;
    // The console's frame may lag the run's by a tick of its own: the first new frame number it shows
    // after the answer may have been processed before the relearn, the second was not.
    long last = seen.lastBeforeRelearn;
    int newFrames = 0;
    waitFor([&] {
        const auto s = state();
        if (!s || !s->at("frame").is_object()) return false;
        seen.learningAgain = seen.learningAgain || background(*s) == "learning";
        const long frame = s->at("frame").at("frame").get<long>();
        if (frame != last && ++newFrames == 2) seen.afterRelearn = frame;
        last = frame;
        return seen.learningAgain && seen.afterRelearn >= 0;
    });
    return seen;
}

TEST(HostConsoleStages, TheConsoleShowsTheVerdictsAndTakesTheStagesSettingsAsTheFilesRecordThem) {
    TempFolder folder;
    const fs::path out = folder / "out";
    Launch launch;
    launch.logs = folder.path();
    Seen seen;
    launch.whileRunning = [&](pid_t pid) {
        seen = watch(launch);
        kill(pid, SIGINT);
    };
    const Result run = runHost({"--input", "scene:walkers", "--realtime", "--loop", "--background", "learn", "--learn", "1", "--min-area",
                                std::to_string(static_cast<int>(kMinArea)), "--out", out.string(), "--frames", "none", "--serve",
                                "127.0.0.1:0"},
                               launch);
    ASSERT_EQ(run.status, 130) << run.err;
    ASSERT_TRUE(seen.backgroundReady) << "the background never showed as ready\n" << run.err;
    ASSERT_FALSE(seen.frames.empty());

    // Refusals say why in one line, and the run records none of them.
    const std::map<std::string, std::pair<int, std::string>> expected = {
        {"a blur beyond its range", {400, "velsark-host/blur: expects 0 to 50, got 99"}},
        {"a learning rate without an adaptive background", {400, "velsark-host/learn-rate: the run's background is learn, not adaptive"}},
        {"a negative area", {400, "velsark-host/min-area: expects 0 to"}},
        {"the background's state", {400, "\"velsark-host/background\" is read only"}},
        {"a relearn with settings", {400, "the body must be {}"}},
        {"a blur the run takes", {200, "\"velsark-host/blur\""}},
    };
    ASSERT_EQ(seen.answers.size(), expected.size());
    for (const auto& [what, answer] : seen.answers) {
        const auto& [status, holds] = expected.at(what);
        EXPECT_EQ(answer.first, status) << what << ": " << answer.second;
        EXPECT_NE(answer.second.find(holds), std::string::npos) << what << ": " << answer.second;
        if (status >= 400) {
            EXPECT_EQ(std::count(answer.second.begin(), answer.second.end(), '\n'), 1) << what;
        }
    }
    ASSERT_FALSE(seen.relearnAnswer.empty()) << "the relearn was not answered with 200";
    EXPECT_EQ(background(State::parse(seen.relearnAnswer)), "learning") << seen.relearnAnswer;
    EXPECT_TRUE(seen.learningAgain) << "the console never showed the background learning again";

    // Every row the console showed is the blob of that frame in blobs.csv, with its verdict; the rows
    // run selected first, each part by area, largest first; and a blob is selected when its area in
    // pixels is at least --min-area.
    const CsvTable csv = readCsv(out / "blobs.csv");
    const size_t frameColumn = csv.column("frame"), areaColumn = csv.column("Area"), selectedColumn = csv.column("selected"),
                 trackColumn = csv.column("track"), idColumn = csv.column("ID");
    std::map<long, std::vector<const std::vector<std::string>*>> byFrame;
    for (const auto& row : csv.rows) byFrame[std::stol(row[frameColumn])].push_back(&row);
    size_t rows = 0, selected = 0;
    for (const auto& [frame, blobs] : seen.frames) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const auto& file = byFrame[frame];
        ASSERT_EQ(blobs.size(), file.size());
        bool selectedPart = true;
        double lastArea = INFINITY;
        for (const auto& b : blobs) {
            const auto& row = *file.at(b.at("index").get<size_t>());
            const bool isSelected = row[selectedColumn] == "1";
            const double area = cellFloat(row[areaColumn]);
            EXPECT_EQ(b.at("id").get<long>(), std::stol(row[idColumn]));
            EXPECT_EQ(b.at("selected").get<bool>(), isSelected);
            EXPECT_EQ(b.at("track").is_null() ? std::string() : std::to_string(b.at("track").get<long>()), row[trackColumn]);
            if (selectedPart && !isSelected) {
                selectedPart = false;
                lastArea = INFINITY;
            }
            EXPECT_EQ(isSelected, selectedPart) << "a selected blob after one left out";
            EXPECT_LE(area, lastArea) << "a blob larger than the one before it";
            lastArea = area;
            const double pixels = area * kW * kH;
            if (std::fabs(pixels - kMinArea) > 0.01 * kMinArea) {
                EXPECT_EQ(isSelected, pixels >= kMinArea) << pixels << " px";
            }
            ++rows;
            selected += isSelected;
        }
    }
    EXPECT_GT(selected, 0u);
    EXPECT_GT(rows, selected) << "no blob left out: the test shows no order";

    // The console's changes, recorded with their frames: the blur once, the relearn once, at a frame
    // after the last the console showed before it and no later than one processed after it.
    std::map<std::string, std::vector<std::pair<long, Json>>> changes;
    for (const Json& line : readJsonLines(out / "spreads.jsonl"))
        if (line.contains("changes"))
            for (const Json& c : line.at("changes")) changes[c.at("name").get<std::string>()].push_back({line.at("frame").get<long>(), c});
    ASSERT_EQ(changes["velsark-host/blur"].size(), 1u);
    EXPECT_EQ(changes["velsark-host/blur"][0].second.at("by"), "console");
    EXPECT_EQ(changes["velsark-host/blur"][0].second.at("value").get<float>(), 1.5f);
    ASSERT_EQ(changes["velsark-host/background"].size(), 1u);
    const auto& [relearnFrame, relearn] = changes["velsark-host/background"][0];
    EXPECT_EQ(relearn.at("by"), "console");
    EXPECT_EQ(relearn.at("display"), "learning");
    EXPECT_GT(relearnFrame, seen.lastBeforeRelearn);
    EXPECT_LE(relearnFrame, seen.afterRelearn);
    EXPECT_EQ(changes.size(), 2u) << "a refused change was recorded";
}

// Without a background there is nothing to learn again: the console says so (409), and the
// background's row offers no relearn.
TEST(HostConsoleStages, ARunWithoutABackgroundRefusesARelearn) {
    TempFolder folder;
    Launch launch;
    launch.logs = folder.path();
    std::pair<int, std::string> answer;
    State row;
    launch.whileRunning = [&](pid_t pid) {
        const int port = consolePort(launch);
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10);
        if (const auto res = client.Get("/api/state"); res && res->status == 200) {
            const State state = State::parse(res->body);
            for (const auto& p : state.at("parameters"))
                if (p.at("name") == "velsark-host/background") row = p;
        }
        const auto res = client.Post("/api/relearn", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}, "{}", "application/json");
        answer = {res ? res->status : 0, res ? res->body : std::string()};
        kill(pid, SIGINT);
    };
    const Result run = runHost({"--realtime", "--loop", "--frames", "none", "--serve", "127.0.0.1:0"}, launch);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(answer.first, 409) << answer.second;
    EXPECT_NE(answer.second.find("no background to learn again"), std::string::npos) << answer.second;
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row.at("kind"), "state");
    EXPECT_EQ(row.at("group"), "host");
    EXPECT_FALSE(row.contains("action"));
}

// The first pictures event of a stream that asks for this second picture.
State firstPictures(int port, const std::string& picture) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10);
    std::string received;
    const std::string marker = "event: pictures\ndata: ";
    State event;
    client.Get("/api/events?picture=" + picture, [&](const char* data, size_t length) {
        received.append(data, length);
        const size_t start = received.find(marker);
        if (start == std::string::npos) return true;
        const size_t end = received.find("\n\n", start);
        if (end == std::string::npos) return true;
        event = State::parse(received.substr(start + marker.size(), end - start - marker.size()));
        return false;
    });
    return event;
}

cv::Mat grayOf(const State& event, const char* which) {
    return testsupport::decodeConsolePicture(event.at(which).get<std::string>(), cv::IMREAD_GRAYSCALE);
}

// The prepared picture a viewer asks for is the input's gray blurred by --blur, as OpenCV makes it
// from the input the same event carries (both pictures went through JPEG); a viewer who asks for
// nothing gets the returned picture, black and white.
TEST(HostConsoleStages, AViewerWhoAsksForThePreparedPictureGetsIt) {
    TempFolder folder;
    Launch launch;
    launch.logs = folder.path();
    State prepared, returned;
    launch.whileRunning = [&](pid_t pid) {
        const int port = consolePort(launch);
        prepared = firstPictures(port, "prepared");
        returned = firstPictures(port, "returned");
        kill(pid, SIGINT);
    };
    constexpr double kSigma = 2.0;
    const Result run = runHost({"--input", "scene:walkers", "--realtime", "--loop", "--blur", "2", "--frames", "none", "--serve", "127.0.0.1:0"},
                               launch);
    EXPECT_EQ(run.status, 130) << run.err;
    ASSERT_TRUE(prepared.is_object() && returned.is_object()) << run.err;
    EXPECT_EQ(prepared.at("shows"), "prepared");
    EXPECT_EQ(returned.at("shows"), "returned");
    const cv::Mat input = grayOf(prepared, "input"), shown = grayOf(prepared, "prepared"), plugin = grayOf(returned, "returned");
    ASSERT_EQ(input.size(), cv::Size(kW, kH));
    ASSERT_EQ(shown.size(), input.size());
    cv::Mat expected;
    cv::GaussianBlur(input, expected, cv::Size(), kSigma, kSigma, cv::BORDER_REPLICATE);
    const double off = cv::mean(cv::abs(cv::Mat_<double>(shown) - cv::Mat_<double>(expected)))[0];
    EXPECT_LT(off, 3.0) << "the prepared picture is not the blurred gray of the input";
    RecordProperty("mean_difference", std::to_string(off));
    cv::Mat extremes;
    cv::inRange(plugin, 40, 215, extremes);
    EXPECT_LT(cv::countNonZero(extremes), plugin.total() / 50) << "the returned picture is black and white";
    EXPECT_GT(cv::countNonZero((expected > 40) & (expected < 215)), static_cast<int>(expected.total() / 2)) << "the scene's floor is gray";
}

}  // namespace
