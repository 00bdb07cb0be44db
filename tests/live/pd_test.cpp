// The shipped Pd example, run headless by Pd vanilla ([netreceive -u -b] and [oscparse]), receives
// frames from the OSC encoder and the UDP sender: it must print every frame's header and as many
// blobs as each frame carried, with the plugin's values.
#include "live_support.h"

#include <gtest/gtest.h>

#include <map>

using namespace velsark;  // live::

#ifndef VELSARK_PD_EXAMPLE
#error "VELSARK_PD_EXAMPLE names examples/pd/velsark-receive.pd"
#endif

namespace {

live::Frame frameWith(int64_t number, size_t blobs) {
    live::Frame f;
    f.number = number;
    f.seconds = 0.04 * double(number);
    f.frameWidth = 640;
    f.frameHeight = 480;
    for (size_t k = 0; k < blobs; ++k) {
        f.spreads.id.push_back(float(100 + k));
        f.spreads.x.push_back(0.25f);
        f.spreads.y.push_back(-0.125f);
        f.spreads.width.push_back(0.0625f);
        f.spreads.height.push_back(0.5f);
        f.spreads.orientation.push_back(-0.25f);
        f.spreads.area.push_back(0.001f);
        f.spreads.binSize.push_back(4);
        for (float p : {0.1f, 0.2f, 0.3f, 0.4f}) {
            f.spreads.contoursX.push_back(p);
            f.spreads.contoursY.push_back(-p);
        }
    }
    return f;
}

TEST(PdExample, PrintsEveryBlobOfEveryFrame) {
    const uint16_t port = livetest::freeUdpPort();
    const auto started = livetest::startPdExample(VELSARK_PD_EXAMPLE, port, livetest::tempPath("pd.log"));
    ASSERT_TRUE(started) << livetest::readFile(livetest::tempPath("pd.log"));
    livetest::Process& pd = *started;

    // A frame without blobs, a small one, one split over several datagrams, one large datagram.
    const std::vector<std::pair<live::Frame, live::OscOptions>> frames = {
        {frameWith(1, 0), {live::kDefaultMtu, false}},
        {frameWith(2, 3), {live::kDefaultMtu, true}},
        {frameWith(3, 150), {live::kDefaultMtu, true}},
        {frameWith(4, 900), {live::kOscMaxDatagram, false}},
    };
    live::UdpSender sender({livetest::target(port)});
    std::map<int, size_t> parts;
    for (const auto& [frame, options] : frames) {
        live::Datagrams out;
        live::OscEncoder(options).encode(frame, out);
        parts[int(frame.number)] = out.count();
        sender.send(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(parts[3], 1u);
    EXPECT_EQ(sender.errors(), 0u);

    const auto complete = [&](const std::string& out) {
        const livetest::PdLog p = livetest::readPdLog(out);
        return p.headers.count(4) == 1 && p.blobs.count(4) == 1 && p.blobs.at(4) == 900;
    };
    EXPECT_TRUE(pd.waitFor(complete, std::chrono::seconds(10)));
    const livetest::PdLog p = livetest::readPdLog(pd.output());
    for (const auto& [frame, options] : frames) {
        const int n = int(frame.number);
        SCOPED_TRACE("frame " + std::to_string(n));
        EXPECT_EQ(size_t(p.headers.count(n) ? p.headers.at(n) : 0), parts[n]);
        EXPECT_EQ(p.announced.count(n) ? p.announced.at(n) : -1, int(frame.spreads.blobs()));
        EXPECT_EQ(p.blobs.count(n) ? p.blobs.at(n) : 0, int(frame.spreads.blobs()));
    }
    EXPECT_EQ(p.firstBlob, "blob: 100 0.25 -0.125 0.0625 0.5 -0.25 0.001 0");  // the last: no track
    EXPECT_EQ(pd.output().find("oscparse"), std::string::npos) << pd.output();  // it complained of nothing
}

}  // namespace
