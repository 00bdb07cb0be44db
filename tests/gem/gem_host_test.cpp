// The plugin inside a real FreeFrame host: the shipped demo patch (examples/gem/velsark-demo.pd) in
// Pd + Gem, headless, one frame per picture. Checks the picture Gem saved, Pd's log and exit, and
// (through a forwarding plugin file) every call Gem made.
#include "headless.h"
#include "patch_file.h"
#include "velsark_fill.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef VELSARK_PLUGIN_PATH
#error "VELSARK_PLUGIN_PATH names the built plugin file"
#endif

namespace {

namespace fs = std::filesystem;

// ---- The pictures, written by the test itself (OpenCV's channel order: blue, green, red[, alpha]).

// Colours whose gray value lies on opposite sides of the threshold depending on whether red or blue
// is weighted 0.299, so the answer shows which channel order the plugin saw.
const cv::Scalar kRedHeavy(0, 100, 255);   // red 255, green 100: gray 135 read as RGB, 88 read as BGR
const cv::Scalar kBlueHeavy(255, 100, 0);  // the mirror image

cv::Mat shapesPicture() {
    cv::Mat picture(120, 160, CV_8UC3, kRedHeavy);
    cv::circle(picture, {40, 50}, 25, kBlueHeavy, cv::FILLED);
    cv::rectangle(picture, {90, 8}, {150, 40}, cv::Scalar(255, 255, 255), cv::FILLED);
    cv::rectangle(picture, {100, 16}, {140, 32}, cv::Scalar(0, 0, 0), cv::FILLED);
    cv::ellipse(picture, {120, 60}, {30, 10}, 30.0, 0.0, 360.0, cv::Scalar(40, 220, 40), cv::FILLED);
    // Gray steps 120..135 across the threshold: 127 must come back black and 128 white.
    for (int x = 0; x < 160; ++x) {
        const int level = 120 + x / 10;
        cv::line(picture, {x, 90}, {x, 119}, cv::Scalar(level, level, level));
    }
    return picture;
}

// Not a multiple of 4 wide, with an alpha channel: every byte random, so every gray value and every
// alpha value occurs.
cv::Mat oddWidthPicture() {
    cv::Mat picture(61, 157, CV_8UC4);
    cv::RNG rng(20261222);
    rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
    return picture;
}

cv::Mat largePicture() {
    cv::Mat picture(720, 1280, CV_8UC3);
    for (int x = 0; x < picture.cols; ++x) {
        const int ramp = x * 255 / (picture.cols - 1);
        picture.col(x).setTo(cv::Scalar(ramp, 128, 255 - ramp));
    }
    cv::RNG rng(7);
    for (int i = 0; i < 60; ++i) {
        const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
        const cv::Point at(rng.uniform(0, 1280), rng.uniform(0, 720));
        if (i % 2 == 0)
            cv::circle(picture, at, rng.uniform(5, 120), colour, cv::FILLED);
        else
            cv::rectangle(picture, at, at + cv::Point(rng.uniform(5, 300), rng.uniform(5, 200)), colour, cv::FILLED);
    }
    return picture;
}

// ---- What the answer must be.

// What Gem hands the plugin for a picture file: its pixels as red, green, blue, alpha.
cv::Mat asGemHandsIt(const std::string& png) {
    const cv::Mat decoded = cv::imread(png, cv::IMREAD_UNCHANGED);
    cv::Mat rgba;
    cv::cvtColor(decoded, rgba, decoded.channels() == 4 ? cv::COLOR_BGRA2RGBA : cv::COLOR_BGR2RGBA);
    return rgba;
}

// The plugin reads a 32-bit frame as blue, green, red, alpha. With its defaults ("Threshold" 0.5,
// nothing inverted, cleansed or drawn) the answer is white where the gray value exceeds 127.5.
cv::Mat defaultsAnswer(const cv::Mat& frame32) {
    cv::Mat gray, blackWhite;
    cv::cvtColor(frame32, gray, cv::COLOR_BGRA2GRAY);
    cv::threshold(gray, blackWhite, 127.5, 255.0, cv::THRESH_BINARY);
    return blackWhite;
}

// The answer had Gem handed the channels in the order the plugin expects (blue first).
cv::Mat answerInTrueOrder(const std::string& png) {
    const cv::Mat decoded = cv::imread(png, cv::IMREAD_UNCHANGED);
    cv::Mat bgra = decoded;
    if (decoded.channels() == 3) cv::cvtColor(decoded, bgra, cv::COLOR_BGR2BGRA);
    return defaultsAnswer(bgra);
}

// Pixels of Gem's saved picture that are not gray value `expected` in every colour channel with
// full alpha; the first few are described.
struct Mismatches {
    long count = 0;
    std::string firstFew;
};

Mismatches compareSaved(const cv::Mat& saved, const cv::Mat& expected) {
    Mismatches found;
    const int channels = saved.channels();
    for (int y = 0; y < expected.rows; ++y) {
        for (int x = 0; x < expected.cols; ++x) {
            const uint8_t want = expected.at<uint8_t>(y, x);
            const uint8_t* got = saved.ptr<uint8_t>(y) + x * channels;
            bool same = got[0] == want && got[1] == want && got[2] == want;
            if (channels == 4) same = same && got[3] == 255;
            if (same) continue;
            if (++found.count <= 5) {
                std::ostringstream line;
                line << "  (" << x << ", " << y << "): expected " << int(want) << ", saved";
                for (int c = 0; c < channels; ++c) line << ' ' << int(got[c]);
                line << '\n';
                found.firstFew += line.str();
            }
        }
    }
    return found;
}

// ---- The Pd sessions.

const fs::path kPlugin = VELSARK_PLUGIN_PATH;
// The forwarding plugin file bears the real one's name in a folder of its own, so that the demo
// patch, which names velsark_fill, loads it when Pd's path leads there.
const fs::path kTracePlugin = VELSARK_TRACE_PLUGIN_PATH;
const fs::path kDemoPatch = VELSARK_GEM_DEMO_PATCH;

// Each session opens the shipped demo patch through a link in its own folder, where the picture the
// patch names is the session's picture, and beside it a patch of its own (run-demo.pd.in) that taps
// the plugin's outlet and saves what the plugin returned.
struct Session {
    std::string name;
    cv::Mat picture;
    bool traced = false;  // loaded through the forwarding plugin file, which records every call
    fs::path dir;
    std::string pictureName;  // the demo's own picture's name
    gemtest::Outcome outcome;

    fs::path input() const { return dir / pictureName; }
    fs::path output() const { return dir / "out.png"; }
    fs::path demo() const { return dir / kDemoPatch.filename(); }
    fs::path runner() const { return dir / "run-demo.pd"; }
    fs::path log() const { return dir / "pd.log"; }
    fs::path trace() const { return dir / "calls.log"; }
};

Session session(const std::string& name, const cv::Mat& picture, bool traced = false) {
    Session made;
    made.name = name;
    made.picture = picture;
    made.traced = traced;
    return made;
}

std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Pd's patch syntax takes file names as bare atoms: no blanks, commas, semicolons or dollars.
bool fitsPatch(const std::string& path) { return path.find_first_of(" \t,;$\\{}") == std::string::npos; }

// Where the demo patch's plugin sits, and the picture it shows: the runner patch taps the plugin by
// its number, as Pd counts the boxes of a patch.
struct DemoWiring {
    int plugin = 0, boxes = 0;
    std::string picture;
};

DemoWiring findWiring(const gemtest::Patch& demo) {
    const std::optional<int> image = demo.object("pix_image"), plugin = demo.object("pix_freeframe", kPlugin.stem().string());
    if (!image || !plugin)
        throw std::runtime_error("the demo patch needs one pix_image and one pix_freeframe " + kPlugin.stem().string());
    const std::vector<std::string>& source = demo.boxes[*image].atoms;
    // Lossless, so that the session's picture reaches Gem exactly as the test wrote it.
    if (source.size() != 2 || fs::path(source[1]).extension() != ".png")
        throw std::runtime_error("the demo patch's pix_image does not name one PNG picture");
    return {*plugin, static_cast<int>(demo.boxes.size()), source[1]};
}

void prepare(Session& run, const DemoWiring& demo) {
    fs::create_directories(run.dir);
    run.pictureName = demo.picture;
    cv::imwrite(run.input().string(), run.picture);
    fs::create_symlink(kDemoPatch, run.demo());
    writeText(run.runner(), fill(gemtest::readFile(VELSARK_GEM_PATCH_DIR "/run-demo.pd.in"),
                                 {{"@DEMO@", run.demo().filename().string()},
                                  {"@PLUGIN@", std::to_string(demo.plugin)},
                                  // The boxes the runner adds to the demo take the next numbers.
                                  {"@TAP@", std::to_string(demo.boxes)},
                                  {"@WRITE@", std::to_string(demo.boxes + 1)},
                                  {"@OUT@", run.output().string()}}));
}

gemtest::Child startPd(const Session& run, const std::string& display) {
    const fs::path& plugin = run.traced ? kTracePlugin : kPlugin;
    std::vector<std::string> env = {"DISPLAY=" + display};
    if (run.traced) {
        env.push_back("VELSARK_TRACE_TARGET=" + kPlugin.string());
        env.push_back("VELSARK_TRACE_LOG=" + run.trace().string());
    }
    return gemtest::Child::start({"pd", "-noprefs", "-batch", "-nogui", "-noaudio", "-nomidi", "-stderr", "-path",
                                  plugin.parent_path().string(), "-lib", "Gem", "-open", run.demo().string(),
                                  "-open", run.runner().string()},
                                 env, run.dir.string(), run.log().string());
}

// All sessions run at once on one private display; each takes a few seconds at most.
struct AllSessions {
    std::vector<Session> runs;
    std::string setupFailure;  // empty when every session could be started

    Session& named(const std::string& name) {
        return *std::find_if(runs.begin(), runs.end(), [&](const Session& r) { return r.name == name; });
    }
};

AllSessions runAll() {
    AllSessions s;
    s.runs.push_back(session("shapes", shapesPicture()));
    s.runs.push_back(session("odd_width", oddWidthPicture()));
    s.runs.push_back(session("large", largePicture()));
    s.runs.push_back(session("shapes_traced", shapesPicture(), true));
    const fs::path work = VELSARK_GEM_WORK_DIR;
    std::error_code ignored;
    fs::remove_all(work, ignored);
    if (!fitsPatch(work.string())) {
        s.setupFailure = "a Pd patch cannot name this path (blank, comma, semicolon or dollar in it): " + work.string();
        return s;
    }
    fs::create_directories(work);
    try {
        const DemoWiring demo = findWiring(gemtest::parsePatch(gemtest::readFile(kDemoPatch.string())));
        for (Session& run : s.runs) {
            run.dir = work / run.name;
            prepare(run, demo);
        }
        gemtest::XvfbDisplay display((work / "xvfb.log").string());
        std::vector<gemtest::Child> pds;
        for (const Session& run : s.runs) pds.push_back(startPd(run, display.name()));
        const gemtest::Clock::time_point deadline = gemtest::Clock::now() + std::chrono::seconds(90);
        for (size_t i = 0; i < pds.size(); ++i) s.runs[i].outcome = pds[i].waitUntil(deadline);
    } catch (const std::exception& e) {
        s.setupFailure = e.what();
    }
    return s;
}

// The sessions run once, on first use, for every check of both suites.
AllSessions& sessions() {
    static AllSessions all = runAll();
    return all;
}

class GemHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sessions().setupFailure.empty()) FAIL() << "The Pd + Gem sessions did not run: " << sessions().setupFailure;
    }
};

// ---- Checks.

// What the documentation says of the demo: it opens a window, and shows its picture through the plugin
// on a textured rectangle; the picture ships beside it.
TEST(GemDemoPatch, ShowsItsPictureThroughThePluginOnATexturedRectangle) {
    const gemtest::Patch demo = gemtest::parsePatch(gemtest::readFile(kDemoPatch.string()));
    const std::optional<int> loadbang = demo.object("loadbang"), window = demo.object("gemwin"),
                             head = demo.object("gemhead"), image = demo.object("pix_image"),
                             plugin = demo.object("pix_freeframe", "velsark_fill"),
                             texture = demo.object("pix_texture"), rectangle = demo.object("rectangle");
    ASSERT_TRUE(loadbang && window && head && image && plugin && texture && rectangle);
    const auto create = std::find_if(demo.boxes.begin(), demo.boxes.end(), [](const gemtest::PatchBox& box) {
        return box.kind == "msg" && box.atoms == std::vector<std::string>{"create", "\\,", "1"};
    });
    ASSERT_NE(create, demo.boxes.end()) << "no [create, 1( message for the window";
    const int createAt = static_cast<int>(create - demo.boxes.begin());
    EXPECT_TRUE(demo.connected(*loadbang, 0, createAt, 0));
    EXPECT_TRUE(demo.connected(createAt, 0, *window, 0));
    EXPECT_TRUE(demo.connected(*head, 0, *image, 0));
    EXPECT_TRUE(demo.connected(*image, 0, *plugin, 0));
    EXPECT_TRUE(demo.connected(*plugin, 0, *texture, 0));
    EXPECT_TRUE(demo.connected(*texture, 0, *rectangle, 0));
    const std::vector<std::string>& source = demo.boxes[*image].atoms;
    ASSERT_EQ(source.size(), 2u) << "pix_image names its picture";
    EXPECT_TRUE(fs::is_regular_file(kDemoPatch.parent_path() / source[1])) << source[1] << " is not beside the patch";
}

TEST_F(GemHost, EverySavedPictureIsTheDefaultsAnswerForItsInput) {
    for (const Session& run : sessions().runs) {
        SCOPED_TRACE(run.name + " (Pd log: " + run.log().string() + ")");
        const cv::Mat saved = cv::imread(run.output().string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(saved.empty()) << "Gem saved no picture; Pd " << run.outcome.describe() << ", log:\n"
                                    << gemtest::readFile(run.log().string());
        ASSERT_EQ(saved.cols, run.picture.cols);
        ASSERT_EQ(saved.rows, run.picture.rows);
        ASSERT_TRUE(saved.channels() == 3 || saved.channels() == 4);
        const cv::Mat expected = defaultsAnswer(asGemHandsIt(run.input().string()));
        const Mismatches wrong = compareSaved(saved, expected);
        EXPECT_EQ(wrong.count, 0) << "pixels that differ from the expected black-and-white picture:\n"
                                  << wrong.firstFew;
    }
}

// Worked values for the shapes picture, independent of OpenCV's conversion: the plugin weighs the
// first channel 0.114 and the third 0.299, and Gem's first channel is red.
TEST_F(GemHost, ShapesComeBackAsWorkedOut) {
    const cv::Mat saved = cv::imread(sessions().named("shapes").output().string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(saved.empty());
    struct Spot {
        const char* what;
        cv::Point at;
        int expected;
    };
    const Spot spots[] = {
        {"red-heavy background: 0.114*255 + 0.587*100 = 88", {5, 5}, 0},
        {"blue-heavy disc: 0.299*255 + 0.587*100 = 135", {40, 50}, 255},
        {"white frame", {92, 10}, 255},
        {"black inside the frame", {120, 24}, 0},
        {"green ellipse: 0.587*220 + 0.413*40 = 146", {120, 60}, 255},
        {"gray 127, not above 127.5", {75, 100}, 0},
        {"gray 128, above 127.5", {85, 100}, 255},
    };
    for (const Spot& spot : spots)
        EXPECT_EQ(int(saved.at<uint8_t>(spot.at)), spot.expected) << spot.what << " at " << spot.at;
}

// The pixel check above uses Gem's order (red first); this shows that the shapes picture tells the
// two orders apart, so passing it really says which order the plugin was given.
TEST_F(GemHost, ShapesPictureTellsTheChannelOrdersApart) {
    const Session& run = sessions().named("shapes");
    const cv::Mat asHanded = defaultsAnswer(asGemHandsIt(run.input().string()));
    const cv::Mat asExpected = answerInTrueOrder(run.input().string());
    EXPECT_GT(cv::countNonZero(asHanded != asExpected), 1000);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Words by which Pd and Gem's pix_freeframe report that a plugin or an object failed.
const char* const kFailureWords[] = {"error",       "couldn't",    "could not",   "unable", "failed",
                                     "no plugin",   "no instance", "unsupported", "instaniate"};

TEST_F(GemHost, PdLoadsThePluginLogsNoErrorAndExitsCleanly) {
    for (const Session& run : sessions().runs) {
        SCOPED_TRACE(run.name + " (Pd log: " + run.log().string() + ")");
        EXPECT_TRUE(run.outcome.clean()) << "Pd " << run.outcome.describe();
        const std::string log = gemtest::readFile(run.log().string());
        // Gem prints these once it has read the information record and every parameter name.
        EXPECT_NE(log.find("FF-API: 2.201"), std::string::npos) << log;
        EXPECT_NE(log.find("param#7: Max Countours"), std::string::npos) << log;
        for (const std::string& line : linesOf(log)) {
            for (const char* word : kFailureWords)
                EXPECT_EQ(lowercase(line).find(word), std::string::npos) << "Pd's log: " << line;
        }
    }
}

// One plugMain call as the forwarding plugin file recorded it: the 8-byte words in and out.
struct Call {
    uint32_t code = 0;
    uint64_t input = 0;
    uint64_t instance = 0;
    uint64_t answer = 0;
    std::optional<VideoInfoStruct> format;  // instantiate's record
};

std::vector<Call> readCalls(const std::string& path) {
    std::vector<Call> calls;
    for (const std::string& line : linesOf(gemtest::readFile(path))) {
        std::istringstream in(line);
        std::string tag;
        Call call;
        in >> tag >> call.code >> std::hex >> call.input >> call.instance >> call.answer >> std::dec;
        if (tag != "call" || in.fail()) continue;
        VideoInfoStruct format{};
        if (in >> tag && tag == "format" &&
            in >> format.frameWidth >> format.frameHeight >> format.bitDepth >> format.orientation)
            call.format = format;
        calls.push_back(call);
    }
    return calls;
}

uint32_t low(uint64_t word) { return static_cast<uint32_t>(word); }
uint32_t high(uint64_t word) { return static_cast<uint32_t>(word >> 32); }

class GemCalls : public GemHost {
protected:
    void SetUp() override {
        GemHost::SetUp();
        if (HasFatalFailure()) return;
        const Session& run = sessions().named("shapes_traced");
        calls_ = readCalls(run.trace().string());
        ASSERT_FALSE(calls_.empty()) << "no call recorded in " << run.trace() << "; Pd log:\n"
                                     << gemtest::readFile(run.log().string());
    }
    std::vector<Call> calls_;
};

// Gem instantiates on the first frame, asks for 32-bit frames, processes with the identifier it was
// given, and tears down (deinstantiate, then deinitialise) when the patch closes.
TEST_F(GemCalls, GemRunsOne32BitFrameAndTearsDownWhenThePatchCloses) {
    const Session& run = sessions().named("shapes_traced");
    std::vector<size_t> instantiates, frames, deinstantiates;
    for (size_t i = 0; i < calls_.size(); ++i) {
        if (calls_[i].code == FF_INSTANTIATE) instantiates.push_back(i);
        if (calls_[i].code == FF_PROCESSFRAME) frames.push_back(i);
        if (calls_[i].code == FF_DEINSTANTIATE) deinstantiates.push_back(i);
    }
    ASSERT_EQ(instantiates.size(), 1u);
    const Call& created = calls_[instantiates[0]];
    ASSERT_TRUE(created.format.has_value());
    EXPECT_EQ(created.format->frameWidth, static_cast<uint32_t>(run.picture.cols));
    EXPECT_EQ(created.format->frameHeight, static_cast<uint32_t>(run.picture.rows));
    EXPECT_EQ(created.format->bitDepth, 2u) << "Gem did not take 32-bit frames";
    const uint64_t id = created.answer;
    EXPECT_NE(low(id), 0u);
    EXPECT_NE(low(id), FF_FAIL);

    ASSERT_FALSE(frames.empty());
    EXPECT_GT(frames.front(), instantiates[0]);
    for (size_t i : frames) {
        EXPECT_EQ(calls_[i].instance, id);
        EXPECT_EQ(calls_[i].answer, 0u) << "process frame failed";
    }

    ASSERT_EQ(deinstantiates.size(), 1u) << "closing the patch did not release the instance";
    const Call& released = calls_[deinstantiates[0]];
    EXPECT_GT(deinstantiates[0], frames.back());
    EXPECT_EQ(released.instance, id);
    EXPECT_EQ(released.answer, 0u);

    EXPECT_EQ(calls_.back().code, FF_DEINITIALISE);
    EXPECT_EQ(calls_.back().answer, 0u);
}

// Gem probes the type one past the last parameter, and that must fail; every other answer is a
// success. Gem compares 8-byte answers with 0xFFFFFFFF, so number answers carry nothing in the upper
// half, whatever junk Gem left in the upper half of its own number words.
TEST_F(GemCalls, OnlyTheProbePastTheLastParameterFailsAndNumberAnswersAreClean) {
    const uint32_t numberCodes[] = {FF_INITIALISE,   FF_DEINITIALISE,   FF_PROCESSFRAME,        FF_GETNUMPARAMETERS,
                                    FF_GETPARAMETERDEFAULT, FF_SETPARAMETER, FF_GETPARAMETER,   FF_GETPLUGINCAPS,
                                    FF_INSTANTIATE,  FF_DEINSTANTIATE,  FF_GETPARAMETERTYPE};
    for (const Call& call : calls_) {
        SCOPED_TRACE("code " + std::to_string(call.code) + ", input word " + std::to_string(call.input));
        if (low(call.answer) == FF_FAIL) {
            EXPECT_EQ(call.code, FF_GETPARAMETERTYPE);
            EXPECT_EQ(low(call.input), 8u);
        }
        if (std::find(std::begin(numberCodes), std::end(numberCodes), call.code) != std::end(numberCodes)) {
            EXPECT_EQ(high(call.answer), 0u);
        }
    }
}

}  // namespace
