// The feed's reading side runs on one thread only: the reader in real time, the analysis thread in
// line. In real time the two meet at a single waiting frame under one lock: the reader swaps a new
// frame in (counting the one it replaces as dropped), the analysis thread swaps it out, so pictures
// change hands without a copy.
#include "frame_feed.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace velsark::host {
namespace {

using Clock = std::chrono::steady_clock;

// How long a real-time next() waits before it answers kIdle, so that the analysis thread sees a stop
// request or a change soon even when no frame comes.
constexpr std::chrono::milliseconds kIdleWait{50};

}  // namespace

struct FrameFeed::State {
    FrameSource& source;
    const FeedSettings settings;
    const bool live;

    // The reading side.
    long nextIndex = 0;
    bool passHasFrames = false;
    bool rebase = false;             // the next own time starts a new pass
    double ownOffset = 0.0;          // added to the own times of this pass
    std::optional<double> lastOwn;   // the latest own time handed out, offset included
    Clock::time_point paceStart{};
    long paceFirst = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    FeedFrame waiting;
    bool hasWaiting = false;
    bool ended = false, stopping = false, woken = false;
    FeedEnd why = FeedEnd::kEndOfInput;
    std::exception_ptr failure;
    long dropped = 0, passes = 1;
    double decode = 0.0;
    Clock::time_point lastDelivered = Clock::now();
    std::thread reader;

    State(FrameSource& s, FeedSettings f) : source(s), settings(f), live(s.live()) {}

    bool read(FeedFrame& into);
    void pace(long index);
    void runReader();
    void finish(FeedEnd end) {
        ended = true;
        why = end;
        changed.notify_all();
    }
};

bool FrameFeed::State::read(FeedFrame& into) {
    for (;;) {
        const Clock::time_point start = Clock::now();
        const bool got = source.next(into.frame);
        {
            std::lock_guard<std::mutex> hold(mutex);
            decode += std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (got) break;
        // A pass that gave nothing would repeat for ever.
        if (!settings.loop || live || !passHasFrames || !source.rewind()) return false;
        passHasFrames = false;
        rebase = true;
        std::lock_guard<std::mutex> hold(mutex);
        ++passes;
    }
    passHasFrames = true;
    into.inputIndex = nextIndex++;
    if (std::optional<double>& own = into.frame.ownSeconds) {
        // A new pass continues one frame interval after the last time of the one before.
        if (rebase && lastOwn) ownOffset = *lastOwn + 1.0 / settings.framesPerSecond - *own;
        rebase = false;
        *own += ownOffset;
        lastOwn = *own;
    }
    return true;
}

// A file in real time: frame n of the input leaves n frame intervals after the first. A reader that
// fell behind by more than an interval starts the schedule again from now rather than hurrying.
void FrameFeed::State::pace(long index) {
    const Clock::time_point now = Clock::now();
    const auto interval = std::chrono::duration<double>(1.0 / settings.framesPerSecond);
    Clock::time_point due = paceStart + std::chrono::duration_cast<Clock::duration>(interval * double(index - paceFirst));
    if (index == 0 || now > due + std::chrono::duration_cast<Clock::duration>(interval)) {
        paceStart = due = now;
        paceFirst = index;
    }
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_until(lock, due, [this] { return stopping; });
}

void FrameFeed::State::runReader() {
    FeedFrame reading;
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (stopping) return;
            }
            if (!read(reading)) {
                std::lock_guard<std::mutex> hold(mutex);
                finish(source.stalled() ? FeedEnd::kStalled : FeedEnd::kEndOfInput);
                return;
            }
            if (!live) pace(reading.inputIndex);
            std::lock_guard<std::mutex> hold(mutex);
            if (stopping) return;
            reading.arrival = lastDelivered = Clock::now();
            if (hasWaiting) ++dropped;
            std::swap(waiting, reading);
            hasWaiting = true;
            changed.notify_all();
        }
    } catch (...) {
        std::lock_guard<std::mutex> hold(mutex);
        failure = std::current_exception();
        finish(FeedEnd::kEndOfInput);
    }
}

FrameFeed::FrameFeed(FrameSource& source, FeedSettings settings) : state_(std::make_unique<State>(source, settings)) {
    if (settings.realtime) state_->reader = std::thread([s = state_.get()] { s->runReader(); });
}

FrameFeed::~FrameFeed() { stop(); }

FrameFeed::Next FrameFeed::next(FeedFrame& frame) {
    State& s = *state_;
    if (!s.settings.realtime) {
        {
            std::lock_guard<std::mutex> hold(s.mutex);
            if (s.ended || s.stopping) return Next::kEnded;
        }
        if (s.read(frame)) {
            frame.arrival = Clock::now();
            return Next::kFrame;
        }
        std::lock_guard<std::mutex> hold(s.mutex);
        s.finish(s.source.stalled() ? FeedEnd::kStalled : FeedEnd::kEndOfInput);
        return Next::kEnded;
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait_for(lock, kIdleWait, [&s] { return s.hasWaiting || s.ended || s.woken || s.stopping; });
    if (s.hasWaiting) {
        std::swap(frame, s.waiting);
        s.hasWaiting = false;
        return Next::kFrame;
    }
    if (s.failure) {
        std::exception_ptr failure;
        std::swap(failure, s.failure);
        std::rethrow_exception(failure);
    }
    if (s.ended || s.stopping) return Next::kEnded;
    s.woken = false;
    // A reader stuck in a read that does not time out (a camera) must not hold the run.
    if (s.live && Clock::now() - s.lastDelivered > std::chrono::duration<double>(s.settings.stallSeconds)) {
        s.finish(FeedEnd::kStalled);
        return Next::kEnded;
    }
    return Next::kIdle;
}

void FrameFeed::wake() {
    State& s = *state_;
    std::lock_guard<std::mutex> hold(s.mutex);
    s.woken = true;
    s.changed.notify_all();
}

void FrameFeed::stop() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        s.stopping = true;
        s.changed.notify_all();
    }
    if (s.reader.joinable()) s.reader.join();
}

FeedEnd FrameFeed::end() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->why;
}

long FrameFeed::dropped() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->dropped;
}

double FrameFeed::decodeSeconds() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->decode;
}

long FrameFeed::passes() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->passes;
}

}  // namespace velsark::host
