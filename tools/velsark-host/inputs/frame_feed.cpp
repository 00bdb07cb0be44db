// The source is read on a thread of its own in both modes, so that a read that blocks (a pipe, a
// stream that went quiet) never holds the analysis thread, which must see a stop at once. The two
// meet at a single waiting frame under one lock: the reader swaps a frame in, the analysis thread
// swaps it out, so pictures change hands without a copy. In line the reader waits until the waiting
// frame was taken; in real time it replaces it, counting the one it replaces as dropped, or, while it
// is still reading what a stream had buffered before reading began, as part of that backlog.
#include "frame_feed.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace velsark::host {
namespace {

using Clock = std::chrono::steady_clock;

// How long next() waits before it answers kIdle, so that the analysis thread sees a stop request
// or a change soon even when no frame comes.
constexpr std::chrono::milliseconds kIdleWait{50};
// How long stop() waits for a reader inside a read before it leaves it behind.
constexpr std::chrono::milliseconds kReaderStopWait{300};
// Reads of frames a stream had buffered take no longer than decoding them; the first read that takes
// half a frame interval waited for its frame, and ends the backlog. It lasts at most a second of the
// stream's frames, so that a stream sent faster than its own rate still counts its drops.
constexpr double kLongestBacklogSeconds = 1.0;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

struct FrameFeed::State {
    FrameSource& source;
    const FeedSettings settings;
    const bool live;

    // The reading side, the reader thread's own.
    long nextIndex = 0;
    bool passHasFrames = false;
    bool rebase = false;             // the next own time starts a new pass
    double ownOffset = 0.0;          // added to the own times of this pass
    std::optional<double> lastOwn;   // the latest own time handed out, offset included
    Clock::time_point paceStart{};
    long paceFirst = 0;
    bool catchingUp;                 // a stream's buffered frames are still being read
    long backlogRead = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    FeedFrame waiting;
    bool hasWaiting = false, waitingFromBacklog = false;
    bool ended = false, stopping = false, woken = false, readerDone = false;
    FeedEnd why = FeedEnd::kEndOfInput;
    std::exception_ptr failure;
    long dropped = 0, backlog = 0, passes = 1;
    double decode = 0.0;
    Clock::time_point lastDelivered = Clock::now();

    State(FrameSource& s, FeedSettings f) : source(s), settings(f), live(s.live()), catchingUp(s.live()) {}

    bool read(FeedFrame& into);
    void noteRead(double seconds);
    void pace(long index);
    void runReader();
    void hand(FeedFrame& frame);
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
        const double seconds = secondsSince(start);
        {
            std::lock_guard<std::mutex> hold(mutex);
            decode += seconds;
        }
        if (got) {
            noteRead(seconds);
            break;
        }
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

// The backlog ends at the first read that had to wait for its frame.
void FrameFeed::State::noteRead(double seconds) {
    if (!catchingUp) return;
    if (seconds >= 0.5 / settings.framesPerSecond || ++backlogRead > kLongestBacklogSeconds * settings.framesPerSecond) catchingUp = false;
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

// Lock held by the caller's unique_lock. In line, waits for the analysis thread to take the last frame.
void FrameFeed::State::hand(FeedFrame& frame) {
    frame.arrival = lastDelivered = Clock::now();
    if (hasWaiting) {
        if (waitingFromBacklog) ++backlog;
        else ++dropped;
    }
    std::swap(waiting, frame);
    hasWaiting = true;
    waitingFromBacklog = catchingUp;
    changed.notify_all();
}

void FrameFeed::State::runReader() {
    FeedFrame reading;
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (stopping) break;
            }
            if (!read(reading)) {
                std::lock_guard<std::mutex> hold(mutex);
                finish(source.stalled() ? FeedEnd::kStalled : FeedEnd::kEndOfInput);
                break;
            }
            if (settings.realtime && !live) pace(reading.inputIndex);
            std::unique_lock<std::mutex> hold(mutex);
            if (!settings.realtime) changed.wait(hold, [this] { return !hasWaiting || stopping; });
            if (stopping) break;
            hand(reading);
        }
    } catch (...) {
        std::lock_guard<std::mutex> hold(mutex);
        failure = std::current_exception();
        finish(FeedEnd::kEndOfInput);
    }
    std::lock_guard<std::mutex> hold(mutex);
    readerDone = true;
    changed.notify_all();
}

FrameFeed::FrameFeed(FrameSource& source, FeedSettings settings) : state_(std::make_shared<State>(source, settings)) {
    // The thread holds the state too, so that a reader left behind in a read never finds it gone.
    reader_ = std::thread([s = state_] { s->runReader(); });
}

FrameFeed::~FrameFeed() { stop(); }

FrameFeed::Next FrameFeed::next(FeedFrame& frame) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait_for(lock, kIdleWait, [&s] { return s.hasWaiting || s.ended || s.woken || s.stopping; });
    if (s.hasWaiting) {
        std::swap(frame, s.waiting);
        s.hasWaiting = false;
        s.lastDelivered = Clock::now();
        s.changed.notify_all();  // an in-line reader waits for this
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

bool FrameFeed::stop() {
    std::lock_guard<std::mutex> once(stopLock_);
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopping = true;
    s.changed.notify_all();
    if (!reader_.joinable()) return !leftBehind_;
    if (!s.changed.wait_for(lock, kReaderStopWait, [&s] { return s.readerDone; })) {
        // Inside a read that does not return: the thread keeps the state, the caller keeps the source.
        leftBehind_ = true;
        reader_.detach();
        return false;
    }
    lock.unlock();
    reader_.join();
    return true;
}

FeedEnd FrameFeed::end() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->why;
}

long FrameFeed::dropped() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->dropped;
}

long FrameFeed::backlog() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->backlog;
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
