// velsark-host live, end to end, with receivers and senders nobody here wrote: TUIO decoded by liblo's
// oscdump against the spreads.jsonl of the same run, control by liblo's oscsend and liblo messages,
// a stream sent by ffmpeg as MPEG-TS over UDP, and the shipped Pd patch receiving --osc headless.
// Ports are picked by the system.
#include "live_support.h"
#include "host_support.h"

#include <gtest/gtest.h>
#include <lo/lo.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <future>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>

#ifndef VELSARK_PD_EXAMPLE
#error "VELSARK_PD_EXAMPLE names examples/pd/velsark-receive.pd"
#endif

namespace {

using namespace hosttest;
using livetest::OscLine;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kPi = 3.14159265358979323846;

double secondsSince(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

// The host's own line naming its control port, once it printed it.
uint16_t controlPort(const Launch& launch) {
    uint16_t port = 0;
    waitFor(
        [&] {
            static const std::regex line("control: listening on .*:([0-9]+) ");
            std::smatch m;
            const std::string err = readFile(stderrLog(launch));
            if (std::regex_search(err, m, line)) port = static_cast<uint16_t>(std::stoi(m[1]));
            return port != 0;
        },
        20);
    return port;
}

// ---- TUIO against the spreads

constexpr int kW = 640, kH = 480;
constexpr int kClipFrames = 35, kGridFrom = 30, kTeleportAt = 20;

// The drawn clip, white on black: disc A moving right that jumps 124 px at frame 20; disc B, lowest
// in the picture and so the highest plugin ID, that leaves after frame 9; disc C that appears at
// frame 11 (after a frame without either) and so takes B's ID; a 200 x 60 ellipse at 30 degrees;
// then 250 squares of seven sizes.
void drawClip(const fs::path& folder) {
    fs::create_directories(folder);
    for (int f = 0; f < kClipFrames; ++f) {
        cv::Mat picture(kH, kW, CV_8UC3, cv::Scalar::all(0));
        const cv::Scalar white = cv::Scalar::all(255);
        if (f < kGridFrom) {
            const double ax = f < kTeleportAt ? 100 + 4 * f : 300 + 4 * (f - kTeleportAt);
            cv::circle(picture, cv::Point(int(ax * 16), 100 * 16), 20 * 16, white, cv::FILLED, cv::LINE_8, 4);
            if (f < 10) cv::circle(picture, {520, 455}, 15, white, cv::FILLED);
            if (f >= 11) cv::circle(picture, {450, 150}, 15, white, cv::FILLED);
            cv::ellipse(picture, cv::Point(250 * 256, 380 * 256), cv::Size(100 * 256, 30 * 256), 30, 0, 360, white, cv::FILLED, cv::LINE_8, 8);
        } else {
            for (int k = 0; k < 250; ++k) {
                const int side = 4 + k % 7;
                const cv::Point corner(20 + 24 * (k % 25), 20 + 24 * (k / 25));
                cv::rectangle(picture, cv::Rect(corner, cv::Size(side, side)), white, cv::FILLED);
            }
        }
        char name[32];
        std::snprintf(name, sizeof name, "frame%03d.png", f);
        ASSERT_TRUE(cv::imwrite((folder / name).string(), picture));
    }
}

struct Bundle {
    std::string source;
    std::vector<int> alive;
    std::vector<OscLine> sets;
    int fseq = -1;
};

// oscdump's lines back into bundles: source, alive, sets, fseq.
std::vector<Bundle> bundlesOf(const std::vector<OscLine>& lines) {
    std::vector<Bundle> bundles;
    for (size_t k = 0; k < lines.size();) {
        Bundle b;
        const auto expect = [&](const char* what) -> const OscLine& {
            if (k >= lines.size() || lines[k].address != "/tuio/2Dblb" || lines[k].args.empty() || lines[k].args[0] != what)
                throw std::runtime_error(std::string("expected ") + what + " at message " + std::to_string(k));
            return lines[k++];
        };
        b.source = expect("source").args.at(1);
        const OscLine& alive = expect("alive");
        for (size_t a = 1; a < alive.args.size(); ++a) b.alive.push_back(std::stoi(alive.args[a]));
        while (k < lines.size() && !lines[k].args.empty() && lines[k].args[0] == "set") b.sets.push_back(lines[k++]);
        b.fseq = std::stoi(expect("fseq").args.at(1));
        bundles.push_back(b);
    }
    return bundles;
}

// Messages in a datagram that is one bundle.
size_t messagesIn(const std::vector<uint8_t>& d) {
    size_t n = 0;
    for (size_t at = 16; at + 4 <= d.size(); at += 4 + livetest::bigEndian(d.data() + at)) ++n;
    return n;
}

// The drawn clip's objects, as TUIO should see them: where each one is, frame by frame.
struct DrawnObject {
    const char* name;
    int from, to;  // frames in which it shows
    cv::Point2d (*at)(int frame);
};
const DrawnObject kObjects[] = {
    {"disc A", 0, kTeleportAt - 1, [](int f) { return cv::Point2d(100 + 4 * f, 100); }},
    {"disc A after its jump", kTeleportAt, kGridFrom - 1, [](int f) { return cv::Point2d(300 + 4 * (f - kTeleportAt), 100); }},
    {"disc B", 0, 9, [](int) { return cv::Point2d(520, 455); }},
    {"disc C", 11, kGridFrom - 1, [](int) { return cv::Point2d(450, 150); }},
    {"ellipse", 0, kGridFrom - 1, [](int) { return cv::Point2d(250, 380); }},
};

// TUIO's sessions are the tracker's tracks, each confirmed in its third frame and kept through
// --keep, checked against the drawn clip: a disc that jumps beyond the gate (124 px, the gate 40) and
// the disc that takes a plugin ID another left behind each get a session of their own; a track
// unseen is alive without a set message until --keep ends it; each set is the track's place on
// screen (--smooth off: the blob's centre) with its velocity; blobs.csv's track column names the
// same sessions; a frame of 250 squares splits into whole bundles.
TEST(HostLive, TuioSendsTheTracksOfTheSameRun) {
    TempFolder folder;
    drawClip(folder / "clip");
    livetest::OscDump dump;
    livetest::Socket raw;
    const fs::path out = folder / "out";
    // An instrumented build is many times slower: a slower rate keeps the premise that no frame is
    // dropped, and --keep follows it so that a track is kept for the same number of frames.
    const double kFps = kInstrumented ? 10 : 50;
    constexpr int kConfirm = 3, kKeepFrames = 25;
    const std::string keep = kInstrumented ? "2.5" : "0.5";
    const auto started = SteadyClock::now();
    const Result run = runHost(folder, {"--input", (folder / "clip").string(), "--realtime", "--fps", kInstrumented ? "10" : "50", "--out", out.string(),
                                        "--frames", "none", "--set", "Max Countours=1000", "--tuio", "127.0.0.1:" + std::to_string(dump.port()),
                                        "--tuio", "127.0.0.1:" + std::to_string(raw.port()), "--tuio-source", "velsark@test", "--smooth", "off",
                                        "--keep", keep, "--mtu", "9000", "--tuio-max", "300"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Played at its own rate.
    EXPECT_GE(secondsSince(started), (kClipFrames - 1) / kFps);
    const Json manifest = Json::parse(readFile(out / "run.json"));
    ASSERT_EQ(manifest.at("frames").at("read").get<long>(), kClipFrames) << "frames were dropped; the machine is too busy for this test";
    EXPECT_EQ(manifest.at("live").at("frames_dropped").get<long>(), 0);
    EXPECT_EQ(manifest.at("live").at("send_errors").get<long>(), 0);

    const auto datagrams = raw.receive();
    size_t messages = 0;
    for (const auto& d : datagrams) {
        EXPECT_LE(d.size(), 4096u);
        EXPECT_TRUE(livetest::immediateBundle(d));
        messages += messagesIn(d);
    }
    std::vector<Bundle> bundles = bundlesOf(dump.messages(messages));
    ASSERT_EQ(bundles.size(), datagrams.size());
    // The run's end: a frame after the last that holds no blob, so that the client keeps none.
    ASSERT_FALSE(bundles.empty());
    EXPECT_EQ(bundles.back().source, "velsark@test");
    EXPECT_TRUE(bundles.back().alive.empty());
    EXPECT_TRUE(bundles.back().sets.empty());
    EXPECT_EQ(bundles.back().fseq, kClipFrames);
    bundles.pop_back();
    std::map<int, std::vector<const Bundle*>> byFrame;
    for (const Bundle& b : bundles) byFrame[b.fseq].push_back(&b);
    ASSERT_EQ(byFrame.size(), size_t(kClipFrames));

    // Each drawn object's session: the set message at its place, the same in every frame from its
    // confirmation on, and no object's session another's.
    std::map<std::string, int> sessionOf;
    const auto setAt = [&](int f, const cv::Point2d& place) -> const OscLine* {
        for (const Bundle* b : byFrame[f])
            for (const OscLine& set : b->sets)
                if (std::hypot(set.number(2) * kW - place.x, set.number(3) * kH - place.y) < 1.0) return &set;
        return nullptr;
    };
    for (const DrawnObject& o : kObjects) {
        SCOPED_TRACE(o.name);
        for (int f = o.from; f <= o.to; ++f) {
            const OscLine* set = setAt(f, o.at(f));
            if (f < o.from + kConfirm - 1) {
                EXPECT_EQ(set, nullptr) << "tentative until its third frame, frame " << f;
                continue;
            }
            ASSERT_NE(set, nullptr) << "frame " << f;
            const int session = std::stoi(set->args[1]);
            const auto [known, made] = sessionOf.try_emplace(o.name, session);
            EXPECT_EQ(known->second, session) << "frame " << f;
            // Velocity from the two centres and the run's clock (--smooth off); A moves 4 px a frame.
            const cv::Point2d step = o.at(f) - o.at(f - 1);
            EXPECT_NEAR(set->number(8), step.x * kFps / kW, 2e-3) << "frame " << f;
            EXPECT_NEAR(set->number(9), step.y * kFps / kH, 2e-3) << "frame " << f;
            (void)made;
        }
    }
    ASSERT_EQ(sessionOf.size(), std::size(kObjects));
    std::set<int> distinct;
    for (const auto& [name, session] : sessionOf) distinct.insert(session);
    EXPECT_EQ(distinct.size(), sessionOf.size()) << "a jump and a plugin ID passed on start sessions of their own";

    // Alive: every object confirmed and seen within --keep, and the squares' tracks. A track whose
    // object vanished at frame 30 may continue on a square within its gate there (the tracker's
    // header says why); every square has a track from frame 32.
    for (int f = 0; f < kClipFrames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        std::set<int> expected;
        for (const DrawnObject& o : kObjects)
            if (f >= o.from + kConfirm - 1 && f <= o.to + kKeepFrames) expected.insert(sessionOf[o.name]);
        const auto& got = byFrame[f];
        ASSERT_FALSE(got.empty());
        std::set<int> withSets;
        for (const Bundle* b : got) {
            EXPECT_EQ(b->source, "velsark@test");
            EXPECT_EQ(b->alive, got.front()->alive) << "every bundle carries the whole alive list";
            for (const OscLine& set : b->sets) EXPECT_TRUE(withSets.insert(std::stoi(set.args[1])).second) << "one set a track";
        }
        const std::set<int> alive(got.front()->alive.begin(), got.front()->alive.end());
        for (int session : expected) EXPECT_TRUE(alive.count(session)) << "session " << session << " is kept";
        for (int session : withSets) EXPECT_TRUE(alive.count(session)) << "session " << session << " is sent but not alive";
        for (int session : alive) EXPECT_TRUE(withSets.count(session) || expected.count(session)) << "session " << session;
        if (f >= kGridFrom) {
            if (f >= kGridFrom + kConfirm - 1) EXPECT_EQ(withSets.size(), 250u) << "a track on every square";
            else EXPECT_LE(withSets.size(), 3u) << "only tracks that were there before";
            if (f >= kGridFrom + kConfirm - 1) EXPECT_GT(got.size(), 1u) << "250 tracks split over several bundles";
        } else {
            size_t seen = 0;
            for (const DrawnObject& o : kObjects) seen += f >= o.from + kConfirm - 1 && f <= o.to;
            EXPECT_EQ(withSets.size(), seen) << "one set message per track seen, none for those unseen";
            EXPECT_EQ(alive, expected);
        }
    }

    // blobs.csv names the same sessions: each object's blob carries its track from confirmation on.
    const CsvTable blobs = readCsv(out / "blobs.csv");
    int rowsChecked = 0;
    for (const auto& row : blobs.rows) {
        const int f = std::stoi(row[0]);
        const cv::Point2d centre(std::stod(row[blobs.column("screen_x")]) * kW, std::stod(row[blobs.column("screen_y")]) * kH);
        EXPECT_EQ(row[blobs.column("selected")], "1");
        for (const DrawnObject& o : kObjects) {
            if (f < o.from || f > o.to || std::hypot(centre.x - o.at(f).x, centre.y - o.at(f).y) > 1.0) continue;
            const std::string track = row[blobs.column("track")];
            if (f < o.from + kConfirm - 1) EXPECT_EQ(track, "") << o.name << ", frame " << f;
            else EXPECT_EQ(track, std::to_string(sessionOf[o.name])) << o.name << ", frame " << f;
            ++rowsChecked;
        }
    }
    EXPECT_EQ(rowsChecked, 2 * kGridFrom + 10 + (kGridFrom - 11));

    // blobs.csv's on-screen geometry of the ellipse: its drawn axes and angle, although "Scaled
    // Values" measured it in the stretched unit square; and the same as TUIO's a, w and h.
    int checked = 0;
    for (const auto& row : blobs.rows) {
        const double sx = std::stod(row[blobs.column("screen_x")]) * kW, sy = std::stod(row[blobs.column("screen_y")]) * kH;
        if (std::hypot(sx - 250, sy - 380) > 2) continue;
        SCOPED_TRACE("frame " + row[0]);
        double angle = std::stod(row[blobs.column("screen_angle")]) * 180 / kPi - 30;
        EXPECT_LT(std::abs(angle - 180 * std::round(angle / 180)), 0.5);
        EXPECT_NEAR(std::stod(row[blobs.column("screen_major")]), 200, 1.0);
        EXPECT_NEAR(std::stod(row[blobs.column("screen_minor")]), 60, 1.0);
        const int f = std::stoi(row[0]);
        if (const OscLine* s = f >= kConfirm - 1 ? setAt(f, {sx, sy}) : nullptr) {
            double a = (s->number(4) - std::stod(row[blobs.column("screen_angle")])) / kPi;
            EXPECT_NEAR(a, std::round(a), 1e-5);
            EXPECT_NEAR(s->number(5) * kW, std::stod(row[blobs.column("screen_major")]), 1e-3);
            EXPECT_NEAR(s->number(6) * kH, std::stod(row[blobs.column("screen_minor")]), 1e-3);
            EXPECT_NEAR(s->number(7), 0.25 * kPi * 200 * 60 / (kW * kH), 2e-4) << "the ellipse's area";
        }
        ++checked;
    }
    EXPECT_EQ(checked, kGridFrom);
}

// ---- Live timing and sources

// Receivers of TUIO, OSC and the console expect live timing, so a file sent to them plays at its
// own rate unless --no-realtime says otherwise: the datagrams' arrival times span the clip.
TEST(HostLive, AFileSentLivePlaysAtItsOwnRate) {
    TempFolder folder;
    drawClip(folder / "clip");
    constexpr double kFps = 50;
    const double span = (kClipFrames - 1) / kFps;
    struct Case {
        const char* what;
        std::vector<std::string> args;  // "SINK" stands for the receiver's address
        bool realtime;
    };
    const std::vector<Case> cases = {
        {"--tuio", {"--tuio", "SINK"}, true},
        {"--osc", {"--osc", "SINK"}, true},
        {"--serve", {"--serve", "0"}, true},
        {"--tuio --no-realtime", {"--tuio", "SINK", "--no-realtime"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        livetest::Socket sink;
        std::vector<std::string> args = {"--input", (folder / "clip").string(), "--fps", "50", "--frames", "none", "--out",
                                         (folder / ("out-" + std::to_string(&c - cases.data()))).string()};
        for (const std::string& a : c.args) args.push_back(a == "SINK" ? "127.0.0.1:" + std::to_string(sink.port()) : a);
        std::vector<SteadyClock::time_point> arrivals;
        Launch launch;
        launch.logs = folder.path();
        launch.logName = "rate-";
        launch.whileRunning = [&](pid_t pid) {
            for (;;) {
                pollfd ready{sink.fd(), POLLIN, 0};
                if (poll(&ready, 1, 1500) <= 0) break;
                char buffer[70000];
                if (recv(sink.fd(), buffer, sizeof buffer, 0) >= 0) arrivals.push_back(SteadyClock::now());
            }
            kill(pid, SIGINT);  // the console may keep serving the last frame; the run has ended by now
        };
        const Result run = runHost(args, launch);
        EXPECT_TRUE(run.status == 0 || run.status == 130) << run.err;
        const Json manifest = Json::parse(readFile(folder / ("out-" + std::to_string(&c - cases.data())) / "run.json"));
        EXPECT_EQ(manifest.at("realtime").get<bool>(), c.realtime);
        if (std::string(c.what) == "--serve") {
            EXPECT_GE(manifest.at("seconds").at("wall").get<double>(), 0.9 * span);
        } else if (c.realtime) {
            ASSERT_GE(arrivals.size(), size_t(kClipFrames));
            EXPECT_GE(std::chrono::duration<double>(arrivals.back() - arrivals.front()).count(), 0.9 * span);
        }
    }
}

// Two runs with the default source name into one client: each its own source, in TUIO 1.1's
// name@address form with the run's instance after the name.
TEST(HostLive, TwoRunsIntoOneClientAreTwoSources) {
    TempFolder folder;
    livetest::OscDump dump;
    const auto runOne = [&](const std::string& name) {
        return std::async(std::launch::async, [&, name] {
            Launch launch;
            launch.logs = folder.path();
            launch.logName = name + "-";
            return runHost({"--limit", "20", "--fps", "50", "--frames", "none", "--tuio", "127.0.0.1:" + std::to_string(dump.port()), "--out",
                            (folder / name).string()},
                           launch);
        });
    };
    auto a = runOne("a"), b = runOne("b");
    ASSERT_EQ(a.get().status, 0);
    ASSERT_EQ(b.get().status, 0);
    std::set<std::string> sources;
    for (const OscLine& l : dump.messages(0, 1000ms))
        if (l.address == "/tuio/2Dblb" && l.args.size() == 2 && l.args[0] == "source") sources.insert(l.args[1]);
    ASSERT_EQ(sources.size(), 2u);
    static const std::regex form("velsark:[0-9]+@[0-9.]+");
    for (const std::string& source : sources) EXPECT_TRUE(std::regex_match(source, form)) << source;
}

// ---- Control

// A message as liblo serialises it.
template <class Fill>
std::vector<uint8_t> message(const char* path, Fill fill) {
    lo_message m = lo_message_new();
    fill(m);
    size_t size = 0;
    void* data = lo_message_serialise(m, path, nullptr, &size);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    std::free(data);
    lo_message_free(m);
    return bytes;
}

struct Value {
    std::string name;
    float value = std::nanf("");
    std::string display;
};

// velsark-host control, as a user types it.
Result control(uint16_t port, std::vector<std::string> args, const fs::path& logs) {
    args.insert(args.begin(), {kHost, "control", std::to_string(port)});
    Launch launch;
    launch.logs = logs;
    launch.logName = "control-";
    return runProgram(args, launch);
}

// Its "NAME=VALUE (DISPLAY)" lines.
std::vector<Value> valuesPrinted(const std::string& out) {
    std::vector<Value> values;
    static const std::regex line("^(.+)=([^ =]+) \\((.*)\\)$");
    for (const std::string& l : lines(out)) {
        std::smatch m;
        if (std::regex_match(l, m, line)) values.push_back({m[1], std::stof(m[2]), m[3]});
    }
    return values;
}

// A parameter's value as the control command gets it; nothing when it got no reply.
std::optional<Value> get(uint16_t port, const std::string& name, const fs::path& logs, const std::string& tokenFile = "") {
    std::vector<std::string> args = {"get", name, "--timeout", "0.5"};
    if (!tokenFile.empty()) args.insert(args.end(), {"--token-file", tokenFile});
    const Result r = control(port, args, logs);
    const std::vector<Value> values = valuesPrinted(r.out);
    if (r.status != 0 || values.size() != 1) return std::nullopt;
    return values[0];
}

void oscsend(uint16_t port, std::vector<std::string> args, const fs::path& logs) {
    args.insert(args.begin(), {findProgram("oscsend"), "127.0.0.1", std::to_string(port)});
    Launch launch;
    launch.logs = logs;
    launch.logName = "oscsend-";
    const Result sent = runProgram(args, launch);
    ASSERT_EQ(sent.status, 0) << sent.err;
}

// Blobs per frame of a run's spreads.jsonl, by the scene frame each line shows (its time at the
// given rate: the frame count clock gives frames left out in real time their interval too).
std::map<long, size_t> blobsBySceneFrame(const std::vector<Json>& spreads, double fps) {
    std::map<long, size_t> counts;
    for (const Json& line : spreads) counts[std::lround(line.at("timestamp").get<double>() * fps)] = spreadOf(line, "ID").size();
    return counts;
}

TEST(HostLive, ControlChangesTakeEffectFromTheNextFrameAsRecorded) {
    TempFolder folder;
    // 600 frames at 200 a second: 3 s for the requests below, which a starved machine spreads out.
    const std::vector<std::string> common = {"--limit", "600", "--frames", "none", "--set", "Max Countours=1000"};
    // The same frames with the settings fixed from the start, as oracles.
    const auto oracle = [&](const std::string& name, std::vector<std::string> sets) {
        return std::async(std::launch::async, [&folder, common, name, sets] {
            std::vector<std::string> args = common;
            args.insert(args.end(), {"--out", (folder / name).string()});
            for (const auto& s : sets) args.insert(args.end(), {"--set", s});
            Launch launch;
            launch.logs = folder.path();
            launch.logName = name + "-";
            const Result r = runHost(args, launch);
            if (r.status != 0) throw std::runtime_error(r.err);
            return blobsBySceneFrame(readJsonLines(folder / name / "spreads.jsonl"), 30.0);
        });
    };
    constexpr double kFps = 200;
    Launch launch;
    launch.logs = folder.path();
    launch.logName = "host-";
    std::optional<Value> threshold, invert;
    Result unknown;
    launch.whileRunning = [&](pid_t) {
        const uint16_t port = controlPort(launch);
        ASSERT_NE(port, 0) << readFile(stderrLog(launch));
        // First, while the run surely goes on: the sets below leave it little time after them.
        unknown = control(port, {"get", "threshold"}, folder.path());
        std::this_thread::sleep_for(500ms);
        oscsend(port, {"/velsark/set", "sf", "Threshold", "0.8"}, folder.path());
        std::this_thread::sleep_for(50ms);
        threshold = get(port, "Threshold", folder.path());
        std::this_thread::sleep_for(400ms);
        oscsend(port, {"/velsark/set", "si", "Invert", "1"}, folder.path());  // a toggle sent as an int
        std::this_thread::sleep_for(50ms);
        invert = get(port, "Invert", folder.path());
    };
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--realtime", "--fps", "200", "--control", "0", "--out", (folder / "live").string()});
    const Result run = runHost(args, launch);
    ASSERT_EQ(run.status, 0) << run.err;
    // The oracles after the live run, so that they take no time from it.
    auto plain = oracle("plain", {}), bright = oracle("bright", {"Threshold=0.8"}), inverted = oracle("inverted", {"Threshold=0.8", "Invert=1"});

    ASSERT_TRUE(threshold);
    EXPECT_EQ(threshold->name, "Threshold");
    EXPECT_EQ(threshold->value, 0.8f);
    ASSERT_TRUE(invert);
    EXPECT_EQ(invert->value, 1.0f);
    EXPECT_EQ(unknown.status, 2) << unknown.err;
    EXPECT_NE(unknown.err.find("unknown parameter \"threshold\"; did you mean \"Threshold\"?"), std::string::npos) << unknown.err;
    // The display texts are the plugin's own, as the manifest records them at the end.
    const Json manifest = Json::parse(readFile(folder / "live" / "run.json"));
    EXPECT_EQ(threshold->display, manifest.at("parameters_at_end").at("Threshold").at("display").get<std::string>());
    EXPECT_EQ(manifest.at("parameter_changes").get<int>(), 2);

    const auto spreads = readJsonLines(folder / "live" / "spreads.jsonl");
    long thresholdAt = -1, invertAt = -1;
    double lastTime = -1;
    for (size_t n = 0; n < spreads.size(); ++n) {
        const Json& line = spreads[n];
        EXPECT_EQ(line.at("frame").get<size_t>(), n) << "frame numbers rise one by one";
        EXPECT_GT(line.at("timestamp").get<double>(), lastTime);
        lastTime = line.at("timestamp").get<double>();
        if (!line.contains("changes")) continue;
        for (const auto& c : line.at("changes")) {
            EXPECT_EQ(c.at("by").get<std::string>(), "control");
            if (c.at("name") == "Threshold") {
                thresholdAt = long(n);
                EXPECT_EQ(c.at("value").get<float>(), 0.8f);
            } else if (c.at("name") == "Invert") {
                invertAt = long(n);
                EXPECT_EQ(c.at("value").get<float>(), 1.0f);
            }
        }
    }
    ASSERT_GT(thresholdAt, 0) << "the change came mid-run";
    ASSERT_GT(invertAt, thresholdAt);

    // Before the change the counts are those of the plain run, from its frame on those of the run
    // with the new setting; and the settings do change the counts here.
    const auto plainCounts = plain.get(), brightCounts = bright.get(), invertedCounts = inverted.get();
    int differs[3] = {0, 0, 0};
    for (size_t n = 0; n < spreads.size(); ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const long sceneFrame = std::lround(spreads[n].at("timestamp").get<double>() * kFps);
        const size_t blobs = spreadOf(spreads[n], "ID").size();
        const int segment = long(n) < thresholdAt ? 0 : long(n) < invertAt ? 1 : 2;
        const auto& expected = segment == 0 ? plainCounts : segment == 1 ? brightCounts : invertedCounts;
        ASSERT_EQ(expected.count(sceneFrame), 1u);
        EXPECT_EQ(blobs, expected.at(sceneFrame));
        const auto& other = segment == 0 ? brightCounts : segment == 1 ? plainCounts : brightCounts;
        if (other.at(sceneFrame) != expected.at(sceneFrame)) ++differs[segment];
    }
    EXPECT_GT(differs[0] + differs[1], 0);
    EXPECT_GT(differs[2], 0);
}

// The host's own stages take changes through the same port: /velsark/relearn (by velsark-host
// control) shows the plugin black for --learn seconds of frames from the frame it is recorded at, and
// then the walkers again; velsark-host/min-area above any walker's area selects nothing from the
// frame it is recorded at. Judged by the frames the run recorded and their times on the run's
// clock, whenever the changes came and however many frames real time left out.
TEST(HostLive, RelearnAndTheHostsSettingsTakeEffectFromTheFrameTheyAreRecordedAt) {
    TempFolder folder;
    constexpr double kLearn = 0.25;
    Launch launch;
    launch.logs = folder.path();
    launch.logName = "host-";
    Result relearned, raised;
    launch.whileRunning = [&](pid_t) {
        const uint16_t port = controlPort(launch);
        ASSERT_NE(port, 0) << readFile(stderrLog(launch));
        std::this_thread::sleep_for(600ms);
        relearned = control(port, {"relearn"}, folder.path());
        std::this_thread::sleep_for(800ms);
        raised = control(port, {"set", "velsark-host/min-area", "100000"}, folder.path());
    };
    const fs::path out = folder / "live";
    const Result run = runHost({"--input", "scene:walkers", "--background", "learn", "--learn", "0.25", "--blur", "2", "--set", "Threshold=0.2",
                                "--min-area", "300", "--realtime", "--fps", "100", "--control", "0", "--frames", "none", "--out", out.string()},
                               launch);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(relearned.status, 0) << relearned.err;
    const auto relearnReply = valuesPrinted(relearned.out);
    ASSERT_EQ(relearnReply.size(), 1u) << relearned.out;
    EXPECT_EQ(relearnReply[0].name, "velsark-host/background");
    EXPECT_EQ(relearnReply[0].value, 1.0f) << "the first relearn";
    EXPECT_EQ(relearnReply[0].display, "learning");
    ASSERT_EQ(raised.status, 0) << raised.err;
    const auto raisedReply = valuesPrinted(raised.out);
    ASSERT_EQ(raisedReply.size(), 1u) << raised.out;
    EXPECT_EQ(raisedReply[0].value, 100000.0f);

    long relearnAt = -1, raisedAt = -1;
    std::map<long, std::pair<double, size_t>> frames;  // frame: its time, its blobs
    for (const Json& line : readJsonLines(out / "spreads.jsonl")) {
        const long n = line.at("frame").get<long>();
        frames[n] = {line.at("timestamp").get<double>(), spreadOf(line, "ID").size()};
        if (!line.contains("changes")) continue;
        for (const auto& c : line.at("changes")) {
            if (c.at("name") == "velsark-host/background") relearnAt = n;
            if (c.at("name") == "velsark-host/min-area") raisedAt = n;
        }
    }
    ASSERT_GE(relearnAt, 0);
    ASSERT_GE(raisedAt, 0);
    const double relearnTime = frames[relearnAt].first, learnt = relearnTime + kLearn;
    ASSERT_GT(relearnTime, kLearn) << "the relearn came after the first learning";
    ASSERT_GT(frames[raisedAt].first, learnt + 0.1) << "the machine is too busy for this test: the changes came too close";
    size_t whileLearning = 0, after = 0, framesLearning = 0;
    for (const auto& [n, frame] : frames) {
        // A frame within a millisecond of the end may fall either side of it.
        if (n >= relearnAt && frame.first < learnt - 1e-3) whileLearning += frame.second, ++framesLearning;
        if (frame.first > learnt + 1e-3 && n < raisedAt) after += frame.second;
    }
    EXPECT_GT(framesLearning, 0u);
    EXPECT_EQ(whileLearning, 0u) << "the plugin is shown black while the background is learnt again";
    EXPECT_GT(after, 0u) << "the walkers come back once learnt";

    const CsvTable table = readCsv(out / "blobs.csv");
    long selectedBefore = 0, selectedAfter = 0;
    for (const auto& row : table.rows) {
        const long n = std::stol(row[table.column("frame")]);
        const bool selected = row[table.column("selected")] == "1";
        if (n >= raisedAt) selectedAfter += selected;
        else selectedBefore += selected;
    }
    EXPECT_GT(selectedBefore, 0);
    EXPECT_EQ(selectedAfter, 0) << "nothing is as large as 100000 px";
    const Json manifest = Json::parse(readFile(out / "run.json"));
    EXPECT_EQ(manifest.at("host_settings_at_end").at("velsark-host/min-area").at("value").get<float>(), 100000.0f);
    EXPECT_EQ(manifest.at("preparation").at("relearns").get<int>(), 1);
}

TEST(HostLive, ANonLoopbackControlPortTakesOnlyMessagesWithItsToken) {
    TempFolder folder;
    const fs::path tokenFile = folder / "token", wrongFile = folder / "wrong";
    std::ofstream(tokenFile) << "s3cret\n";
    std::ofstream(wrongFile) << "guess\n";
    Launch launch;
    launch.logs = folder.path();
    launch.logName = "host-";
    std::optional<Value> withoutToken, withWrongToken, withToken;
    Result set;
    launch.whileRunning = [&](pid_t) {
        const uint16_t port = controlPort(launch);
        ASSERT_NE(port, 0) << readFile(stderrLog(launch));
        oscsend(port, {"/velsark/set", "sf", "Threshold", "0.8"}, folder.path());
        oscsend(port, {"/velsark/set", "ssf", "wrong", "Threshold", "0.8"}, folder.path());
        withoutToken = get(port, "Threshold", folder.path());
        withWrongToken = get(port, "Threshold", folder.path(), wrongFile.string());
        // The client's set answers once the change is in effect.
        set = control(port, {"set", "Invert", "1", "--token-file", tokenFile.string()}, folder.path());
        withToken = get(port, "Invert", folder.path(), tokenFile.string());
    };
    const Result run = runHost({"--limit", "400", "--realtime", "--fps", "100", "--frames", "none", "--control", "0.0.0.0:0",
                                "--control-token-file", tokenFile.string(), "--out", (folder / "live").string()},
                               launch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(withoutToken) << "no reply without the token";
    EXPECT_FALSE(withWrongToken) << "no reply with another token";
    EXPECT_EQ(set.status, 0) << set.err;
    const std::vector<Value> setReply = valuesPrinted(set.out);
    ASSERT_EQ(setReply.size(), 1u) << set.out;
    EXPECT_EQ(setReply[0].name, "Invert");
    EXPECT_EQ(setReply[0].value, 1.0f);
    ASSERT_TRUE(withToken);
    EXPECT_EQ(withToken->value, 1.0f);
    std::vector<std::string> changed;
    for (const Json& line : readJsonLines(folder / "live" / "spreads.jsonl"))
        if (line.contains("changes"))
            for (const auto& c : line.at("changes")) changed.push_back(c.at("name").get<std::string>());
    EXPECT_EQ(changed, std::vector<std::string>{"Invert"});
    EXPECT_NE(run.err.find("control: ignored a datagram"), std::string::npos) << run.err;
}

// A double beyond a float's range would set the plugin to infinity: it is refused like a value that
// is no number, logged and counted as ignored, and the parameter keeps its value.
TEST(HostLive, AControlValueBeyondAFloatIsRefusedAndCounted) {
    TempFolder folder;
    Launch launch;
    launch.logs = folder.path();
    launch.logName = "host-";
    launch.whileRunning = [&](pid_t) {
        const uint16_t port = controlPort(launch);
        ASSERT_NE(port, 0) << readFile(stderrLog(launch));
        oscsend(port, {"/velsark/set", "sd", "Threshold", "1e300"}, folder.path());
        oscsend(port, {"/velsark/set", "sd", "Thickness", "-1e39"}, folder.path());
    };
    const Result run = runHost({"--limit", "60", "--fps", "60", "--realtime", "--frames", "none", "--control", "0", "--out", (folder / "out").string()},
                               launch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("\"Threshold\": the value is beyond the range of a float"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("0 messages taken (0 coalesced, 0 dropped), 2 ignored"), std::string::npos) << run.out;
    const Json manifest = Json::parse(readFile(folder / "out" / "run.json"));
    EXPECT_EQ(manifest.at("parameter_changes").get<int>(), 0);
    EXPECT_EQ(manifest.at("live").at("control_ignored").get<int>(), 2);
    EXPECT_FALSE(manifest.contains("parameters_at_end"));
}

// The peak memory of a process, in bytes.
long peakMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    return -1;
}

// Three sockets and two oscsend loops flood the control port while the run records: changes
// coalesce per parameter and source between frames, so no frame holds more than one entry per
// parameter, the files stay small and memory flat, and every valid set is accounted for.
TEST(HostLive, AControlFloodCoalescesAndEverySetIsAccountedFor) {
    TempFolder folder;
    Launch launch;
    launch.logs = folder.path();
    launch.logName = "host-";
    long before = -1, after = -1;
    size_t sent = 0;
    launch.whileRunning = [&](pid_t pid) {
        const uint16_t port = controlPort(launch);
        ASSERT_NE(port, 0) << readFile(stderrLog(launch));
        std::this_thread::sleep_for(300ms);
        before = peakMemory(pid);
        std::atomic<bool> stop{false};
        std::atomic<size_t> datagrams{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t)
            senders.emplace_back([&, t] {
                livetest::Socket socket;
                const char* names[] = {"Threshold", "Thickness", "Max Countours"};
                std::vector<std::vector<uint8_t>> sets;
                for (int k = 0; k < 40; ++k)
                    sets.push_back(message("/velsark/set", [&](lo_message m) {
                        lo_message_add_string(m, names[t]), lo_message_add_float(m, t == 2 ? float(100 + k) : 0.4f + float(k) / 1000);
                    }));
                std::vector<uint8_t> many = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
                for (const auto& e : sets) {
                    const uint32_t n = uint32_t(e.size());
                    many.insert(many.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
                    many.insert(many.end(), e.begin(), e.end());
                }
                while (!stop) {
                    socket.sendTo(port, many.data(), many.size());
                    ++datagrams;
                    std::this_thread::sleep_for(1ms);  // 40,000 sets a second each, forty times the budget
                }
            });
        std::vector<std::unique_ptr<livetest::Process>> oscsends;
        for (int k = 0; k < 2; ++k)
            oscsends.push_back(std::make_unique<livetest::Process>(
                std::vector<std::string>{"sh", "-c", "while :; do oscsend 127.0.0.1 " + std::to_string(port) + " /velsark/set si Invert 1 || exit; sleep 0.01; done"},
                (folder / ("oscsend-loop-" + std::to_string(k) + ".txt")).string()));
        std::this_thread::sleep_for(2000ms);
        stop = true;
        for (auto& t : senders) t.join();
        oscsends.clear();
        after = peakMemory(pid);
        sent = datagrams;
        std::this_thread::sleep_for(200ms);
    };
    const Result run = runHost({"--loop", "--duration", "4", "--fps", "30", "--realtime", "--set", "Max Countours=1000", "--control", "0", "--out",
                                (folder / "out").string(), "--frames", "none"},
                               launch);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_GT(sent, 1000u);

    const Json manifest = Json::parse(readFile(folder / "out" / "run.json"));
    const Json& live = manifest.at("live");
    const long accepted = live.at("control_accepted").get<long>(), coalesced = live.at("control_coalesced").get<long>(),
               dropped = live.at("control_dropped").get<long>(), applied = manifest.at("parameter_changes").get<long>();
    EXPECT_GT(coalesced, 0);
    EXPECT_GT(dropped, 0) << "the flood is far above the budget";
    EXPECT_EQ(accepted, applied + coalesced + dropped);

    long entries = 0, replaced = 0;
    size_t longest = 0;
    for (const std::string& text : lines(readFile(folder / "out" / "spreads.jsonl"))) {
        const Json line = Json::parse(text);
        if (!line.contains("changes")) continue;
        longest = std::max(longest, line.at("changes").dump().size());
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& c : line.at("changes")) {
            EXPECT_TRUE(seen.insert({c.at("name").get<std::string>(), c.at("by").get<std::string>()}).second) << "one entry per parameter and source";
            replaced += c.at("replaced").get<long>();
            ++entries;
        }
    }
    EXPECT_LE(entries, applied);
    EXPECT_LE(replaced, coalesced);
    EXPECT_LT(longest, 1024u) << "a frame's changes: four parameters at most";
    EXPECT_LT(after - before, 64l << 20) << "the peak memory grew from " << before << " to " << after;
}

// ---- Streams

// An MPEG-TS clip made with ffmpeg from one of its own sources.
fs::path makeClip(const TempFolder& folder, const std::string& name, const std::string& source, int frames) {
    const fs::path file = folder / name;
    const Result made = runProgram({findProgram("ffmpeg"), "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", std::to_string(frames), "-c:v",
                                    "mpeg2video", "-q:v", "4", file.string()},
                                   folder.path());
    EXPECT_EQ(made.status, 0) << made.err;
    return file;
}

// Whether a UDP socket on this machine is bound to the port, from the kernel's own tables (binding
// the port to find out could take it from the host at the moment it binds).
bool udpPortBound(uint16_t port) {
    char local[8];
    std::snprintf(local, sizeof local, ":%04X ", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::istringstream lines(readFile(table));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string slot, address;
            if (fields >> slot >> address && (address + " ").find(local) != std::string::npos) return true;
        }
    }
    return false;
}

// ffmpeg sends the clip to the port as MPEG-TS over UDP at `rate` times its own speed, once the
// host listens on it (a slow start, such as a sanitizer's build, would lose the stream's first
// frames); answers when the sending ended.
SteadyClock::time_point sendStream(const fs::path& clip, uint16_t port, const std::string& rate, const fs::path& logs) {
    waitFor([&] { return udpPortBound(port); }, 30);
    std::this_thread::sleep_for(100ms);
    livetest::Process ffmpeg({"ffmpeg", "-v", "error", "-readrate", rate, "-i", clip.string(), "-c", "copy", "-f", "mpegts",
                              "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
                             (logs / "ffmpeg.txt").string());
    EXPECT_EQ(ffmpeg.wait(60s), 0) << ffmpeg.output();
    return SteadyClock::now();
}

double summaryNumber(const std::string& out, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(pattern))) return std::nan("");
    return std::stod(m[1]);
}

// A stream four times faster than its 25 frames a second, with some 14,000 outlines a frame drawn
// ("Show Contours") so that the plugin takes about twice a frame interval (some 20 ms against 10):
// frames are dropped rather than queued, and a frame reaches its datagrams within two frame
// intervals and the plugin's time.
TEST(HostLive, AStreamFasterThanThePluginDropsFramesInsteadOfFallingBehind) {
    TempFolder folder;
    const fs::path clip = makeClip(folder, "grid.ts", "color=black:s=1280x720:r=25,drawgrid=w=8:h=8:t=3:c=white", 75);
    const uint16_t port = livetest::freeUdpPort();
    livetest::Socket sink;
    Launch launch;
    launch.logs = folder.path();
    launch.whileRunning = [&](pid_t) { sendStream(clip, port, "4", folder.path()); };
    const Result run = runHost({"--input", "udp://127.0.0.1:" + std::to_string(port), "--stall", "1", "--osc", "127.0.0.1:" + std::to_string(sink.port()),
                                "--mtu", "65507", "--set", "Max Countours=100000", "--set", "Show Contours=1"},
                               launch);
    ASSERT_EQ(run.status, 0) << run.err;
    const double dropped = summaryNumber(run.out, "real time: +([0-9]+) frames? dropped");
    const double p95 = summaryNumber(run.out, "delay: +median [0-9.]+ ms, 95th percentile ([0-9.]+) ms");
    const double plugin = summaryNumber(run.out, "plugin time per frame: median [0-9.]+ ms, 95th percentile ([0-9.]+) ms");
    EXPECT_GT(dropped, 0) << run.out;
    const double interval = 1000.0 / (25 * 4);
    if (!kInstrumented) {
        EXPECT_LE(p95, 2 * interval + plugin) << run.out;
    }
    EXPECT_EQ(run.out.find("wrote "), std::string::npos) << "a live run writes files only into an --out it is given";
}

// A stream that stops ends the run within --stall of its last frame, with every file finished: the
// video holds as many frames as spreads.jsonl and run.json say were read.
TEST(HostLive, AStreamThatStopsEndsTheRunCleanlyWithValidResults) {
    TempFolder folder;
    const fs::path clip = makeClip(folder, "clip.ts", "testsrc=size=320x240:rate=25", 75);
    const uint16_t port = livetest::freeUdpPort();
    Launch launch;
    launch.logs = folder.path();
    SteadyClock::time_point sent;
    launch.whileRunning = [&](pid_t) { sent = sendStream(clip, port, "1", folder.path()); };
    const fs::path out = folder / "out";
    // An earlier run's results in --out are replaced with --force, as by any run.
    ASSERT_EQ(runHost(folder, {"--limit", "2", "--frames", "none", "--out", out.string()}).status, 0);
    const Result run = runHost({"--input", "udp://127.0.0.1:" + std::to_string(port), "--stall", "1", "--force", "--out", out.string()}, launch);
    const double after = secondsSince(sent);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LE(after, 1.0 + 1.5) << "ended " << after << " s after the stream stopped";
    EXPECT_NE(run.err.find("stopped: no frame for 1 s (--stall)"), std::string::npos) << run.err;

    const Json manifest = Json::parse(readFile(out / "run.json"));
    EXPECT_EQ(manifest.at("frames").at("ended_by").get<std::string>(), "stalled");
    EXPECT_EQ(manifest.at("input").at("kind").get<std::string>(), "stream");
    const long read = manifest.at("frames").at("read").get<long>();
    EXPECT_GT(read, 10);
    EXPECT_EQ(readJsonLines(out / "spreads.jsonl").size(), size_t(read));
    cv::VideoCapture video((out / "frames.mp4").string());
    long decoded = 0;
    for (cv::Mat f; video.read(f);) ++decoded;
    EXPECT_EQ(decoded, read);
}

TEST(HostLive, InputsThatCannotBeOpenedFailWithOneLineWithinTheTimeout) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
        double seconds;
    };
    const std::string quiet = std::to_string(livetest::freeUdpPort()), closed = std::to_string(livetest::freeUdpPort());
    const std::vector<Case> cases = {
        {{"--input", "udp://127.0.0.1:" + quiet, "--open-timeout", "1"}, 1, "no answer within 1 s", 3.0},
        {{"--input", "tcp://127.0.0.1:" + closed}, 1, "Connection refused", 3.0},
        {{"--input", "/dev/null"}, 1, "/dev/null is not a camera", 3.0},
        {{"--input", "camera:63"}, 1, "no camera camera:63: /dev/video63 does not exist", 3.0},
        {{"--input", "camera:one"}, 2, "camera:N expects a camera number", 3.0},
        {{"--control", "0.0.0.0:0"}, 2, "is not a loopback address, which needs a token: give --control-token-file FILE", 3.0},
        // A breaking change: an allow-list alone no longer opens a port off loopback.
        {{"--control", "0.0.0.0:0", "--control-allow", "127.0.0.1"}, 2,
         "--control-allow only narrows who may send; add --control-token-file FILE (or --control-token TOKEN)", 3.0},
        {{"--control", "0", "--control-token-file", "/nonexistent/token"}, 2, "--control-token-file: cannot read token file /nonexistent/token", 3.0},
        {{"--control", "0", "--control-token", "a", "--control-token-file", "/dev/null"}, 2, "excludes", 3.0},
        {{"--input", "camera:0", "--loop"}, 2, "--loop repeats a file", 3.0},
        {{"--osc", "127.0.0.1"}, 2, "--osc 127.0.0.1: 127.0.0.1: no port", 3.0},
        {{"--tuio", "127.0.0.1", "--tuio-max", "1000"}, 2, "1000 blobs do not fit", 3.0},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const auto started = SteadyClock::now();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", (folder / "out").string()});
        const Result r = runHost(folder, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_LE(secondsSince(started), c.seconds);
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(folder / "out"));
    }
    // A live run replaces an earlier run's results, but a folder of anything else is still refused.
    fs::create_directories(folder / "foreign");
    std::ofstream(folder / "foreign" / "notes.txt") << "mine";
    const Result r = runHost(folder, {"--realtime", "--limit", "1", "--out", (folder / "foreign").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("holds no velsark-host results"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(folder / "foreign" / "notes.txt"), "mine");
}

// ---- The end of a run

// What a client last heard of a run, from oscdump's lines of TUIO and OSC sent to the same port.
struct LastHeard {
    bool ended = false;       // TUIO's last frame: source, an alive list without ids, fseq
    std::string source;
    int endFseq = -1, lastFseq = -1;  // the end's fseq, and the highest before it
    bool blobsSeen = false;   // an alive list with ids came before the end
    bool oscEnded = false;    // /velsark/end, after every /velsark/frame
    int oscFrames = -1;
    std::string why;
};

LastHeard lastHeard(const std::vector<OscLine>& lines) {
    LastHeard h;
    std::vector<const OscLine*> tuio;
    size_t lastFrame = 0, end = lines.size();
    for (size_t k = 0; k < lines.size(); ++k) {
        const OscLine& l = lines[k];
        if (l.address == "/tuio/2Dblb") tuio.push_back(&l);
        if (l.address == "/velsark/frame") lastFrame = k;
        if (l.address == "/velsark/end" && l.args.size() >= 3) {
            end = k;
            h.oscFrames = std::stoi(l.args[0]);
            for (size_t a = 2; a < l.args.size(); ++a) h.why += (a > 2 ? " " : "") + l.args[a];  // oscdump's words of one string
            if (h.why.size() >= 2 && h.why.front() == '"') h.why = h.why.substr(1, h.why.size() - 2);
        }
    }
    h.oscEnded = end < lines.size() && end > lastFrame;
    if (tuio.size() >= 3) {
        const OscLine &source = *tuio[tuio.size() - 3], &alive = *tuio[tuio.size() - 2], &fseq = *tuio.back();
        h.ended = source.args.size() == 2 && source.args[0] == "source" && alive.args == std::vector<std::string>{"alive"} &&
                  fseq.args.size() == 2 && fseq.args[0] == "fseq";
        if (h.ended) {
            h.source = source.args[1];
            h.endFseq = std::stoi(fseq.args[1]);
        }
        for (size_t k = 0; k + 3 < tuio.size(); ++k) {
            if (tuio[k]->args[0] == "fseq") h.lastFseq = std::max(h.lastFseq, std::stoi(tuio[k]->args[1]));
            if (tuio[k]->args[0] == "alive" && tuio[k]->args.size() > 1) h.blobsSeen = true;
        }
    }
    return h;
}

// Waits until oscdump printed the run's OSC end (or a while), and reads what it heard.
LastHeard heardBy(const livetest::OscDump& dump) {
    std::vector<OscLine> lines;
    waitFor(
        [&] {
            lines = dump.messages(0, 0ms);
            return std::any_of(lines.begin(), lines.end(), [](const OscLine& l) { return l.address == "/velsark/end"; });
        },
        5);
    return lastHeard(lines);
}

// Frames the dump has heard so far.
size_t framesHeard(const livetest::OscDump& dump) {
    const auto lines = dump.messages(0, 0ms);
    return size_t(std::count_if(lines.begin(), lines.end(), [](const OscLine& l) { return l.address == "/velsark/frame"; }));
}

struct Ending {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> why;  // the words /velsark/end may give
    std::function<void(pid_t, const livetest::OscDump&)> during;
    bool blobs = true;  // the input shows blobs, which a client would keep without the end
};

// A client that missed the end keeps the last frame's blobs for ever; every way a run ends sends it:
// TUIO a frame after the last with an empty alive list, OSC /velsark/end with why. oscdump hears both.
void expectEveryEndingEndsTheSessions(const std::vector<Ending>& endings, const TempFolder& folder) {
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        livetest::OscDump dump;
        Launch launch;
        launch.logs = folder.path();
        launch.logName = std::string("end-") + std::to_string(&e - endings.data()) + "-";
        if (e.during) launch.whileRunning = [&](pid_t pid) { e.during(pid, dump); };
        std::vector<std::string> args = e.args;
        const std::string to = "127.0.0.1:" + std::to_string(dump.port());
        args.insert(args.end(), {"--tuio", to, "--osc", to, "--tuio-source", "velsark@end", "--frames", "none", "--out",
                                 (folder / (launch.logName + "out")).string()});
        const Result run = runHost(args, launch);
        EXPECT_EQ(run.status, e.status) << run.err;
        const LastHeard h = heardBy(dump);
        EXPECT_TRUE(h.ended) << "TUIO's last frame holds blobs, which the client keeps";
        EXPECT_EQ(h.source, "velsark@end");
        EXPECT_GE(h.lastFseq, 0);
        EXPECT_EQ(h.endFseq, h.lastFseq + 1);
        EXPECT_EQ(h.blobsSeen, e.blobs);
        EXPECT_TRUE(h.oscEnded) << "no /velsark/end after the last /velsark/frame";
        EXPECT_EQ(h.oscFrames, h.endFseq);
        EXPECT_NE(std::find(e.why.begin(), e.why.end(), h.why), e.why.end()) << h.why;
    }
}

// Signals once the client heard a few frames.
std::function<void(pid_t, const livetest::OscDump&)> signalAfterFrames(std::vector<int> signals) {
    return [signals](pid_t pid, const livetest::OscDump& dump) {
        waitFor([&] { return framesHeard(dump) >= 5; }, 20);
        for (int s : signals) {
            kill(pid, s);
            std::this_thread::sleep_for(5ms);
        }
    };
}

TEST(HostLive, ARunThatFinishesEndsItsClientsSessions) {
    TempFolder folder;
    drawClip(folder / "clip");
    const fs::path clip = makeClip(folder, "clip.ts", "testsrc=size=320x240:rate=25", 25);
    const uint16_t port = livetest::freeUdpPort();
    expectEveryEndingEndsTheSessions(
        {
            {"end of input", {"--input", (folder / "clip").string(), "--fps", "100"}, 0, {"end of input"}, {}},
            {"--limit", {"--limit", "8", "--fps", "100"}, 0, {"--limit"}, {}},
            {"--duration", {"--duration", "0.1", "--fps", "100"}, 0, {"--duration"}, {}},
            {"a stall", {"--input", "udp://127.0.0.1:" + std::to_string(port), "--stall", "1"}, 0, {"stalled"},
             [&](pid_t, const livetest::OscDump&) { sendStream(clip, port, "1", folder.path()); }},
        },
        folder);
}

TEST(HostLive, ARunThatIsStoppedOrFailsEndsItsClientsSessions) {
    TempFolder folder;
    expectEveryEndingEndsTheSessions(
        {
            {"SIGINT", {"--loop", "--fps", "100"}, 130, {"interrupted"}, signalAfterFrames({SIGINT})},
            {"SIGTERM", {"--loop", "--fps", "100"}, 143, {"interrupted"}, signalAfterFrames({SIGTERM})},
            // The second interrupt aborts at once; it may come once the first has already ended the run.
            {"a second interrupt", {"--loop", "--fps", "100"}, 130, {"aborted", "interrupted"}, signalAfterFrames({SIGINT, SIGINT})},
            // A plugin that refuses its sixth frame: the run fails after five went out.
            {"a failure", {"--plugin", kProbePlugin, "--bits", "32", "--set", "Gain=-5", "--loop", "--fps", "100"}, 1, {"failed"}, {}, false},
        },
        folder);
}

// ---- Pd

TEST(HostLive, ThePdExampleCountsTheBlobsOfEveryFrame) {
    TempFolder folder;
    const uint16_t port = livetest::freeUdpPort();
    const auto started = livetest::startPdExample(VELSARK_PD_EXAMPLE, port, (folder / "pd.txt").string());
    ASSERT_TRUE(started) << livetest::readFile((folder / "pd.txt").string());
    livetest::Process& pd = *started;

    const fs::path out = folder / "out";
    const Result run = runHost(folder, {"--realtime", "--limit", "30", "--frames", "none", "--set", "Max Countours=100", "--osc",
                                        "127.0.0.1:" + std::to_string(port), "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto spreads = readJsonLines(out / "spreads.jsonl");
    ASSERT_EQ(spreads.size(), 30u);
    const auto complete = [&](const std::string& log) {
        return livetest::readPdLog(log).blobs.size() == spreads.size() && log.find("end:") != std::string::npos;
    };
    EXPECT_TRUE(pd.waitFor(complete, 10s));
    // The run's last message: the frames it numbered and why it ended.
    static const std::regex end("end: 30 [0-9.]+ --limit");
    EXPECT_TRUE(std::regex_search(pd.output(), end)) << pd.output();
    const livetest::PdLog p = livetest::readPdLog(pd.output());
    for (const Json& line : spreads) {
        const int n = line.at("frame").get<int>();
        SCOPED_TRACE("frame " + std::to_string(n));
        const int blobs = int(spreadOf(line, "ID").size());
        EXPECT_EQ(p.announced.count(n) ? p.announced.at(n) : -1, blobs);
        EXPECT_EQ(p.blobs.count(n) ? p.blobs.at(n) : -1, blobs);
    }
    EXPECT_EQ(pd.output().find("oscparse"), std::string::npos) << pd.output();
}

}  // namespace
