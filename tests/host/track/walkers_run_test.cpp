// velsark-host's stages end to end on the walkers scene, judged by the scene's own truth: the built
// program runs the recipe for people on a floor, and what it wrote (blobs.csv) and sent (TUIO,
// decoded by liblo) is checked against where each walker really was. Runs keep no real time
// (--no-realtime), so a busy machine changes nothing.
#include "host_support.h"
#include "live_support.h"

#include "inputs/walkers_scene.h"

#include <gtest/gtest.h>
#include <lo/lo.h>
#include <lo/lo_lowlevel.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

namespace {

using namespace hosttest;
namespace walkers = velsark::host::walkers;
constexpr double kPi = 3.14159265358979323846;

// The recipe for the scene: a background learnt over its first 2 s; "Threshold" 0.2 cuts the
// distance from it at 51 levels, far above the light's drift and the noise (9 + 10) and far below a
// walker's contrast (80); blobs under 300 px (a walker is some 1400) are specks or slivers of a
// walker at the post's edge. Behind the post a walker is unseen or a sliver for some 21 frames
// (0.7 s): --keep 1 s bridges that, and a gate of 0.08 of the diagonal (64 px) the 41 px its
// prediction falls short by, its speed measured at half while the visible part shrank.
const std::vector<std::string> kRecipe = {"--input", "scene:walkers", "--background", "learn", "--blur", "2", "--set", "Threshold=0.2",
                                          "--min-area", "300", "--keep", "1", "--max-jump", "0.08", "--no-realtime", "--frames", "none"};
constexpr long kLearnt = 60;  // 2 s at the scene's 30 frames a second
// How far a blob's centre may lie from a walker's box: the blur and anti-aliasing.
constexpr double kMargin = 4.0;
// A walker that shows this much is larger than --min-area whatever part of it shows.
constexpr long kClearlyVisible = 600;

struct Blob {
    long frame;
    cv::Point2d centre;  // pixels
    bool selected;
    int track;  // 0: none
};

std::vector<Blob> readBlobs(const fs::path& csv) {
    const CsvTable table = readCsv(csv);
    const size_t f = table.column("frame"), x = table.column("screen_x"), y = table.column("screen_y"), s = table.column("selected"),
                 t = table.column("track");
    std::vector<Blob> blobs;
    for (const auto& row : table.rows)
        blobs.push_back({std::stol(row[f]), {std::stod(row[x]) * walkers::kWidth, std::stod(row[y]) * walkers::kHeight}, row[s] == "1",
                         row[t].empty() ? 0 : std::stoi(row[t])});
    return blobs;
}

bool inBox(const cv::Point2d& p, const cv::Rect2d& box, double margin) {
    return p.x >= box.x - margin && p.x <= box.x + box.width + margin && p.y >= box.y - margin && p.y <= box.y + box.height + margin;
}

// Whether no other walker's box comes near this one's: its blob is its own, never a group's.
bool alone(const walkers::Walker& w, const walkers::Truth& truth) {
    const cv::Rect2d grown(w.box.x - 2 * kMargin, w.box.y - 2 * kMargin, w.box.width + 4 * kMargin, w.box.height + 4 * kMargin);
    return std::none_of(truth.walkers.begin(), truth.walkers.end(),
                        [&](const walkers::Walker& o) { return o.id != w.id && !o.hidden() && (grown & o.box).area() > 0; });
}

// The walkers whose box holds the point.
std::vector<int> walkersAt(const cv::Point2d& p, const walkers::Truth& truth) {
    std::vector<int> ids;
    for (const walkers::Walker& w : truth.walkers)
        if (!w.hidden() && inBox(p, w.box, kMargin)) ids.push_back(w.id);
    return ids;
}

// ---- TUIO as liblo decodes it

struct TuioSet {
    int session;
    cv::Point2d at, velocity;  // screen units, and screen units a second
};
struct TuioFrame {
    std::set<int> alive;
    std::vector<TuioSet> sets;
};

int handleTuio(const char*, const char* types, lo_arg** argv, int argc, lo_message, void* user) {
    auto& state = *static_cast<std::pair<std::map<int, TuioFrame>, TuioFrame>*>(user);
    if (argc < 1 || types[0] != 's') return 0;
    const std::string word = &argv[0]->s;
    TuioFrame& pending = state.second;
    if (word == "alive") {
        for (int k = 1; k < argc; ++k) pending.alive.insert(argv[k]->i);
    } else if (word == "set" && argc == 13) {
        pending.sets.push_back({argv[1]->i, {argv[2]->f, argv[3]->f}, {argv[8]->f, argv[9]->f}});
    } else if (word == "fseq") {
        TuioFrame& frame = state.first[argv[1]->i];
        frame.alive.insert(pending.alive.begin(), pending.alive.end());
        frame.sets.insert(frame.sets.end(), pending.sets.begin(), pending.sets.end());
        pending = {};
    }
    return 0;
}

// Every frame's alive list and set messages, by fseq, from the datagrams a socket received.
std::map<int, TuioFrame> decodeTuio(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::pair<std::map<int, TuioFrame>, TuioFrame> state;
    lo_server server = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    if (server == nullptr) throw std::runtime_error("liblo: no server");
    lo_server_add_method(server, "/tuio/2Dblb", nullptr, handleTuio, &state);
    for (auto d : datagrams) lo_server_dispatch_data(server, d.data(), d.size());
    lo_server_free(server);
    return state.first;
}

// One run of the recipe (and `more`), its blobs and what TUIO sent.
struct SceneRun {
    Result result;
    std::vector<Blob> blobs;
    std::map<int, TuioFrame> tuio;
    // Frames the live side left out, its sender behind (a busy machine): they are the frames TUIO
    // lacks, and the checks pass over them.
    long framesDropped = 0;
};

SceneRun runScene(const TempFolder& folder, const std::vector<std::string>& more) {
    livetest::Socket client;
    std::vector<std::string> args = kRecipe;
    args.insert(args.end(), {"--out", (folder / "out").string(), "--tuio", "127.0.0.1:" + std::to_string(client.port()), "--mtu", "4096"});
    args.insert(args.end(), more.begin(), more.end());
    SceneRun run{runHost(folder, args), {}, {}, 0};
    if (run.result.status != 0) return run;
    run.blobs = readBlobs(folder / "out" / "blobs.csv");
    run.tuio = decodeTuio(client.receive());
    const Json manifest = Json::parse(readFile(folder / "out" / "run.json"));
    run.framesDropped = manifest.at("live").at("frames_dropped").get<long>();
    return run;
}

class WalkersRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TempFolder>();
        run_ = std::make_unique<SceneRun>(runScene(*folder_, {}));
    }
    static void TearDownTestSuite() {
        run_.reset();
        folder_.reset();
    }
    void SetUp() override { ASSERT_EQ(run_->result.status, 0) << run_->result.err; }
    static std::unique_ptr<TempFolder> folder_;
    static std::unique_ptr<SceneRun> run_;
};
std::unique_ptr<TempFolder> WalkersRun::folder_;
std::unique_ptr<SceneRun> WalkersRun::run_;

// After learning, every selected blob lies on a walker and every blob the plugin published on a
// walker or a speck; every walker that shows clearly has a selected blob on it. While learning, the
// plugin is shown black.
TEST_F(WalkersRun, FindsEveryWalkerAndNothingElse) {
    std::map<long, std::vector<const Blob*>> byFrame;
    for (const Blob& b : run_->blobs) byFrame[b.frame].push_back(&b);
    ASSERT_FALSE(byFrame.empty());
    EXPECT_GE(byFrame.begin()->first, kLearnt) << "blobs while the background was learnt";
    long offWalkers = 0, offEverything = 0, missed = 0, looked = 0;
    for (long n = kLearnt; n < walkers::kFrames; ++n) {
        const walkers::Truth truth = walkers::truth(n);
        for (const Blob* b : byFrame[n]) {
            const bool onWalker = !walkersAt(b->centre, truth).empty();
            bool onSpeck = false;
            for (const cv::Rect& s : truth.specks) onSpeck |= inBox(b->centre, s, kMargin);
            if (b->selected && !onWalker && ++offWalkers <= 5) ADD_FAILURE() << "frame " << n << ": selected blob off the walkers at " << b->centre;
            if (!onWalker && !onSpeck && ++offEverything <= 5) ADD_FAILURE() << "frame " << n << ": blob on nothing at " << b->centre;
        }
        for (const walkers::Walker& w : truth.walkers) {
            if (w.visiblePixels < kClearlyVisible) continue;
            ++looked;
            const bool found = std::any_of(byFrame[n].begin(), byFrame[n].end(), [&](const Blob* b) {
                return b->selected && inBox(b->centre, w.box, kMargin);
            });
            if (!found && ++missed <= 5) ADD_FAILURE() << "frame " << n << ": walker " << w.id << " shows but has no selected blob";
        }
    }
    EXPECT_EQ(offWalkers, 0);
    EXPECT_EQ(offEverything, 0);
    EXPECT_EQ(missed, 0);
    EXPECT_GT(looked, 1000);
}

// The tracks of the selected blobs that lie on one walker alone, per walker.
std::map<int, std::set<int>> tracksOnWalkers(const std::vector<Blob>& blobs) {
    std::map<int, std::set<int>> tracks;
    for (const Blob& b : blobs) {
        if (!b.selected || b.track == 0) continue;
        const std::vector<int> on = walkersAt(b.centre, walkers::truth(b.frame));
        if (on.size() == 1) tracks[on.front()].insert(b.track);
    }
    return tracks;
}

// Each walker keeps one track from its confirmation to its exit: behind the post (unseen in frames
// 180 to 194) and through the crossing (223 to 236). TUIO's sessions are those five tracks, each
// alive in every frame from its first set message to its last, unseen frames included.
TEST_F(WalkersRun, OneTrackPerWalkerThroughThePostAndTheCrossing) {
    const auto tracks = tracksOnWalkers(run_->blobs);
    std::set<int> all;
    for (int id = 1; id <= 5; ++id) {
        ASSERT_TRUE(tracks.count(id)) << "walker " << id << " has no track";
        EXPECT_EQ(tracks.at(id).size(), 1u) << "walker " << id << " has " << tracks.at(id).size() << " tracks";
        all.insert(tracks.at(id).begin(), tracks.at(id).end());
    }
    EXPECT_EQ(all.size(), 5u) << "two walkers share a track";

    // From its first frame with a track on, a walker that shows clearly, alone and not hidden in
    // part carries its track in every frame.
    std::map<long, std::vector<const Blob*>> byFrame;
    for (const Blob& b : run_->blobs) byFrame[b.frame].push_back(&b);
    for (int id = 1; id <= 5; ++id) {
        if (!tracks.count(id) || tracks.at(id).size() != 1) continue;
        const int track = *tracks.at(id).begin();
        long first = -1, lost = 0;
        for (long n = kLearnt; n < walkers::kFrames; ++n) {
            const walkers::Truth truth = walkers::truth(n);
            const auto w = std::find_if(truth.walkers.begin(), truth.walkers.end(), [&](const walkers::Walker& x) { return x.id == id; });
            if (w == truth.walkers.end()) continue;
            const bool carried = std::any_of(byFrame[n].begin(), byFrame[n].end(),
                                             [&](const Blob* b) { return b->track == track && inBox(b->centre, w->box, kMargin); });
            if (carried && first < 0) first = n;
            if (first >= 0 && !carried && !w->occluded && w->visiblePixels >= kClearlyVisible && alone(*w, truth) && ++lost <= 3)
                ADD_FAILURE() << "walker " << id << " without its track " << track << " in frame " << n;
        }
        EXPECT_EQ(lost, 0) << "walker " << id;
    }

    // TUIO: the same five sessions, each kept alive while unseen.
    ASSERT_FALSE(run_->tuio.empty());
    std::map<int, std::pair<int, int>> setFrames;  // session: first and last frame with a set
    std::set<int> everAlive;
    for (const auto& [fseq, frame] : run_->tuio) {
        everAlive.insert(frame.alive.begin(), frame.alive.end());
        for (const TuioSet& set : frame.sets) {
            auto [it, made] = setFrames.try_emplace(set.session, fseq, fseq);
            it->second.second = fseq;
            EXPECT_TRUE(frame.alive.count(set.session)) << "frame " << fseq << ": a set for session " << set.session << " not alive";
        }
    }
    EXPECT_EQ(everAlive, all);
    for (const auto& [session, span] : setFrames)
        for (int f = span.first; f <= span.second; ++f)
            if (run_->tuio.count(f)) EXPECT_TRUE(run_->tuio[f].alive.count(session)) << "session " << session << " dropped from alive in frame " << f;
    EXPECT_EQ(long(walkers::kFrames) - long(run_->tuio.size() - 1), run_->framesDropped) << "TUIO lacks frames the host sent";
}

// The lag of the One Euro filter (Casiez, Roussel and Vogel 2012) behind a point at constant speed
// v, sampled every te seconds, once settled: the low-pass x' = a x + (1 - a) x'_prev, a = 1 / (1 +
// tau / te), trails a ramp by e = v tau, tau = 1 / (2 pi fc); the cutoff fc = min_cutoff + beta d
// takes the paper's derivative d = (x - x'_prev) / te = v + e / te, steady, so its filter passes it
// unchanged. The fixed point of the three, by iteration.
double oneEuroLag(double v, double te, double minCutoff, double beta) {
    double tau = 0;
    for (int k = 0; k < 200; ++k) tau = 1.0 / (2 * kPi * (minCutoff + beta * (v + v * tau / te)));
    return v * tau;
}

// The default smoothing (1 Hz, 0.01 Hz per px/s) on a walker at constant speed: its position trails
// the blob's by the filter's lag, and the velocity sent is the walker's. Walker 1 walks 2.5 px a
// frame to the right, 75 px/s, alone.
TEST_F(WalkersRun, SmoothedPositionsTrailByTheFiltersLag) {
    constexpr int kWalker = 1;
    constexpr double kSpeed = 2.5 * walkers::kFramesPerSecond;
    const double lag = oneEuroLag(kSpeed, 1.0 / walkers::kFramesPerSecond, 1.0, 0.01);
    const auto tracks = tracksOnWalkers(run_->blobs);
    ASSERT_TRUE(tracks.count(kWalker));
    const int track = *tracks.at(kWalker).begin();
    // A second after its track starts, the filter has settled (its derivative's cutoff is 1 Hz).
    long checked = 0;
    std::vector<double> lags;
    for (const Blob& b : run_->blobs) {
        if (b.track != track || b.frame < kLearnt + 30 || b.frame > 200) continue;
        const auto frame = run_->tuio.find(static_cast<int>(b.frame));
        if (frame == run_->tuio.end() && run_->framesDropped > 0) continue;
        ASSERT_NE(frame, run_->tuio.end());
        const auto set = std::find_if(frame->second.sets.begin(), frame->second.sets.end(), [&](const TuioSet& s) { return s.session == track; });
        ASSERT_NE(set, frame->second.sets.end()) << "frame " << b.frame;
        const cv::Point2d smoothed(set->at.x * walkers::kWidth, set->at.y * walkers::kHeight);
        lags.push_back(b.centre.x - smoothed.x);
        EXPECT_NEAR(smoothed.y, b.centre.y, 1.0) << "frame " << b.frame << ": it does not move up or down";
        EXPECT_NEAR(set->velocity.x * walkers::kWidth, kSpeed, 0.1 * kSpeed) << "frame " << b.frame;
        EXPECT_NEAR(set->velocity.y * walkers::kHeight, 0.0, 0.1 * kSpeed) << "frame " << b.frame;
        ++checked;
    }
    ASSERT_GT(checked, 100);
    std::sort(lags.begin(), lags.end());
    // The blob's centre wanders by a pixel or so with the noise; the lag stays within the bound.
    EXPECT_NEAR(lags[lags.size() / 2], lag, 0.15 * lag) << "median lag, the filter's " << lag << " px";
    EXPECT_GT(lags.front(), 0.5 * lag);
    EXPECT_LT(lags.back(), 1.3 * lag + 1.0);
}

// --screen-corners: each set message is its blob's centre through the homography OpenCV finds for
// the four corners, its velocity the mapped motion; blobs outside the quadrilateral are not sent.
TEST(WalkersCalibration, TuioPlacesThroughTheHomographyAndSendsNothingOutside) {
    const std::vector<cv::Point2f> corners = {{60, 40}, {600, 70}, {560, 450}, {30, 400}};
    const std::vector<cv::Point2f> screen = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const cv::Matx33d h = cv::getPerspectiveTransform(corners, screen);
    const auto map = [&](const cv::Point2d& p) {
        std::vector<cv::Point2d> in{p}, out;
        cv::perspectiveTransform(in, out, h);
        return out.front();
    };
    std::string option;
    for (const cv::Point2f& c : corners) option += (option.empty() ? "" : ",") + std::to_string(int(c.x)) + "," + std::to_string(int(c.y));
    TempFolder folder;
    const SceneRun run = runScene(folder, {"--screen-corners", option, "--smooth", "off"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const Json manifest = Json::parse(readFile(folder / "out" / "run.json"));
    EXPECT_NE(manifest.dump().find(option), std::string::npos) << "run.json records the corners";

    std::map<std::pair<long, int>, cv::Point2d> centreOf;  // (frame, track)
    for (const Blob& b : run.blobs)
        if (b.selected && b.track != 0) centreOf[{b.frame, b.track}] = b.centre;
    long inside = 0, outside = 0;
    for (const auto& [key, centre] : centreOf) {
        const auto [n, track] = key;
        const auto frame = run.tuio.find(static_cast<int>(n));
        if (frame == run.tuio.end() && run.framesDropped > 0) continue;
        ASSERT_NE(frame, run.tuio.end());
        const auto set = std::find_if(frame->second.sets.begin(), frame->second.sets.end(), [&](const TuioSet& s) { return s.session == track; });
        const double depth = cv::pointPolygonTest(corners, cv::Point2f(centre), true);
        if (depth < -1.0) {
            EXPECT_EQ(set, frame->second.sets.end()) << "frame " << n << ": a blob outside the corners is sent";
            ++outside;
            continue;
        }
        if (depth <= 1.0) continue;  // on the edge: either
        // A group's blob (walkers crossing) is its tracks' own no more: they move on as predicted.
        const walkers::Truth truth = walkers::truth(n);
        const std::vector<int> on = walkersAt(centre, truth);
        if (on.size() != 1 || !alone(*std::find_if(truth.walkers.begin(), truth.walkers.end(), [&](const walkers::Walker& w) { return w.id == on[0]; }), truth))
            continue;
        ++inside;
        ASSERT_NE(set, frame->second.sets.end()) << "frame " << n << ": track " << track << " inside the corners is not sent";
        const cv::Point2d expected = map(centre);
        EXPECT_NEAR(set->at.x, expected.x, 1e-4) << "frame " << n;
        EXPECT_NEAR(set->at.y, expected.y, 1e-4) << "frame " << n;
        const auto before = centreOf.find({n - 1, track});
        if (before == centreOf.end()) continue;
        const cv::Point2d moved = (expected - map(before->second)) * walkers::kFramesPerSecond;
        EXPECT_NEAR(set->velocity.x, moved.x, 0.05 * std::abs(moved.x) + 2e-3) << "frame " << n;
        EXPECT_NEAR(set->velocity.y, moved.y, 0.05 * std::abs(moved.y) + 2e-3) << "frame " << n;
    }
    EXPECT_GT(inside, 500);
    EXPECT_GT(outside, 20);
}

// --frames-of prepared writes what the plugin was shown, not what it returned (black and white):
// black while the background is learnt, then a gray picture (three equal channels) of the distance
// from it, above the recipe's threshold (51 of 255) on the walkers alone and on every walker that
// shows clearly.
TEST(WalkersFrames, ThePreparedPicturesAreWhatThePluginWasShown) {
    TempFolder folder;
    const fs::path out = folder / "out";
    const Result run = runHost(folder, {"--input", "scene:walkers", "--background", "learn", "--blur", "2", "--no-realtime", "-n", "72",
                                        "--frames", "png", "--frames-of", "prepared", "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    for (long n = 0; n < 72; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "frames/%06ld.png", n);
        const cv::Mat picture = cv::imread((out / name).string(), cv::IMREAD_COLOR);
        ASSERT_FALSE(picture.empty()) << name;
        std::vector<cv::Mat> channels;
        cv::split(picture, channels);
        ASSERT_EQ(cv::countNonZero(channels[0] != channels[1]) + cv::countNonZero(channels[1] != channels[2]), 0) << name << " is not gray";
        if (n < kLearnt) {
            EXPECT_EQ(cv::countNonZero(channels[0]), 0) << name << " while learning";
            continue;
        }
        const walkers::Truth truth = walkers::truth(n);
        cv::Mat onWalkers = cv::Mat::zeros(picture.size(), CV_8UC1);
        for (const walkers::Walker& w : truth.walkers) {
            const cv::Rect grown(cv::Point(int(w.box.x - kMargin), int(w.box.y - kMargin)),
                                 cv::Size(int(w.box.width + 2 * kMargin + 1), int(w.box.height + 2 * kMargin + 1)));
            onWalkers(grown & cv::Rect(cv::Point(), picture.size())).setTo(255);
        }
        for (const cv::Rect& speck : truth.specks) onWalkers(speck & cv::Rect(cv::Point(), picture.size())).setTo(255);
        const cv::Mat white = channels[0] > 51;
        EXPECT_EQ(cv::countNonZero(white & ~onWalkers), 0) << name << ": white off the walkers and specks";
        // A distance, not the plugin's black and white: the blurred edges hold the levels between.
        EXPECT_GT(cv::countNonZero((channels[0] > 0) & (channels[0] < 255)), 100) << name << " holds only black and white";
        for (const walkers::Walker& w : truth.walkers)
            if (w.visiblePixels >= kClearlyVisible)
                EXPECT_GT(cv::countNonZero(white(w.visibleBox)), 0) << name << ": walker " << w.id << " is not shown";
    }
}

// Input the stages cannot work with: one line naming the option and why, exit status 2, and no
// results folder.
TEST(WalkersBadInput, IsRefusedWithOneLineBeforeAnythingIsWritten) {
    TempFolder folder;
    ASSERT_TRUE(cv::imwrite((folder / "small.png").string(), cv::Mat(100, 120, CV_8UC1, cv::Scalar(255))));
    ASSERT_TRUE(cv::imwrite((folder / "right.png").string(), cv::Mat(walkers::kHeight, walkers::kWidth, CV_8UC1, cv::Scalar(255))));
    {
        std::ofstream junk(folder / "junk.png");
        junk << "not a picture";
    }
    const std::string small = (folder / "small.png").string(), junk = (folder / "junk.png").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said;  // what the line names
    };
    const Case cases[] = {
        {{"--mask", (folder / "none.png").string()}, {"--mask", "none.png"}},
        {{"--mask", junk}, {"--mask", "junk.png"}},
        {{"--mask", small}, {"--mask", "120", "100", "640", "480"}},
        {{"--background-image", small}, {"--background-image", "120", "640"}},
        {{"--background", "adaptive", "--background-image", junk}, {"--background-image", "junk.png"}},
        {{"--screen-corners", "0,0,600,0,300,100,0,470"}, {"--screen-corners", "convex"}},
        {{"--screen-corners", "0,0,600,0,0,470,600,470"}, {"--screen-corners", "cross"}},
        {{"--screen-corners", "10,10,700,10,600,400,10,400"}, {"--screen-corners", "outside", "700"}},
        {{"--screen-corners", "10,10,600,10,600,400"}, {"--screen-corners", "eight"}},
        {{"--min-area", "-5"}, {"--min-area", "-5"}},
        {{"--max-area", "-1"}, {"--max-area", "-1"}},
        {{"--min-area", "500", "--max-area", "200"}, {"--min-area", "--max-area"}},
        {{"--keep", "-1"}, {"--keep", "-1"}},
        {{"--smooth", "1"}, {"--smooth"}},
        {{"--max-jump", "0"}, {"--max-jump"}},
        {{"--blur", "-1"}, {"--blur", "-1"}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const fs::path out = folder / "out";
        std::vector<std::string> args = {"--input", "scene:walkers", "--no-realtime", "--out", out.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result run = runHost(folder, args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.rfind("velsark-host: ", 0), 0u) << run.err;
        for (const std::string& word : c.said) EXPECT_NE(run.err.find(word), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(out)) << "a results folder was made";
    }
    // The same mask at the frame's size is taken.
    const Result fine = runHost(folder, {"--input", "scene:walkers", "--no-realtime", "-n", "3", "--frames", "none", "--mask",
                                         (folder / "right.png").string(), "--out", (folder / "fine").string()});
    EXPECT_EQ(fine.status, 0) << fine.err;
}

}  // namespace
