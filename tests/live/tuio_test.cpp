// TUIO 1.1 as a client receives it: the encoder's datagrams go over UDP on loopback to liblo's
// oscdump, which decodes them, and to a raw socket that keeps each datagram as it arrived. Shapes
// drawn at a known place, size, angle and spin go through the built plugin first.
#include "live_support.h"
#include "built_plugin.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

using namespace velsark;  // hostkit::, live::

namespace {

using livetest::OscLine;
const double kPi = std::acos(-1.0);
const std::string kSource = "velsark@test";

// ---- Frames

struct Blob {
    float id, x, y, width, height, orientation, area;
};

live::Frame frameOf(int64_t number, double seconds, const std::vector<Blob>& blobs, int w = 640, int h = 480,
                    bool scaled = false) {
    live::Frame f;
    f.number = number;
    f.seconds = seconds;
    f.frameWidth = w;
    f.frameHeight = h;
    f.scaledValues = scaled;
    for (const Blob& b : blobs) {
        f.spreads.id.push_back(b.id);
        f.spreads.x.push_back(b.x);
        f.spreads.y.push_back(b.y);
        f.spreads.width.push_back(b.width);
        f.spreads.height.push_back(b.height);
        f.spreads.orientation.push_back(b.orientation);
        f.spreads.area.push_back(b.area);
    }
    return f;
}


// The plugin's spreads for a top-down picture, on an instance that lives across frames.
live::Frame throughPlugin(const hostkit::Instance& instance, const cv::Mat& picture, int64_t number, double seconds,
                          bool scaled) {
    std::vector<uint8_t> frame = hostkit::toHostFrame(picture);
    if (testsupport::processAnswer(instance, frame.data()) != 0) throw std::runtime_error("process frame failed");
    live::Frame f;
    f.number = number;
    f.seconds = seconds;
    f.frameWidth = picture.cols;
    f.frameHeight = picture.rows;
    f.scaledValues = scaled;
    f.spreads.x = instance.spread("X");
    f.spreads.y = instance.spread("Y");
    f.spreads.width = instance.spread("Width");
    f.spreads.height = instance.spread("Height");
    f.spreads.orientation = instance.spread("Orientation");
    f.spreads.area = instance.spread("Area");
    f.spreads.id = instance.spread("ID");
    f.spreads.contoursX = instance.spread("Contours X");
    f.spreads.contoursY = instance.spread("Contours Y");
    f.spreads.binSize = instance.spread("Contours BinSize");
    return f;
}

void drawBar(cv::Mat& picture, cv::Point2d centre, double length, double side, double degrees) {
    cv::Point2f corners[4];
    cv::RotatedRect(cv::Point2f(centre), cv::Size2f(float(length), float(side)), float(degrees)).points(corners);
    std::vector<cv::Point> polygon;
    for (const cv::Point2f& c : corners) polygon.emplace_back(int(std::lround(c.x * 256)), int(std::lround(c.y * 256)));
    cv::fillConvexPoly(picture, polygon, cv::Scalar::all(255), cv::LINE_8, 8);
}

// ---- What arrives

struct Bundle {
    std::string source;
    std::vector<int> alive;
    std::vector<OscLine> sets;
    int fseq = -1;
    const OscLine& set(int session) const {
        for (const OscLine& s : sets)
            if (std::stoi(s.args[1]) == session) return s;
        throw std::runtime_error("no set for session " + std::to_string(session));
    }
};

// oscdump's lines back into bundles: each must be source, alive, sets, fseq, in that order.
std::vector<Bundle> bundlesOf(const std::vector<OscLine>& lines) {
    std::vector<Bundle> bundles;
    for (size_t k = 0; k < lines.size();) {
        Bundle b;
        const auto expect = [&](const char* what, const char* types) {
            if (k >= lines.size() || lines[k].address != "/tuio/2Dblb" || lines[k].args.empty() || lines[k].args[0] != what ||
                (types != nullptr && lines[k].types != types))
                throw std::runtime_error(std::string("expected ") + what + " at message " + std::to_string(k));
            return lines[k++];
        };
        b.source = expect("source", "ss").args.at(1);
        const OscLine alive = expect("alive", nullptr);
        EXPECT_EQ(alive.types, "s" + std::string(alive.args.size() - 1, 'i'));
        for (size_t a = 1; a < alive.args.size(); ++a) b.alive.push_back(std::stoi(alive.args[a]));
        while (k < lines.size() && !lines[k].args.empty() && lines[k].args[0] == "set") {
            EXPECT_EQ(lines[k].types, "sifffffffffff");
            b.sets.push_back(lines[k++]);
        }
        b.fseq = std::stoi(expect("fseq", "si").args.at(1));
        bundles.push_back(b);
    }
    return bundles;
}

struct Received {
    std::vector<Bundle> bundles;                  // as oscdump decoded them
    std::vector<std::vector<uint8_t>> datagrams;  // as they arrived
};

// Sends every frame through the encoder to oscdump and to a raw socket.
Received sendThrough(live::TuioEncoder& encoder, const std::vector<live::Frame>& frames) {
    livetest::OscDump dump;
    livetest::Socket raw;
    live::UdpSender sender({livetest::target(dump.port()), livetest::target(raw.port())});
    live::Datagrams out;
    size_t messages = 0;
    Received r;
    for (const live::Frame& f : frames) {
        encoder.encode(f, out);
        sender.send(out);
        for (size_t k = 0; k < out.count(); ++k) {
            // Sets in this datagram: its messages less source, alive and fseq.
            size_t inside = 0;
            for (size_t at = 16; at < out.size(k); at += 4 + livetest::bigEndian(out.data(k) + at)) ++inside;
            messages += inside;
        }
        // A pause now and then, so that oscdump's socket buffer never overflows.
        std::this_thread::sleep_for(std::chrono::milliseconds(out.count() > 10 ? 20 : 1));
    }
    EXPECT_EQ(sender.errors(), 0u);
    r.bundles = bundlesOf(dump.messages(messages));
    r.datagrams = raw.receive();
    return r;
}

double field(const OscLine& set, size_t k) { return set.number(k); }  // 2: x ... 12: r
enum SetField { Sx = 2, Sy, Sa, Sw, Sh, Sf, SX, SY, SA, Sm, Sr };

double axisDegrees(double radians, double degrees) {
    double d = radians * 180 / kPi - degrees;
    d -= 180 * std::round(d / 180);
    return std::abs(d);
}

// ---- Tests

TEST(Tuio, DrawnBlobsArriveWithTheirPlaceSizeAndAngle) {
    for (const bool scaled : {false, true}) {
        SCOPED_TRACE(scaled ? "scaled" : "unscaled");
        const int w = 640, h = 480;
        cv::Mat picture(h, w, CV_8UC3, cv::Scalar::all(0));
        // An ellipse (full axes 220 x 70 at 30 degrees), a bar (160 x 24 at 125 degrees) and an upright
        // ellipse (200 x 60), whose direction the plugin's own measures round into noise.
        cv::ellipse(picture, cv::Point(200 * 256, 150 * 256), cv::Size(110 * 256, 35 * 256), 30, 0, 360, cv::Scalar::all(255),
                    cv::FILLED, cv::LINE_8, 8);
        drawBar(picture, {450, 330}, 160, 24, 125);
        cv::ellipse(picture, cv::Point(560, 130), cv::Size(100, 30), 90, 0, 360, cv::Scalar::all(255), cv::FILLED);
        hostkit::Instance instance(testsupport::builtPlugin(), w, h);
        instance.setParameter("Scaled Values", scaled ? 1.0f : 0.0f);
        live::TuioEncoder encoder({kSource});
        const Received r = sendThrough(encoder, {throughPlugin(instance, picture, 41, 0.0, scaled),
                                                 frameOf(42, 1 / 30.0, {}, w, h, scaled)});

        ASSERT_EQ(r.bundles.size(), 2u);
        ASSERT_EQ(r.datagrams.size(), 2u);
        for (const auto& d : r.datagrams) EXPECT_TRUE(livetest::immediateBundle(d));
        const Bundle& b = r.bundles[0];
        EXPECT_EQ(b.source, kSource);
        EXPECT_EQ(b.fseq, 41);
        ASSERT_EQ(b.alive.size(), 3u);
        EXPECT_EQ(std::set<int>(b.alive.begin(), b.alive.end()), (std::set<int>{1, 2, 3}));
        ASSERT_EQ(b.sets.size(), 3u);
        struct Truth {
            double cx, cy, major, minor, degrees, area;
        };
        const double bar = 4 / std::sqrt(12.0);
        const Truth truths[] = {{200, 150, 220, 70, 30, kPi * 110 * 35},
                                {450, 330, 160 * bar, 24 * bar, 125, 160 * 24},
                                {560, 130, 200, 60, 90, kPi * 100 * 30}};
        for (const Truth& t : truths) {
            // Each set is the one whose centre is this shape's.
            const auto at = std::find_if(b.sets.begin(), b.sets.end(), [&](const OscLine& s) {
                return std::abs(field(s, Sx) * w - t.cx) < 5 && std::abs(field(s, Sy) * h - t.cy) < 5;
            });
            ASSERT_NE(at, b.sets.end()) << "no blob at " << t.cx << ", " << t.cy;
            const OscLine& s = *at;
            EXPECT_NEAR(field(s, Sx) * w, t.cx, 0.3);
            EXPECT_NEAR(field(s, Sy) * h, t.cy, 0.3);
            EXPECT_LT(axisDegrees(field(s, Sa), t.degrees), 0.5);
            EXPECT_GE(field(s, Sa), 0.0);
            EXPECT_LT(field(s, Sa), 2 * kPi);
            EXPECT_NEAR(field(s, Sw) * w, t.major, 1.0);
            EXPECT_NEAR(field(s, Sh) * h, t.minor, 1.0);
            EXPECT_NEAR(field(s, Sf) * w * h, t.area, 0.02 * t.area);
            for (size_t k = SX; k <= Sr; ++k) EXPECT_EQ(field(s, k), 0.0) << "motion on a session's first frame, field " << k;
        }
        // A frame without blobs: source, an empty alive, fseq.
        EXPECT_EQ(r.bundles[1].source, kSource);
        EXPECT_TRUE(r.bundles[1].alive.empty());
        EXPECT_TRUE(r.bundles[1].sets.empty());
        EXPECT_EQ(r.bundles[1].fseq, 42);
    }
}

// A plugin ID that continues keeps its session; one that comes back after a gap, or that another
// object takes over far away (with a max jump), gets a new one; ids count up and never repeat.
TEST(Tuio, SessionsFollowThePluginIdsAcrossGapsAndJumps) {
    const double dt = 1 / 30.0;
    const auto frames = [&] {
        std::vector<live::Frame> f;
        const auto mover = [](int k) { return Blob{0, -0.3f + 0.01f * float(k), 0.1f, 0.02f, 0.1f, 0.0f, 0.002f}; };
        const Blob other{1, 0.4f, -0.2f, 0.03f, 0.08f, 0.1f, 0.003f};
        Blob elsewhere = other;  // a different object that took ID 1, 0.3 frame heights away
        elsewhere.x = 0.1f;
        f.push_back(frameOf(0, 0 * dt, {mover(0), other}));
        f.push_back(frameOf(1, 1 * dt, {mover(1), other}));
        f.push_back(frameOf(2, 2 * dt, {mover(2)}));  // ID 1 leaves
        f.push_back(frameOf(3, 3 * dt, {mover(3), other}));  // and comes back: a new session
        f.push_back(frameOf(4, 4 * dt, {mover(4), elsewhere}));  // taken over without a gap
        return f;
    }();

    for (const double maxJump : {0.0, 0.1}) {
        SCOPED_TRACE("max jump " + std::to_string(maxJump));
        live::TuioEncoder encoder({kSource, live::kDefaultMtu, 200, maxJump});
        const Received r = sendThrough(encoder, frames);
        ASSERT_EQ(r.bundles.size(), 5u);
        const std::vector<std::vector<int>> alive = {{1, 2}, {1, 2}, {1}, {1, 3}, {1, maxJump > 0 ? 4 : 3}};
        for (size_t k = 0; k < 5; ++k) {
            EXPECT_EQ(r.bundles[k].alive, alive[k]) << "frame " << k;
            EXPECT_EQ(r.bundles[k].fseq, int(k));
        }
        // The mover: 0.01 frame heights a frame is 0.0075 frame widths, 0.225 a second.
        const double vx = 0.01 * 480 / 640 / dt;
        const OscLine first = r.bundles[0].set(1), second = r.bundles[1].set(1), third = r.bundles[2].set(1);
        EXPECT_EQ(field(first, SX), 0.0);
        EXPECT_EQ(field(first, Sm), 0.0);
        EXPECT_NEAR(field(second, SX), vx, 1e-4);
        EXPECT_NEAR(field(second, SY), 0.0, 1e-6);
        EXPECT_NEAR(field(second, Sm), vx / dt, 1e-2);  // from a speed of 0, as the reference client computes it
        EXPECT_NEAR(field(third, SX), vx, 1e-4);
        EXPECT_NEAR(field(third, Sm), 0.0, 1e-2);
        // A new session starts at rest.
        EXPECT_EQ(field(r.bundles[3].set(3), SX), 0.0);
        const OscLine& taken = r.bundles[4].set(maxJump > 0 ? 4 : 3);
        if (maxJump > 0) {
            EXPECT_EQ(field(taken, SX), 0.0);
        } else {
            EXPECT_NEAR(field(taken, SX), -0.3 * 480 / 640 / dt, 1e-3);  // the jump read as motion
        }
    }
}

// Blobs of 250 with room for 200: the largest by area go, ties to the earlier blob; every bundle
// of the frame repeats source and the whole alive list and carries the fseq; no datagram is above
// the mtu or above 4096 bytes, even when the mtu asks for more.
TEST(Tuio, ManyBlobsAreCappedAndSplitIntoWholeBundles) {
    std::vector<Blob> blobs;
    for (int k = 0; k < 250; ++k) {
        // Each area three times, so that a tie straddles the 200th place.
        const float area = 0.0001f * float((k * 37) % 83 + 1);
        blobs.push_back({float(k), -0.6f + 0.005f * float(k), 0.0f, 0.01f, 0.02f, 0.0f, area});
    }
    std::vector<size_t> byArea(blobs.size());
    std::iota(byArea.begin(), byArea.end(), 0);
    std::stable_sort(byArea.begin(), byArea.end(), [&](size_t a, size_t b) { return blobs[a].area > blobs[b].area; });
    const std::set<size_t> largest(byArea.begin(), byArea.begin() + 200);

    for (const size_t mtu : {size_t(1472), size_t(9000)}) {
        SCOPED_TRACE("mtu " + std::to_string(mtu));
        live::TuioEncoder encoder({kSource, mtu, 200, 0});
        const Received r = sendThrough(encoder, {frameOf(7, 0, blobs)});
        ASSERT_GT(r.bundles.size(), 1u);
        ASSERT_EQ(r.datagrams.size(), r.bundles.size());
        for (const auto& d : r.datagrams) {
            EXPECT_LE(d.size(), std::min(mtu, size_t(4096)));
            EXPECT_TRUE(livetest::immediateBundle(d));
        }
        if (mtu > 4096) {
            EXPECT_GT(r.datagrams[0].size(), 3500u);  // the cap is used, not the default
        }
        std::multiset<int> sessions;
        std::set<size_t> sent;
        for (const Bundle& b : r.bundles) {
            EXPECT_EQ(b.source, kSource);
            EXPECT_EQ(b.fseq, 7);
            EXPECT_EQ(b.alive, r.bundles[0].alive);
            for (const OscLine& s : b.sets) {
                sessions.insert(std::stoi(s.args[1]));
                sent.insert(size_t(std::lround(((field(s, Sx) - 0.5) * 640 / 480 + 0.6) / 0.005)));  // its blob
            }
        }
        EXPECT_EQ(r.bundles[0].alive.size(), 200u);
        EXPECT_EQ(sessions, std::multiset<int>(r.bundles[0].alive.begin(), r.bundles[0].alive.end()));
        EXPECT_EQ(sent, largest);
    }
}

TEST(Tuio, SettingsThatCannotWorkAreRefused) {
    EXPECT_GE(live::tuioBlobsFitting(1472, kSource), 200u);
    EXPECT_THROW(live::TuioEncoder({kSource, 1472, 1000, 0}), std::invalid_argument);  // 1000 ids need 5 KB
    EXPECT_THROW(live::TuioEncoder({kSource, 100, 1, 0}), std::invalid_argument);
    EXPECT_THROW(live::TuioEncoder({kSource, 1472, 10, -0.5}), std::invalid_argument);
    EXPECT_NO_THROW(live::TuioEncoder({kSource, 65507, live::tuioBlobsFitting(4096, kSource), 0}));
    EXPECT_THROW(live::TuioEncoder({kSource, 65507, live::tuioBlobsFitting(4096, kSource) + 1, 0}), std::invalid_argument);
}

// A bar spinning at a known rate, below a quarter turn a frame (where the plugin's own Orientation
// cannot follow above 0.1 turn a frame): A is that rate, clockwise positive, and a turns with it,
// continuous modulo 2π.
TEST(Tuio, ASpinningBarGivesItsTurnsPerSecond) {
    struct Spin {
        double turnsPerFrame;
        bool scaled;
    };
    const double fps = 30;
    for (const Spin spin : {Spin{0.2, false}, Spin{-0.15, true}, Spin{0.05, true}}) {
        SCOPED_TRACE(std::to_string(spin.turnsPerFrame) + " turns a frame" + (spin.scaled ? ", scaled" : ""));
        const int w = 640, h = 480;
        hostkit::Instance instance(testsupport::builtPlugin(), w, h);
        instance.setParameter("Scaled Values", spin.scaled ? 1.0f : 0.0f);
        std::vector<live::Frame> frames;
        for (int k = 0; k < 12; ++k) {
            cv::Mat picture(h, w, CV_8UC3, cv::Scalar::all(0));
            drawBar(picture, {320, 240}, 220, 26, 11 + 360 * spin.turnsPerFrame * k);
            frames.push_back(throughPlugin(instance, picture, k, k / fps, spin.scaled));
        }
        live::TuioEncoder encoder({kSource});
        const Received r = sendThrough(encoder, frames);
        ASSERT_EQ(r.bundles.size(), frames.size());
        const double rate = spin.turnsPerFrame * fps;
        for (size_t k = 0; k < r.bundles.size(); ++k) {
            ASSERT_EQ(r.bundles[k].alive, std::vector<int>{1}) << "frame " << k;
            const OscLine& s = r.bundles[k].sets.at(0);
            EXPECT_GE(field(s, Sa), 0.0);
            EXPECT_LT(field(s, Sa), 2 * kPi);
            if (k == 0) continue;
            EXPECT_NEAR(field(s, SA), rate, 0.05) << "frame " << k;
            // The angle moved by the turn, modulo 2π, never by half a turn more.
            const OscLine& before = r.bundles[k - 1].sets.at(0);
            double step = field(s, Sa) - field(before, Sa);
            step -= 2 * kPi * std::round(step / (2 * kPi));
            EXPECT_NEAR(step, 2 * kPi * spin.turnsPerFrame, 0.5 * kPi / 180) << "frame " << k;
            if (k == 1) {
                EXPECT_NEAR(field(s, Sr), rate * fps, 2.0);  // from 0, as the reference computes it
            }
        }
    }
}

// A blob whose Width or Height is not a number is sent with w = h = 0 and its angle held (0 on a
// session's first frame), A = 0; it keeps its session, and TUIO never carries a NaN.
TEST(Tuio, ABlobWithoutAxesKeepsItsSessionAndAngle) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Blob good{5, 0.1f, 0.1f, 0.05f, 0.2f, 0.05f, 0.01f};
    Blob lost = good;
    lost.width = nan;
    Blob fresh{6, -0.3f, -0.1f, 0.04f, nan, 0.1f, 0.004f};
    live::TuioEncoder encoder({kSource});
    const Received r = sendThrough(encoder, {frameOf(0, 0.0, {good}), frameOf(1, 0.04, {lost, fresh}), frameOf(2, 0.08, {good, fresh})});
    ASSERT_EQ(r.bundles.size(), 3u);
    EXPECT_EQ(r.bundles[1].alive, (std::vector<int>{1, 2}));
    EXPECT_EQ(r.bundles[2].alive, (std::vector<int>{1, 2}));
    const OscLine &before = r.bundles[0].set(1), &held = r.bundles[1].set(1), &fresh1 = r.bundles[1].set(2);
    EXPECT_EQ(field(held, Sa), field(before, Sa));
    EXPECT_EQ(field(held, Sw), 0.0);
    EXPECT_EQ(field(held, Sh), 0.0);
    EXPECT_EQ(field(held, SA), 0.0);
    EXPECT_NEAR(field(held, Sx), field(before, Sx), 1e-6);
    EXPECT_NEAR(field(held, Sf), 0.01, 1e-6);
    EXPECT_EQ(field(fresh1, Sa), 0.0);
    EXPECT_EQ(field(fresh1, Sw), 0.0);
    // Back with axes: the same angle as before, no turn.
    EXPECT_NEAR(field(r.bundles[2].set(1), Sa), field(before, Sa), 1e-6);
    EXPECT_NEAR(field(r.bundles[2].set(1), SA), 0.0, 1e-6);
    for (const Bundle& b : r.bundles)
        for (const OscLine& s : b.sets)
            for (const std::string& a : s.args) EXPECT_EQ(a.find("nan"), std::string::npos);
}

// Round blobs have no direction: a disc and a square sliding along (the scene's disc sent A = -6.2
// turns a second from the rounding of its nearly equal axes) keep a = 0 and A = 0, frame after
// frame. When the disc stretches into an ellipse, a takes its angle without a turn, and turns with
// it from then on.
TEST(Tuio, RoundBlobsHoldTheirAngleAndDoNotTurn) {
    const int w = 640, h = 480;
    const double fps = 30;
    for (const bool scaled : {false, true}) {
        SCOPED_TRACE(scaled ? "scaled" : "unscaled");
        hostkit::Instance instance(testsupport::builtPlugin(), w, h);
        instance.setParameter("Scaled Values", scaled ? 1.0f : 0.0f);
        std::vector<live::Frame> frames;
        constexpr int kRound = 12;
        for (int k = 0; k < kRound + 2; ++k) {
            cv::Mat picture(h, w, CV_8UC3, cv::Scalar::all(0));
            const cv::Point disc(int((150 + 1.6 * k) * 16), 200 * 16);
            if (k < kRound) {
                cv::circle(picture, disc, 32 * 16, cv::Scalar::all(255), cv::FILLED, cv::LINE_AA, 4);
            } else {
                cv::ellipse(picture, disc, cv::Size(60 * 16, 25 * 16), 30 + 6 * (k - kRound), 0, 360, cv::Scalar::all(255), cv::FILLED,
                            cv::LINE_AA, 4);
            }
            cv::rectangle(picture, cv::Rect(400 + k, 300, 40, 40), cv::Scalar::all(255), cv::FILLED);
            frames.push_back(throughPlugin(instance, picture, k, k / fps, scaled));
        }
        live::TuioEncoder encoder({kSource});
        const Received r = sendThrough(encoder, frames);
        ASSERT_EQ(r.bundles.size(), frames.size());
        for (size_t k = 0; k < r.bundles.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            ASSERT_EQ(r.bundles[k].alive, (std::vector<int>{1, 2})) << "the disc and the square keep their sessions";
            for (const OscLine& s : r.bundles[k].sets) {
                const bool disc = field(s, Sx) * w < 300;
                if (!disc || k < kRound) {
                    EXPECT_EQ(field(s, Sa), 0.0);
                    EXPECT_EQ(field(s, SA), 0.0);
                    EXPECT_NEAR(field(s, Sw) * w, field(s, Sh) * h, 0.02 * field(s, Sh) * h) << "nearly equal axes";
                } else if (k == kRound) {
                    EXPECT_LT(axisDegrees(field(s, Sa), 30), 0.5);
                    EXPECT_EQ(field(s, SA), 0.0) << "a direction found is not a turn";
                } else {
                    EXPECT_LT(axisDegrees(field(s, Sa), 36), 0.5);
                    EXPECT_NEAR(field(s, SA), 6.0 / 360 * fps, 0.05);
                }
            }
        }
    }
}

}  // namespace
