// The run loop, for file and live work alike: the analysis thread's loop, which makes every call into
// the plugin. It takes frames from the feed, applies the queued parameter changes between frames,
// stamps each frame with the run's clock, prepares the picture the plugin is shown, runs the plugin,
// selects and tracks its blobs, and hands the frame to every consumer (the result files, the live
// publisher, a console) in turn. Consumers are called on the analysis thread
// and must not wait: anything slow goes to a thread of their own behind a queue.
#pragma once

#include "frame_record.h"
#include "host_stages.h"
#include "hostkit.h"
#include "inputs/inputs.h"
#include "outline_cap.h"
#include "parameter_changes.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velsark::host {

class InterruptWatch;
class Progress;
class RunClock;

// Time spent per stage over the whole run, in seconds.
struct StageTimes {
    double wall = 0.0;    // from the first frame read to the results in place
    double decode = 0.0;  // reading frames from the input
    double prepare = 0.0; // the preparation of the pictures the plugin is shown
    double plugin = 0.0;  // the process-frame calls
    double track = 0.0;   // selection, tracker and screen on the plugin's blobs
    double write = 0.0;   // the rest of the main loop: the host frame, reading the spreads, the files
    double encode = 0.0;  // encoding the returned frames, on its own thread alongside
    double wait = 0.0;    // the main loop waiting for the encoder
    double waitLines = 0.0;     // the main loop waiting for the writer of spreads.jsonl and blobs.csv
    double outlineCheck = 0.0;  // counting the outlines "Max Countours" dropped (part of write)
};

// Why a run ended.
enum class RunEnd { kEndOfInput, kStalled, kLimit, kDuration, kInterrupted };
const char* runEndName(RunEnd end);  // "end of input", "stalled", "--limit", "--duration", "interrupted"

// The run as it stands after a frame, for status displays.
struct RunStatus {
    long frames = 0;             // processed
    long dropped = 0;            // replaced in real time before the plugin saw them
    double framesPerSecond = 0;  // processed, over the last second or so
    double runningSeconds = 0;   // since the loop started
};

// One processed frame as every consumer sees it. References are valid during frameDone() only.
struct ProcessedFrame {
    const FrameRecord& record;  // number, time on the run's clock, source file, every output by index
    const BlobColumns& columns;
    bool scaledValues;  // the plugin's "Scaled Values" for this frame (true when it has none)
    // Per blob of the record, its true on-screen geometry (hostkit::screenBlobs).
    const std::vector<hostkit::ScreenBlob>& screen;
    // The frame as the plugin returned it, in the host's layout; HostFrame::picture() gives it
    // top-down. The buffer is loaded with a later frame once the frame pool hands it out again, so a
    // consumer copies what it keeps (the file writer, whose pool it is, keeps the pointer instead).
    const std::shared_ptr<hostkit::HostFrame>& returned;
    // The input picture as it was before the plugin overwrote it in place (top-down BGR); null
    // unless a consumer's wantsInput() asked for it before this frame.
    const cv::Mat* input;
    std::chrono::steady_clock::time_point arrival;  // when the source delivered the frame
    double pluginSeconds;                           // the process-frame call alone
    // The host's stages on this frame (host_stages.h), when the loop runs with them (staged). Per
    // blob of the record, in the plugin's order: whether it is selected, and the confirmed track it
    // continues (0: none). Empty without stages: then every blob counts as selected, none tracked.
    bool staged;
    const std::vector<BlobVerdict>& verdicts;
    // The confirmed tracks alive after this frame (seen within --keep), by identity, each with its
    // place and velocity on the screen and whether it is on it (TUIO sends only those).
    const std::vector<ScreenTrack>& tracks;
    // The picture the plugin was shown, before it thresholded it (top-down BGR, the run's size): the
    // preparation's, whenever it prepares one; the input's copy when it does not and a consumer
    // asked for the input; else null.
    const cv::Mat* prepared;
    double prepareSeconds, trackSeconds;  // the two stages' time on this frame
    // The host settings in effect (hostSettingTable()'s order; empty without stages).
    const ParameterValues& hostSettings;
    // Outlines the plugin's "Max Countours" cap dropped from this frame; 0 when none, or when the
    // plugin is not the one the parameter guide describes. None yet for the consumers that take the
    // frame at once (RunLoop::When::kAtOnce), which get it before the loop counts.
    std::optional<uint64_t> outlinesDropped;
    // Parameter changes that took effect at this frame, and every parameter's value and display text
    // in effect for it.
    const std::vector<AppliedChange>& changes;
    const ParameterValues& parameters;
    const RunStatus& status;
};

class FrameConsumer {
public:
    virtual ~FrameConsumer() = default;
    // Asked before each frame is processed: whether this consumer wants the input picture, which
    // costs a copy (a console that shows pictures at its own rate answers true only when one is due).
    virtual bool wantsInput(std::chrono::steady_clock::time_point now) {
        (void)now;
        return false;
    }
    virtual void frameDone(const ProcessedFrame& frame) = 0;
};

struct LoopLimits {
    std::optional<long> frames;      // --limit
    std::optional<double> duration;  // --duration, on the run's clock: a frame stamped at it or later is not processed
};

// The frames "Max Countours" dropped outlines from.
struct OutlineDrops {
    long frames = 0;        // frames with outlines dropped
    uint64_t outlines = 0;  // in all
    uint64_t most = 0;      // in one frame
    long firstFrame = -1;
    long counted = 0;       // frames whose outlines the host counted in full
};

struct LoopResult {
    long frames = 0;
    RunEnd end = RunEnd::kEndOfInput;
    int stopSignal = 0;  // the interrupt that ended the loop, if one did
    long changes = 0;    // parameter changes applied
    OutlineDrops drops;
    StageTimes times;    // wall time not yet included; decode is the feed's
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<hostkit::HostFrame> last;  // the last frame processed
};

class RunLoop {
public:
    // A host frame to load the next input frame into, given the last one (null at first): the same
    // again when nobody keeps frames, or one a consumer is done with.
    using FramePool = std::function<std::shared_ptr<hostkit::HostFrame>(std::shared_ptr<hostkit::HostFrame> last)>;

    // The instance and the queue must outlive the loop. scaledValues: the index of the plugin's
    // "Scaled Values", when it has one.
    RunLoop(const hostkit::Instance& instance, hostkit::BitDepth depth, std::vector<std::string> outputNames, ParameterChanges& changes,
            std::optional<uint32_t> scaledValues, std::string pluginPath);
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The one queue of parameter changes, for every producer (--control, a console).
    ParameterChanges& changes() { return changes_; }
    const BlobColumns& columns() const { return columns_; }
    // When a consumer gets each frame: at once, as the live outputs that send it on (before the loop
    // counts the outlines the cap dropped, which then adds nothing to their delay), or once counted.
    enum class When { kAtOnce, kCounted };
    // Called in the order added, those that take the frame at once first.
    void addConsumer(FrameConsumer& consumer, When when = When::kCounted) { (when == When::kAtOnce ? atOnce_ : consumers_).push_back(&consumer); }
    void setFramePool(FramePool pool) { pool_ = std::move(pool); }
    // Counts the outlines the plugin's cap drops, frame by frame (OutlineCap::forPlugin).
    void watchCap(std::unique_ptr<OutlineCap> cap) { cap_ = std::move(cap); }
    // The host's stages, begun at the run's frame size; they must outlive the loop (and be those
    // the queue of changes was made with). Without them the plugin is shown the input frames.
    void useStages(HostStages& stages) { stages_ = &stages; }
    HostStages* stages() const { return stages_; }

    // Frames until the feed ends, a limit is reached or a stop is asked for. Throws HostError when
    // the plugin refuses a frame. The change queue is closed when it returns.
    LoopResult run(FrameFeed& feed, RunClock& clock, const InterruptWatch& interrupts, Progress& progress, const LoopLimits& limits);

private:
    struct Pass;  // one run's state, from its first frame to its end
    std::optional<RunEnd> stopBeforeNext(const Pass& pass, const InterruptWatch& interrupts, const LoopLimits& limits) const;
    void applyChanges(Pass& pass);
    void processFrame(Pass& pass, double timestamp, std::chrono::steady_clock::time_point got, const FrameFeed& feed, Progress& progress);
    hostkit::HostFrame& loadHostFrame(Pass& pass, const cv::Mat& picture);
    bool askForInput(Pass& pass, std::chrono::steady_clock::time_point now, bool copyAnyway, const cv::Mat& frame);
    uint64_t checkCap(Pass& pass, const FrameRecord& record, const cv::Mat* shown, const hostkit::HostFrame& frame);
    void placeOnScreen(Pass& pass, const FrameRecord& record, bool scaled, const hostkit::HostFrame& frame) const;
    bool scaledNow() const;

    const hostkit::Instance& instance_;
    hostkit::BitDepth depth_;
    std::vector<std::string> outputNames_;
    BlobColumns columns_;
    std::optional<uint32_t> scaledValues_;
    std::string pluginPath_;
    ParameterChanges& changes_;
    std::vector<FrameConsumer*> atOnce_, consumers_;
    FramePool pool_;
    std::unique_ptr<OutlineCap> cap_;
    HostStages* stages_ = nullptr;
};

}  // namespace velsark::host
