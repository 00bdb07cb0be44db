// Raw OSC as a client receives it: liblo's oscdump decodes the encoder's datagrams, a raw socket
// keeps them as they arrived. The plugin's values must arrive unchanged, every blob (every selected
// blob, with its track, when the host selects) and every outline point once, in datagrams that each
// stand on their own.
#include "live_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

using namespace velsark;  // live::

namespace {

using livetest::OscLine;

// Builds a frame whose blobs each have different values, so a swapped, lost or repeated one shows
// up in the comparison. The outlines lie end to end in contoursX and contoursY, with binSize
// giving each blob's share. The selected and track lists stay empty, which the checks below read
// as every blob sent, with track 0.
live::Frame frameWith(size_t blobs, int64_t number, double seconds) {
    live::Frame f;
    f.number = number;
    f.seconds = seconds;
    f.frameWidth = 1280;
    f.frameHeight = 720;
    for (size_t k = 0; k < blobs; ++k) {
        const float t = float(k);
        // Ids start at 10, so an id can't pass for the blob's index.
        f.spreads.id.push_back(t + 10);
        f.spreads.x.push_back(-0.5f + 0.000731f * t);
        f.spreads.y.push_back(0.25f - 0.000417f * t);
        f.spreads.width.push_back(0.01f + 0.00001f * t);
        f.spreads.height.push_back(0.03f + 0.00002f * t);
        f.spreads.orientation.push_back(-0.25f + 0.0013f * t);
        f.spreads.area.push_back(0.0001f * (1 + t));
        // Between 4 and 12 points: blob 0 has 4, blob 8 has 12, blob 9 has 4 again.
        const size_t points = 4 + k % 9;
        f.spreads.binSize.push_back(float(points));
        for (size_t p = 0; p < points; ++p) {
            f.spreads.contoursX.push_back(f.spreads.x.back() + 0.001f * float(p));
            f.spreads.contoursY.push_back(f.spreads.y.back() - 0.002f * float(p));
        }
    }
    return f;
}

// oscdump prints floats with six decimals.
std::string printed(float v) {
    // Room for any finite float: a sign, 39 digits, the point, six decimals and the terminator
    // make 48 bytes.
    char text[64];
    std::snprintf(text, sizeof text, "%f", double(v));
    return text;
}

// The same frame as two receivers saw it: decoded by oscdump, and as raw bytes.
struct Arrived {
    std::vector<OscLine> messages;
    std::vector<std::vector<uint8_t>> datagrams;
};

Arrived sendFrame(const live::Frame& frame, live::OscOptions options) {
    live::OscEncoder encoder(options);
    live::Datagrams out;
    encoder.encode(frame, out);
    // The number of messages tells the dump when to stop waiting. Each bundle has 16 bytes of
    // head, then elements led by a four-byte size: one of 44 bytes at offset 16 puts the next at
    // 16 + 4 + 44 = 64.
    size_t messages = 0;
    for (size_t k = 0; k < out.count(); ++k)
        for (size_t at = 16; at < out.size(k); at += 4 + livetest::bigEndian(out.data(k) + at)) ++messages;
    // Both receivers must be bound before anything is sent, as UDP doesn't keep datagrams for a
    // port nobody holds.
    livetest::OscDump dump;
    livetest::Socket raw;
    livetest::sendPaced(out, {dump.port(), raw.port()});
    // Braces evaluate left to right, so the raw datagrams wait in their socket's buffer until
    // oscdump has printed its messages.
    return {dump.messages(messages, std::chrono::milliseconds(15000)), raw.receive()};
}

// Every datagram: one immediate bundle opening with the frame's message, part k of n; then the
// blobs in order with the plugin's values, and every outline point once.
void expectWholeFrame(const live::Frame& frame, const Arrived& a, bool contours, size_t mtu) {
    std::vector<size_t> sent;  // the blobs that go, in the plugin's order
    for (size_t d = 0; d < frame.spreads.blobs(); ++d)
        if (frame.selected.empty() || frame.selected[d]) sent.push_back(d);
    const size_t parts = a.datagrams.size();
    // A failed ASSERT leaves only this function; the calling test runs on.
    ASSERT_GE(parts, 1u);
    for (const auto& d : a.datagrams) {
        EXPECT_TRUE(livetest::immediateBundle(d));
        EXPECT_LE(d.size(), mtu);
    }
    // Both counters run on across datagrams, so the messages must come in the order they were
    // sent.
    size_t part = 0, nextBlob = 0;
    std::map<int, std::vector<std::pair<std::string, std::string>>> outlines;
    for (const OscLine& m : a.messages) {
        if (m.address == "/velsark/frame") {
            ASSERT_EQ(m.types, "ifiii");
            EXPECT_EQ(m.args[0], std::to_string(frame.number));
            EXPECT_EQ(m.args[1], printed(float(frame.seconds)));
            EXPECT_EQ(m.args[2], std::to_string(sent.size()));
            // Parts count from 0: three datagrams carry 0, 1 and 2, each with a total of 3.
            EXPECT_EQ(m.args[3], std::to_string(part++));
            EXPECT_EQ(m.args[4], std::to_string(parts));
        } else if (m.address == "/velsark/blob") {
            ASSERT_EQ(m.types, "iffffffi");
            ASSERT_LT(nextBlob, sent.size());
            const live::Spreads& s = frame.spreads;
            const size_t d = sent[nextBlob++];
            EXPECT_EQ(m.args[0], std::to_string(int(s.id[d])));
            // Compared as printed text, so a NaN matches itself, which it wouldn't as a number.
            const float values[] = {s.x[d], s.y[d], s.width[d], s.height[d], s.orientation[d], s.area[d]};
            for (size_t k = 0; k < 6; ++k) EXPECT_EQ(m.args[k + 1], printed(values[k])) << "blob " << d << " value " << k;
            EXPECT_EQ(m.args[7], std::to_string(d < frame.track.size() ? frame.track[d] : 0)) << "blob " << d << "'s track";
        } else if (m.address == "/velsark/contour") {
            ASSERT_GE(m.types.size(), 4u);
            EXPECT_EQ(m.types, "ii" + std::string(m.types.size() - 2, 'f'));
            auto& points = outlines[std::stoi(m.args[0])];
            // The second argument is the index of the chunk's first point, so it must equal the
            // number of points already gathered for that blob.
            EXPECT_EQ(size_t(std::stoi(m.args[1])), points.size()) << "chunks in order, none lost";
            for (size_t k = 2; k + 1 < m.args.size(); k += 2) points.emplace_back(m.args[k], m.args[k + 1]);
        } else {
            ADD_FAILURE() << "unexpected address " << m.address;
        }
    }
    EXPECT_EQ(part, parts);
    EXPECT_EQ(nextBlob, sent.size());
    if (!contours) {
        EXPECT_TRUE(outlines.empty());
        return;
    }
    EXPECT_EQ(outlines.size(), sent.size()) << "the outlines of the blobs sent, no others";
    // Where the current blob's points start in the contour spreads. It must advance past
    // unselected blobs too: with 4, 5 and 6 points and blob 1 left out, blob 2 still starts at 9.
    size_t first = 0;
    for (size_t d = 0; d < frame.spreads.blobs(); ++d) {
        const size_t n = size_t(frame.spreads.binSize[d]);
        if (!frame.selected.empty() && !frame.selected[d]) {
            first += n;
            continue;
        }
        // A missing id yields an empty list here, which the size check then reports.
        const auto& points = outlines[int(frame.spreads.id[d])];
        ASSERT_EQ(points.size(), n) << "blob " << d;
        for (size_t p = 0; p < n; ++p) {
            EXPECT_EQ(points[p].first, printed(frame.spreads.contoursX[first + p]));
            EXPECT_EQ(points[p].second, printed(frame.spreads.contoursY[first + p]));
        }
        first += n;
    }
}

TEST(Osc, AFewBlobsWithOutlinesInOneDatagram) {
    live::Frame frame = frameWith(3, 12, 0.4);
    frame.spreads.width[1] = std::numeric_limits<float>::quiet_NaN();  // sent as the plugin gave it
    const Arrived a = sendFrame(frame, {live::kDefaultMtu, true});
    ASSERT_EQ(a.datagrams.size(), 1u);
    expectWholeFrame(frame, a, true, live::kDefaultMtu);
    // Message 0 is the header, 1 and 2 are blob 0 and its outline, so 3 is blob 1; its argument 3,
    // after id, x and y, is the width.
    EXPECT_EQ(a.messages.at(3).args.at(3), "nan");
}

// A host that selects and tracks: a third of the blobs left out (their outlines too, which sit
// between the others' in the spreads), every other one sent with a track.
TEST(Osc, OnlyTheSelectedBlobsGoWithTheirTracks) {
    live::Frame frame = frameWith(300, 7, 1.5);
    for (size_t d = 0; d < 300; ++d) {
        frame.selected.push_back(d % 3 != 1);
        // Selection and track overlap in every combination: blob 0 goes with track 1000, blob 3
        // goes with 0, and blob 4 stays behind despite its track 1004.
        frame.track.push_back(d % 2 == 0 ? int32_t(1000 + d) : 0);
    }
    const Arrived a = sendFrame(frame, {live::kDefaultMtu, true});
    expectWholeFrame(frame, a, true, live::kDefaultMtu);
}

TEST(Osc, AThousandBlobsSplitAtTheMtu) {
    const live::Frame frame = frameWith(1000, 90000, 3000.125);
    for (const bool contours : {false, true}) {
        SCOPED_TRACE(contours ? "with outlines" : "blobs only");
        const Arrived a = sendFrame(frame, {live::kDefaultMtu, contours});
        // A lower bound only, to prove that the frame really was split.
        EXPECT_GT(a.datagrams.size(), contours ? 100u : 40u);
        expectWholeFrame(frame, a, contours, live::kDefaultMtu);
    }
}

// A blob message takes 60 bytes plus its 4-byte size, so 1000 of them, the 16-byte head and the
// 48-byte frame element make 64064 bytes, within UDP's limit of 65507 over IPv4. Outlines would
// exceed it, so they are off.
TEST(Osc, AThousandBlobsInOneLargeDatagram) {
    const live::Frame frame = frameWith(1000, 5, 0.2);
    const Arrived a = sendFrame(frame, {live::kOscMaxDatagram, false});
    ASSERT_EQ(a.datagrams.size(), 1u);
    expectWholeFrame(frame, a, false, live::kOscMaxDatagram);
}

// An empty frame still sends one datagram, part 0 of 1, announcing 0 blobs.
TEST(Osc, AFrameWithoutBlobsIsItsHeaderAlone) {
    const live::Frame frame = frameWith(0, 3, 0.1);
    const Arrived a = sendFrame(frame, {live::kDefaultMtu, true});
    ASSERT_EQ(a.messages.size(), 1u);
    expectWholeFrame(frame, a, true, live::kDefaultMtu);
}

// The lower limit itself is accepted; the large datagram test above uses the upper one.
TEST(Osc, AnMtuOutOfRangeIsRefused) {
    EXPECT_THROW(live::OscEncoder({live::kMinMtu - 1, false}), std::invalid_argument);
    EXPECT_THROW(live::OscEncoder({live::kOscMaxDatagram + 1, false}), std::invalid_argument);
    EXPECT_NO_THROW(live::OscEncoder({live::kMinMtu, true}));
}

// The smallest mtu still carries an outline longer than a datagram, in chunks.
TEST(Osc, AnOutlineLongerThanADatagramGoesInChunks) {
    live::Frame frame = frameWith(2, 1, 0.0);
    frame.spreads.binSize[1] = 150;
    // Blob 1 had 5 points and is the last, so appending 145 lengthens its outline alone: 4 + 150 =
    // 154 in all. The y list takes its size from the x list, already grown.
    frame.spreads.contoursX.resize(frame.spreads.contoursX.size() + 150 - 5, 0.125f);
    frame.spreads.contoursY.resize(frame.spreads.contoursX.size(), -0.375f);
    const Arrived a = sendFrame(frame, {live::kMinMtu, true});
    EXPECT_GT(a.datagrams.size(), 5u);
    expectWholeFrame(frame, a, true, live::kMinMtu);
}

}  // namespace
