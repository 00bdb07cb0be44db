// spreads.jsonl and blobs.csv written on a thread of their own, behind a bounded queue of frames, so
// that formatting and write(2) (which blocks once the disk falls behind and the kernel holds back
// dirty pages) never hold the analysis thread. The queue holds at most kQueueFrames frames and
// kQueueBytes of their values; offer() either waits for room (a run in line, where every frame is
// written) or answers false at once (a run in real time, which then stops recording).
#pragma once

#include "blobs_writer.h"
#include "loop/loop.h"
#include "spreads_writer.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velsark::host {

// One frame as the two files need it, copied out of the loop's frame.
struct FrameLines {
    FrameRecord record;
    std::vector<AppliedChange> changes;
    std::vector<hostkit::ScreenBlob> screen;
    std::vector<BlobVerdict> verdicts;  // empty: every blob selected, none tracked
    // The room it takes in the queue: its values and changes, roughly as held in memory.
    size_t bytes() const;
    // Refills it from a processed frame, keeping the room its vectors already have.
    void assign(const ProcessedFrame& frame);
};

class LinesWriter {
public:
    static constexpr size_t kQueueFrames = 120;
    static constexpr size_t kQueueBytes = size_t(32) << 20;

    // Makes both files in `folder` (HostError when it cannot) and starts the thread.
    LinesWriter(const std::filesystem::path& folder, const std::string& shownFolder, const std::vector<std::string>& outputNames);
    // Without finish() the run failed: what is still queued is dropped.
    ~LinesWriter();
    LinesWriter(const LinesWriter&) = delete;
    LinesWriter& operator=(const LinesWriter&) = delete;

    // Analysis thread. An empty FrameLines to fill for offer(), reusing one the thread is done with.
    FrameLines blank();
    // Whether a frame of this many bytes would fit now.
    bool hasRoom(size_t bytes) const;
    // Queues the frame; with `wait`, waits for room first, else answers false when there is none (the
    // frame is not queued then). Throws the writer's HostError once a write failed.
    bool offer(FrameLines lines, bool wait);
    // Writes what is queued and closes both files; HostError on failure.
    void finish();
    // Seconds offer() waited for room.
    double waitSeconds() const { return wait_; }

private:
    void work();
    void slowDown();
    bool fits(size_t bytes) const;  // lock held

    SpreadsWriter spreads_;
    BlobColumns columns_;
    BlobsWriter blobs_;
    const double delaySeconds_;  // test hook: VELSARK_HOST_WRITER_DELAY slows every frame by this much until finish()
    mutable std::mutex lock_;
    std::condition_variable work_, room_;
    std::deque<FrameLines> queue_;
    std::vector<FrameLines> spare_;  // written frames, for reuse
    size_t queuedBytes_ = 0;
    bool ending_ = false, discard_ = false;
    std::exception_ptr failure_;
    double wait_ = 0.0;
    std::thread worker_;  // last: starts once everything above is made
};

}  // namespace velsark::host
