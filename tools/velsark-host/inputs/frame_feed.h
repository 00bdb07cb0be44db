// How the analysis thread gets its frames from a source, read on a thread of its own: in line, frame
// after frame, the reader one frame ahead; or in real time, keeping only the newest frame, so that no
// backlog builds up while the plugin is busy. Either way the feed repeats a file for --loop, numbers
// the input's frames across the passes and keeps their own times rising from one pass to the next,
// and a read that blocks never holds the analysis thread: stop() leaves such a reader behind.
#pragma once

#include "frame_source.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velsark::host {

struct FeedFrame {
    SourceFrame frame;
    long inputIndex = 0;  // the frame's place in the input, counted on across --loop passes
    std::chrono::steady_clock::time_point arrival{};  // when the source delivered it
};

enum class FeedEnd {
    kEndOfInput,  // the last frame was read (a file), or the stream ended
    kStalled,     // a camera or a stream sent no frame for the stall time
};

struct FeedSettings {
    bool realtime = false;
    bool loop = false;               // start a file again at its end
    double framesPerSecond = 30.0;   // a file's pace in real time, and the step between two passes
    double stallSeconds = 5.0;       // live input: no frame for this long ends the feed
};

class FrameFeed {
public:
    enum class Next {
        kFrame,  // `frame` holds the next frame
        kIdle,   // none yet: woken, or a short wait passed; ask again
        kEnded,  // no more frames; end() says why
    };

    // The source must outlive the feed, or the reader when stop() left it behind. The reader thread
    // starts at once.
    FrameFeed(FrameSource& source, FeedSettings settings);
    ~FrameFeed();  // stops the reader and waits for it
    FrameFeed(const FrameFeed&) = delete;
    FrameFeed& operator=(const FrameFeed&) = delete;

    // The analysis thread's next frame: it waits a short while (or until wake()) for the reader. A
    // failure of the source (HostError) is thrown here.
    Next next(FeedFrame& frame);
    // Any thread: a waiting next() returns kIdle now.
    void wake();
    // Any thread. Stops the reader; next() answers kEnded from then on. A reader inside a read that
    // does not return within a fraction of a second is left behind with the feed's state: the answer
    // is false then, and the source must stay as it is until the process ends.
    bool stop();
    bool readerLeftBehind() const { return leftBehind_; }

    FeedEnd end() const;
    // Frames the reader replaced before the analysis thread took them.
    long dropped() const;
    // Of a camera's or a stream's frames buffered before reading began (read back to back, none of
    // them waited for), those replaced in real time: skipped, and not counted as dropped.
    long backlog() const;
    // Seconds spent reading and decoding frames (on the reader thread in real time).
    double decodeSeconds() const;
    // Passes over the input begun (2 after the first repeat).
    long passes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread reader_;
    std::mutex stopLock_;
    std::atomic<bool> leftBehind_{false};
};

}  // namespace velsark::host
