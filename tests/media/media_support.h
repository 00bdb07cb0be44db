// What the media hosts' tests share: the clips and velsark-host's results on them (made by
// make-clips.sh), pictures compared byte for byte, spreads compared bit for bit, and the raw OSC that
// liblo's oscdump -r writes, read back into frames.
#pragma once

#include "host_support.h"
#include "live_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifndef VELSARK_MEDIA_CLIPS
#error "VELSARK_MEDIA_CLIPS names the folder make-clips.sh writes"
#endif

namespace mediatest {

namespace fs = std::filesystem;
using hosttest::Json;

inline const fs::path kClips = VELSARK_MEDIA_CLIPS;

// Every program a test starts inherits this environment: the element and the filter as built, and a
// GStreamer registry of this test program's own, so that parallel programs and the user's own
// registry stay apart. FREI0R_PATH holds the built filter alone (MLT and GStreamer then see no
// other frei0r filter).
inline const bool kBuiltPluginsInEnvironment = [] {
    setenv("GST_PLUGIN_PATH", VELSARK_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", VELSARK_GST_REGISTRY, 1);
    setenv("FREI0R_PATH", VELSARK_FREI0R_DIR, 1);
    return true;
}();

// Variables set (a value) or removed (none) for a scope, then put back.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> changes) {
        for (const auto& [name, value] : changes) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value) setenv(name, value->c_str(), 1);
            else unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A program from PATH, by name; the test fails when there is none.
inline std::string program(const std::string& name) {
    const std::string path = hosttest::findProgram(name);
    if (path.empty()) throw std::runtime_error(name + " is not on PATH");
    return path;
}
constexpr int kClipFrames = 40;
constexpr int kClipRate = 10;  // frames a second, as the references were run

// The clip's PNG files as a printf pattern, for ffmpeg, multifilesrc and MLT.
inline std::string clipPattern(const std::string& clip = "clip") { return (kClips / clip / "%06d.png").string(); }

// velsark-host's results on a clip: its spreads.jsonl and its returned frames.
struct Reference {
    explicit Reference(const std::string& name) : folder(kClips / name), spreads(hosttest::readJsonLines(folder / "spreads.jsonl")) {}
    cv::Mat picture(int frame) const {
        char file[32];
        std::snprintf(file, sizeof file, "%06d.png", frame);
        return cv::imread((folder / "frames" / file).string(), cv::IMREAD_COLOR);
    }
    std::vector<float> spread(int frame, const std::string& output) const { return hosttest::spreadOf(spreads.at(size_t(frame)), output); }
    fs::path folder;
    std::vector<Json> spreads;
};

// The plugin's ten outputs, as spreads.jsonl names them.
inline const std::vector<std::string>& outputNames() {
    static const std::vector<std::string> names = {"Contours X", "Contours Y", "Contours BinSize", "X",    "Y",
                                                   "Width",      "Height",     "Orientation",      "Area", "ID"};
    return names;
}

// Equal bit for bit (a NaN only equals a NaN of the same bits, as the file's null reads back).
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}

// Bytes of blue, green and red that differ between two top-down pictures of the same size (alpha, if
// one of them has it, is not compared); -1 when the sizes differ.
inline long differingBytes(const cv::Mat& picture, const cv::Mat& expected) {
    if (picture.size() != expected.size() || picture.empty()) return -1;
    cv::Mat a = picture, b = expected;
    if (a.channels() == 4) cv::cvtColor(a, a, cv::COLOR_BGRA2BGR);
    if (b.channels() == 4) cv::cvtColor(b, b, cv::COLOR_BGRA2BGR);
    const cv::Mat differs = a != b;
    return long(cv::countNonZero(differs.reshape(1)));
}

// ---- Raw OSC, as oscdump -r writes it: the messages one after another, no bundles.

struct OscBlob {
    int32_t id = 0;
    float x = 0, y = 0, width = 0, height = 0, orientation = 0, area = 0;
    int32_t track = 0;  // a host without a tracker (the frei0r filter) sends 0
};

struct OscFrame {
    int32_t frame = -1;
    float time = 0;
    int32_t blobs = 0, part = 0, parts = 0;
    std::vector<OscBlob> blobList;
};

// The /velsark/frame and /velsark/blob messages in order, a frame's parts put together; throws on
// anything else.
inline std::vector<OscFrame> readRawOsc(const std::string& bytes) {
    size_t at = 0;
    const auto word = [&]() {
        if (at + 4 > bytes.size()) throw std::runtime_error("raw OSC ends inside a message");
        const uint32_t w = livetest::bigEndian(reinterpret_cast<const uint8_t*>(bytes.data() + at));
        at += 4;
        return w;
    };
    const auto string = [&]() {
        const size_t end = bytes.find('\0', at);
        if (end == std::string::npos) throw std::runtime_error("raw OSC ends inside a string");
        std::string s = bytes.substr(at, end - at);
        at = (end + 4) & ~size_t(3);
        return s;
    };
    const auto f = [&]() {
        const uint32_t w = word();
        float v;
        std::memcpy(&v, &w, sizeof v);
        return v;
    };
    std::vector<OscFrame> frames;
    while (at < bytes.size()) {
        const std::string address = string(), types = string();
        if (address == "/probe") continue;
        if (address == "/velsark/frame" && types == ",ifiii") {
            OscFrame frame;
            frame.frame = int32_t(word());
            frame.time = f();
            frame.blobs = int32_t(word());
            frame.part = int32_t(word());
            frame.parts = int32_t(word());
            // A later part of the frame just received continues it.
            if (frame.part > 0 && !frames.empty() && frames.back().frame == frame.frame && frames.back().time == frame.time) continue;
            frames.push_back(frame);
        } else if (address == "/velsark/blob" && types == ",iffffffi" && !frames.empty()) {
            OscBlob b;
            b.id = int32_t(word());
            b.x = f();
            b.y = f();
            b.width = f();
            b.height = f();
            b.orientation = f();
            b.area = f();
            b.track = int32_t(word());
            frames.back().blobList.push_back(b);
        } else {
            throw std::runtime_error("unexpected OSC message " + address + " " + types);
        }
    }
    return frames;
}

// liblo's oscdump -r (raw, line-buffered: -rL, the one way its options combine) on a free port, known to be listening (it has dumped a
// probe sent to it).
class RawOscDump {
public:
    RawOscDump()
        : port_(livetest::freeUdpPort()),
          log_(livetest::tempPath("oscdump.raw")),
          process_({"oscdump", "-rL", std::to_string(port_)}, log_) {
        static const uint8_t probe[] = {'/', 'p', 'r', 'o', 'b', 'e', 0, 0, ',', 0, 0, 0};
        livetest::Socket sender;
        const bool ready = process_.waitFor(
            [&](const std::string& out) {
                sender.sendTo(port_, probe, sizeof probe);
                return out.find("/probe") != std::string::npos;
            },
            std::chrono::milliseconds(10000));
        if (!ready) throw std::runtime_error("oscdump did not start: " + process_.output());
    }
    ~RawOscDump() { std::remove(log_.c_str()); }
    uint16_t port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    // The frames received once `count` are in with all their blobs (or at the deadline).
    std::vector<OscFrame> frames(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
        std::vector<OscFrame> got;
        process_.waitFor(
            [&](const std::string& out) {
                got = readRawOsc(out);
                return got.size() >= count && got.back().blobList.size() >= size_t(got.back().blobs);
            },
            timeout);
        return got;
    }

private:
    uint16_t port_;
    std::string log_;
    livetest::Process process_;
};

// The OSC frame's blobs against velsark-host's spreads of one frame: every value bit for bit.
inline void expectBlobsEqualSpreads(const OscFrame& osc, const Reference& reference, int frame) {
    const auto x = reference.spread(frame, "X"), y = reference.spread(frame, "Y"), w = reference.spread(frame, "Width"),
               h = reference.spread(frame, "Height"), o = reference.spread(frame, "Orientation"), a = reference.spread(frame, "Area"),
               id = reference.spread(frame, "ID");
    ASSERT_EQ(osc.blobs, int32_t(x.size()));
    ASSERT_EQ(osc.blobList.size(), x.size());
    std::vector<float> gotX, gotY, gotW, gotH, gotO, gotA, gotId;
    for (const OscBlob& b : osc.blobList) {
        gotX.push_back(b.x);
        gotY.push_back(b.y);
        gotW.push_back(b.width);
        gotH.push_back(b.height);
        gotO.push_back(b.orientation);
        gotA.push_back(b.area);
        gotId.push_back(float(b.id));
    }
    EXPECT_TRUE(sameBits(gotX, x));
    EXPECT_TRUE(sameBits(gotY, y));
    EXPECT_TRUE(sameBits(gotW, w));
    EXPECT_TRUE(sameBits(gotH, h));
    EXPECT_TRUE(sameBits(gotO, o));
    EXPECT_TRUE(sameBits(gotA, a));
    EXPECT_TRUE(sameBits(gotId, id));
    for (const OscBlob& b : osc.blobList) EXPECT_EQ(b.track, 0) << "a filter without a tracker has no tracks";
}

}  // namespace mediatest
