// The publisher's thread: frames handed over by the analysis thread wait in a short queue of
// preallocated slots, then go through the encoders and out of the senders; each frame's delay from
// arrival to its last datagram leaving lands in a histogram of fixed size. The end of the run goes
// out once, after the last frame, under the same lock as the frames, so that it can be sent from
// another thread too.
#include "live.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace velsark::live {
namespace {

// Nanosecond delays in bins 1/64 of their value wide (below 128 ns, 1 ns wide): constant memory,
// a quantile within 1.6 %.
class DelayHistogram {
public:
    void add(int64_t ns) {
        const uint64_t v = ns < 0 ? 0 : uint64_t(ns);
        ++bins_[std::min(binOf(v), kBins - 1)];
        ++count_;
        if (v > max_) max_ = v;
    }
    DelayStats stats() const {
        DelayStats s;
        s.frames = count_;
        s.median = quantile(0.5);
        s.p95 = quantile(0.95);
        s.max = double(max_) * 1e-9;
        return s;
    }

private:
    static constexpr size_t kBins = 128 + 57 * 64;
    static size_t binOf(uint64_t v) {
        if (v < 128) return size_t(v);
        const int shift = 63 - __builtin_clzll(v) - 6;
        return 128 + size_t(shift - 1) * 64 + size_t((v >> shift) - 64);
    }
    static double middleOf(size_t bin) {
        if (bin < 128) return double(bin);
        const int shift = int((bin - 128) / 64) + 1;
        const double low = double((64 + (bin - 128) % 64) << shift);
        return low + double(uint64_t(1) << shift) / 2;
    }
    double quantile(double q) const {
        if (count_ == 0) return 0;
        const uint64_t rank = uint64_t(q * double(count_ - 1));
        uint64_t seen = 0;
        for (size_t b = 0; b < kBins; ++b) {
            seen += bins_[b];
            if (seen > rank) return std::min(middleOf(b), double(max_)) * 1e-9;
        }
        return double(max_) * 1e-9;
    }

    std::vector<uint64_t> bins_ = std::vector<uint64_t>(kBins, 0);
    uint64_t count_ = 0, max_ = 0;
};

}  // namespace

struct Publisher::State {
    std::optional<TuioEncoder> tuio;
    std::unique_ptr<UdpSender> tuioSender;
    std::optional<OscEncoder> osc;
    std::unique_ptr<UdpSender> oscSender;
    // Encoders, senders and these buffers are used under sendMutex: by the publisher's thread, and
    // for the end by whichever thread ends the run.
    std::mutex sendMutex;
    Datagrams tuioOut, oscOut;
    bool ended = false;
    bool anySent = false;
    int64_t lastNumber = -1;
    double lastSeconds = 0;

    size_t queueLength;
    std::vector<Frame> slots;
    std::vector<size_t> idle;     // slots nobody holds
    std::vector<size_t> waiting;  // a ring of queueLength slots, oldest at `head`
    size_t head = 0, count = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    uint64_t framesSent = 0, framesDropped = 0, failures = 0;
    DelayHistogram delays;
    std::thread thread;

    size_t takeOldest() {
        const size_t slot = waiting[head];
        head = (head + 1) % queueLength;
        --count;
        return slot;
    }
    void push(size_t slot) {
        waiting[(head + count) % queueLength] = slot;
        ++count;
    }
    void run();
    void send(const Frame& frame);
    void sendEnd(const std::string& why);
};

Publisher::Publisher(PublisherSetup setup) : state_(std::make_unique<State>()) {
    State& s = *state_;
    if (setup.queueLength == 0) throw std::invalid_argument("the publisher's queue needs room for one frame at least");
    if (!setup.tuioTargets.empty()) {
        s.tuio.emplace(setup.tuio);
        s.tuioSender = std::make_unique<UdpSender>(std::move(setup.tuioTargets));
    }
    if (!setup.oscTargets.empty()) {
        s.osc.emplace(setup.osc);
        s.oscSender = std::make_unique<UdpSender>(std::move(setup.oscTargets));
    }
    // One slot being filled, one being sent, the rest waiting.
    s.queueLength = setup.queueLength;
    s.slots.resize(s.queueLength + 2);
    for (size_t k = 0; k < s.slots.size(); ++k) s.idle.push_back(s.slots.size() - 1 - k);
    s.waiting.resize(s.queueLength);
    s.thread = std::thread([&s] { s.run(); });
}

Publisher::~Publisher() { finish("failed"); }

void Publisher::publish(const Frame& frame) {
    State& s = *state_;
    size_t slot;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopping) {
            ++s.framesDropped;
            return;
        }
        if (s.count == s.queueLength) {
            slot = s.takeOldest();
            ++s.framesDropped;
        } else {
            slot = s.idle.back();
            s.idle.pop_back();
        }
    }
    s.slots[slot] = frame;  // keeps the slot's capacity: no allocation once frames stop growing
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.push(slot);
    }
    s.wake.notify_one();
}

void Publisher::finish(const std::string& why) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
    }
    s.wake.notify_one();
    if (s.thread.joinable()) s.thread.join();
    s.sendEnd(why);
}

void Publisher::abandon(const std::string& why) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
    }
    s.sendEnd(why);
}

// Clients keep the blobs of a source until a frame says they are gone; a run that ends without one
// would leave them for ever.
void Publisher::State::sendEnd(const std::string& why) {
    std::lock_guard<std::mutex> hold(sendMutex);
    if (ended) return;
    ended = true;
    if (!anySent) return;
    try {
        if (tuio) {
            tuio->encodeEnd(lastNumber + 1, tuioOut);
            tuioSender->send(tuioOut);
        }
        if (osc) {
            osc->encodeEnd(lastNumber + 1, lastSeconds, why, oscOut);
            oscSender->send(oscOut);
        }
    } catch (const std::exception&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++failures;
    }
}

void Publisher::State::run() {
    for (;;) {
        size_t slot;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return count > 0 || stopping; });
            if (count == 0) return;
            slot = takeOldest();
        }
        send(slots[slot]);
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(slot);
    }
}

void Publisher::State::send(const Frame& frame) {
    bool failed = false;
    {
        std::lock_guard<std::mutex> hold(sendMutex);
        if (ended) return;  // abandoned: the end went out already
        // Encoders throw nothing on their own; running out of memory must not end the run.
        try {
            if (tuio) {
                tuio->encode(frame, tuioOut);
                tuioSender->send(tuioOut);
            }
            if (osc) {
                osc->encode(frame, oscOut);
                oscSender->send(oscOut);
            }
        } catch (const std::exception&) {
            failed = true;
        }
        anySent = true;
        lastNumber = frame.number;
        lastSeconds = frame.seconds;
    }
    const Clock::time_point left = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    if (failed) {
        ++failures;
        return;
    }
    ++framesSent;
    if (frame.arrival != Clock::time_point{})
        delays.add(std::chrono::duration_cast<std::chrono::nanoseconds>(left - frame.arrival).count());
}

PublisherStats Publisher::stats() const {
    const State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    PublisherStats out;
    out.framesSent = s.framesSent;
    out.framesDropped = s.framesDropped;
    out.datagramsSent = (s.tuioSender ? s.tuioSender->sent() : 0) + (s.oscSender ? s.oscSender->sent() : 0);
    out.sendErrors = s.failures + (s.tuioSender ? s.tuioSender->errors() : 0) + (s.oscSender ? s.oscSender->errors() : 0);
    out.delay = s.delays.stats();
    return out;
}

}  // namespace velsark::live
