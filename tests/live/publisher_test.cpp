// The publisher's thread between the analysis thread and the network: every frame out in order
// while the queue has room, the oldest waiting frame dropped when it has none (never the newest),
// and every frame's delay from arrival to leaving counted. Also run under ThreadSanitizer.
#include "live_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace velsark;  // live::
using namespace std::chrono_literals;

namespace {

live::Frame frameWith(int64_t number, size_t blobs, size_t points = 4) {
    live::Frame f;
    f.number = number;
    f.seconds = double(number) / 30;
    f.frameWidth = 1280;
    f.frameHeight = 720;
    f.arrival = live::Clock::now();
    for (size_t k = 0; k < blobs; ++k) {
        f.spreads.id.push_back(float(k));
        f.spreads.x.push_back(-0.5f + float(k % 100) / 100);
        f.spreads.y.push_back(0.4f - float(k / 100) / 100);
        f.spreads.width.push_back(0.01f);
        f.spreads.height.push_back(0.02f);
        f.spreads.orientation.push_back(0.1f);
        f.spreads.area.push_back(0.0002f);
        f.spreads.binSize.push_back(float(points));
        for (size_t p = 0; p < points; ++p) {
            f.spreads.contoursX.push_back(0.001f * float(p));
            f.spreads.contoursY.push_back(0.002f * float(p));
        }
    }
    return f;
}

// The frame number of a datagram: TUIO's fseq is its last word, OSC's frame its first argument.
int32_t tuioFrame(const std::vector<uint8_t>& d) { return int32_t(livetest::bigEndian(d.data() + d.size() - 4)); }
int32_t oscFrame(const std::vector<uint8_t>& d) { return int32_t(livetest::bigEndian(d.data() + 44)); }

// The addresses and first string arguments of the messages of a one-bundle datagram, "address arg".
std::vector<std::string> messagesOf(const std::vector<uint8_t>& d) {
    std::vector<std::string> found;
    for (size_t at = 16; at + 4 <= d.size(); at += 4 + livetest::bigEndian(d.data() + at)) {
        const char* address = reinterpret_cast<const char*>(d.data() + at + 4);
        const size_t typesAt = at + 4 + ((std::strlen(address) + 4) & ~size_t{3});
        const char* types = reinterpret_cast<const char*>(d.data() + typesAt);
        const size_t argumentsAt = typesAt + ((std::strlen(types) + 4) & ~size_t{3});
        found.push_back(std::string(address) + (types[1] == 's' ? " " + std::string(reinterpret_cast<const char*>(d.data() + argumentsAt)) : ""));
    }
    return found;
}

// TUIO's end: source, an alive list without ids, fseq.
bool isTuioEnd(const std::vector<uint8_t>& d) {
    if (messagesOf(d) != std::vector<std::string>{"/tuio/2Dblb source", "/tuio/2Dblb alive", "/tuio/2Dblb fseq"}) return false;
    const size_t alive = 16 + 4 + livetest::bigEndian(d.data() + 16);
    return livetest::bigEndian(d.data() + alive) == 12 + 4 + 8;  // "/tuio/2Dblb", ",s", "alive": no ids
}

TEST(Publisher, SendsEveryFrameInOrderWhileTheQueueHasRoom) {
    livetest::Socket tuio, osc;
    live::PublisherSetup setup;
    setup.tuioTargets = {livetest::target(tuio.port())};
    setup.tuio.source = "velsark@test";
    setup.oscTargets = {livetest::target(osc.port())};
    setup.queueLength = 64;
    live::Publisher publisher(setup);
    for (int k = 0; k < 20; ++k) publisher.publish(frameWith(k, 5));
    publisher.finish("end of input");

    const live::PublisherStats s = publisher.stats();
    EXPECT_EQ(s.framesSent, 20u);
    EXPECT_EQ(s.framesDropped, 0u);
    EXPECT_EQ(s.datagramsSent, 42u) << "a datagram a frame and target, and the end for each";
    EXPECT_EQ(s.sendErrors, 0u);
    EXPECT_EQ(s.delay.frames, 20u);
    EXPECT_GT(s.delay.median, 0.0);
    EXPECT_LE(s.delay.median, s.delay.p95);
    EXPECT_LE(s.delay.p95, s.delay.max);

    const auto tuioGot = tuio.receive(), oscGot = osc.receive();
    ASSERT_EQ(tuioGot.size(), 21u);
    ASSERT_EQ(oscGot.size(), 21u);
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(tuioFrame(tuioGot[size_t(k)]), k);
        EXPECT_EQ(oscFrame(oscGot[size_t(k)]), k);
    }
    // The end: a frame after the last one that holds no blob, and the reason the run ended.
    EXPECT_TRUE(isTuioEnd(tuioGot.back()));
    EXPECT_EQ(tuioFrame(tuioGot.back()), 20);
    EXPECT_EQ(messagesOf(oscGot.back()), std::vector<std::string>{"/velsark/end"});
    EXPECT_NE(std::string(oscGot.back().begin(), oscGot.back().end()).find("end of input"), std::string::npos);
    publisher.publish(frameWith(99, 1));  // after finish: dropped, not sent
    publisher.finish("end of input");     // and the end goes once
    EXPECT_EQ(publisher.stats().framesDropped, 1u);
    EXPECT_TRUE(tuio.receive(100ms).empty());
}

// A run that stops at once ends from another thread while frames still flow: the end goes out
// once, and no frame after it; a publisher that never sent a frame sends no end.
TEST(Publisher, AnAbandonedRunEndsOnceWithNoFrameAfterItsEnd) {
    livetest::Socket tuio;
    live::PublisherSetup setup;
    setup.tuioTargets = {livetest::target(tuio.port())};
    setup.tuio.source = "velsark@test";
    setup.queueLength = 4;
    live::Publisher publisher(setup);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int k = 0; !stop; ++k) {
            publisher.publish(frameWith(k, 3));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(100ms);
    publisher.abandon("aborted");
    std::this_thread::sleep_for(50ms);
    stop = true;
    feeder.join();
    publisher.finish("end of input");
    const auto got = tuio.receive();
    ASSERT_GT(got.size(), 1u);
    EXPECT_TRUE(isTuioEnd(got.back()));
    for (size_t k = 0; k + 1 < got.size(); ++k) EXPECT_FALSE(isTuioEnd(got[k])) << k;
    EXPECT_EQ(tuioFrame(got.back()), tuioFrame(got[got.size() - 2]) + 1);

    livetest::Socket quiet;
    setup.tuioTargets = {livetest::target(quiet.port())};
    live::Publisher unused(setup);
    unused.finish("failed");
    EXPECT_TRUE(quiet.receive(100ms).empty());
}

// Frames that take far longer to send than to hand over: the queue of one fills, waiting frames
// are replaced, and the counts add up.
TEST(Publisher, DropsTheOldestWaitingFrameWhenBehind) {
    livetest::Socket sink;
    live::PublisherSetup setup;
    setup.oscTargets = {livetest::target(sink.port())};
    setup.osc.contours = true;
    setup.queueLength = 1;
    const live::Frame heavy = frameWith(0, 3000, 24);  // some 600 datagrams a frame
    live::Publisher publisher(setup);
    for (int k = 0; k < 40; ++k) {
        live::Frame f = heavy;
        f.number = k;
        publisher.publish(f);
    }
    publisher.finish("end of input");
    const live::PublisherStats s = publisher.stats();
    EXPECT_EQ(s.framesSent + s.framesDropped, 40u);
    EXPECT_GT(s.framesDropped, 0u);
    EXPECT_EQ(s.delay.frames, s.framesSent);
}

// However many are dropped, what arrives is in order and ends with the last frame handed over.
TEST(Publisher, NeverDropsTheNewestFrame) {
    livetest::Socket sink;
    live::PublisherSetup setup;
    setup.tuioTargets = {livetest::target(sink.port())};
    setup.tuio.source = "velsark@test";
    setup.queueLength = 1;
    live::Publisher publisher(setup);
    for (int k = 0; k < 300; ++k) publisher.publish(frameWith(k, 20));
    publisher.finish("end of input");
    auto got = sink.receive();
    ASSERT_GT(got.size(), 1u);
    EXPECT_TRUE(isTuioEnd(got.back()));
    EXPECT_EQ(tuioFrame(got.back()), 300);
    got.pop_back();
    // Twenty blobs take two bundles, both with the frame's fseq.
    std::vector<int32_t> frames;
    for (const auto& d : got)
        if (frames.empty() || frames.back() != tuioFrame(d)) frames.push_back(tuioFrame(d));
    EXPECT_EQ(got.size(), 2 * frames.size());
    for (size_t k = 1; k < frames.size(); ++k) EXPECT_LT(frames[k - 1], frames[k]);
    EXPECT_EQ(frames.back(), 299);
    EXPECT_EQ(frames.size(), publisher.stats().framesSent);
}

TEST(Publisher, SettingsThatCannotWorkAreRefused) {
    live::PublisherSetup setup;
    setup.queueLength = 0;
    EXPECT_THROW(live::Publisher{setup}, std::invalid_argument);
    setup.queueLength = 2;
    setup.oscTargets = {livetest::target(9)};
    setup.osc.mtu = 70000;
    EXPECT_THROW(live::Publisher{setup}, std::invalid_argument);
}

TEST(Targets, HostsAndPortsAreReadOrRefusedWithTheReason) {
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(live::resolveTarget("127.0.0.1", live::kTuioPort).address).sin_port), 3333);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(live::resolveTarget("localhost:9000", 0).address).sin_port), 9000);
    EXPECT_EQ(live::resolveTarget("localhost:9000", 0).address.ss_family, AF_INET);  // IPv4 first
    EXPECT_EQ(live::resolveTarget("[::1]:9000", 0).address.ss_family, AF_INET6);
    EXPECT_EQ(live::resolveTarget("::1", 3333).address.ss_family, AF_INET6);
    const auto reason = [](const std::string& text, uint16_t port) {
        try {
            live::resolveTarget(text, port);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(reason("127.0.0.1", 0), "127.0.0.1: no port (HOST:PORT)");
    EXPECT_EQ(reason("127.0.0.1:0", 0), "127.0.0.1:0: the port must be a number from 1 to 65535");
    EXPECT_EQ(reason("127.0.0.1:65536", 0), "127.0.0.1:65536: the port must be a number from 1 to 65535");
    EXPECT_EQ(reason("127.0.0.1:", 3333), "127.0.0.1:: the port must be a number from 1 to 65535");
    EXPECT_EQ(reason(":9000", 0), ":9000: no host (HOST:PORT)");
    EXPECT_EQ(reason("[::1", 0), "[::1: no ']' after the IPv6 address");
    // One source per run: the instance is the process.
    EXPECT_EQ(live::defaultTuioSource().rfind("velsark:" + std::to_string(getpid()) + "@", 0), 0u);
}

}  // namespace
