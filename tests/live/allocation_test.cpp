// Once warmed up on the largest frame, the encoders and the sender allocate nothing per frame,
// whatever the blob count below it: operator new is replaced here and counts its calls while the
// frames run. (Not in sanitizer builds, whose runtimes own operator new.)
#include "live_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

using namespace velsark;  // live::

namespace {
std::atomic<bool> counting{false};
std::atomic<size_t> allocations{0};

void* allocate(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

live::Frame frameWith(int64_t number, size_t blobs) {
    live::Frame f;
    f.number = number;
    f.seconds = double(number) / 30;
    f.frameWidth = 1280;
    f.frameHeight = 720;
    for (size_t k = 0; k < blobs; ++k) {
        f.spreads.id.push_back(float((k * 7 + size_t(number)) % 400));  // sessions come and go
        f.spreads.x.push_back(-0.8f + 0.004f * float(k) + 0.001f * float(number));
        f.spreads.y.push_back(0.3f);
        f.spreads.width.push_back(0.01f);
        f.spreads.height.push_back(0.03f);
        f.spreads.orientation.push_back(0.01f * float(number));
        f.spreads.area.push_back(0.0001f * float(1 + k % 50));
        f.spreads.binSize.push_back(6);
        for (int p = 0; p < 6; ++p) {
            f.spreads.contoursX.push_back(0.01f * float(p));
            f.spreads.contoursY.push_back(0.02f * float(p));
        }
    }
    return f;
}

TEST(Allocations, NonePerFrameOnceWarmedUp) {
    livetest::Socket sink;
    live::UdpSender sender({livetest::target(sink.port())});
    live::TuioEncoder tuio({"velsark@test"});
    const live::OscEncoder osc({live::kDefaultMtu, true});
    live::Datagrams tuioOut, oscOut;
    const auto run = [&](const live::Frame& f) {
        tuio.encode(f, tuioOut);
        sender.send(tuioOut);
        osc.encode(f, oscOut);
        sender.send(oscOut);
    };
    run(frameWith(0, 400));  // the largest frame
    std::vector<live::Frame> frames;
    for (int k = 1; k <= 40; ++k) frames.push_back(frameWith(k, size_t(k * 37 % 401)));
    frames.push_back(frameWith(41, 0));
    counting = true;
    for (const live::Frame& f : frames) run(f);
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(sender.errors(), 0u);
}

}  // namespace
