// The analysis thread's loop. Only the process-frame call counts as the plugin's time; the time spent
// waiting for frames counts as nobody's.
#include "run_loop.h"

#include "interrupts.h"
#include "parameter_guide.h"
#include "report/report.h"
#include "run_clock.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velsark::host {
namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Frames per second over roughly the last second: counted in windows of at least half a second.
class RateMeter {
public:
    explicit RateMeter(Clock::time_point start) : windowStart_(start) {}
    double add(Clock::time_point now) {
        ++inWindow_;
        const double span = secondsBetween(windowStart_, now);
        if (span >= 0.5) {
            rate_ = inWindow_ / span;
            inWindow_ = 0;
            windowStart_ = now;
        }
        return rate_;
    }

private:
    Clock::time_point windowStart_;
    long inWindow_ = 0;
    double rate_ = 0.0;
};

}  // namespace

const char* runEndName(RunEnd end) {
    switch (end) {
        case RunEnd::kEndOfInput: return "end of input";
        case RunEnd::kStalled: return "stalled";
        case RunEnd::kLimit: return "--limit";
        case RunEnd::kDuration: return "--duration";
        case RunEnd::kInterrupted: return "interrupted";
    }
    return "end of input";
}

RunLoop::RunLoop(const hostkit::Instance& instance, hostkit::BitDepth depth, std::vector<std::string> outputNames,
                 ParameterChanges& changes, std::optional<uint32_t> scaledValues, std::string pluginPath)
    : instance_(instance),
      depth_(depth),
      outputNames_(std::move(outputNames)),
      columns_(outputNames_),
      scaledValues_(scaledValues),
      pluginPath_(std::move(pluginPath)),
      changes_(changes) {}

// "Scaled Values" by the plugin's own reading rule; a plugin without it has one mode only.
bool RunLoop::scaledNow() const {
    static const guide::Reading rule = guide::find("Scaled Values")->reading;
    return !scaledValues_ || guide::verdict(rule, instance_.parameter(*scaledValues_)).on;
}

// What one run keeps from frame to frame; buffers are reused, so a frame allocates no more than the
// plugin's spreads.
struct RunLoop::Pass {
    Pass(ParameterValues values, Clock::time_point started) : parameters(std::move(values)), rate(started) { result.started = started; }
    LoopResult result;
    FeedFrame input;
    cv::Mat inputCopy;
    std::vector<AppliedChange> applied;  // since the last frame: they take effect at the next one
    std::vector<hostkit::ScreenBlob> screen;
    ParameterValues parameters;    // in effect
    ParameterValues hostSettings;  // in effect
    PrepareState background = PrepareState::kOff;  // the preparation's state the host settings show
    RunStatus status;
    RateMeter rate;
};

namespace {

// The queue wakes the feed while the loop runs, and is closed when it ends, however it ends.
class OpenQueue {
public:
    OpenQueue(ParameterChanges& changes, FrameFeed& feed, const hostkit::Instance& instance) : changes_(changes) {
        changes_.onQueued([&feed] { feed.wake(); });
        changes_.publish(instance);
    }
    ~OpenQueue() {
        changes_.onQueued(nullptr);
        changes_.close();
    }
    OpenQueue(const OpenQueue&) = delete;
    OpenQueue& operator=(const OpenQueue&) = delete;

private:
    ParameterChanges& changes_;
};

}  // namespace

LoopResult RunLoop::run(FrameFeed& feed, RunClock& clock, const InterruptWatch& interrupts, Progress& progress, const LoopLimits& limits) {
    const auto started = Clock::now();
    const OpenQueue queue(changes_, feed, instance_);
    Pass pass(changes_.values(), started);
    pass.hostSettings = changes_.hostValues();
    for (;;) {
        if (const std::optional<RunEnd> end = stopBeforeNext(pass, interrupts, limits)) {
            pass.result.end = *end;
            break;
        }
        applyChanges(pass);
        const FrameFeed::Next next = feed.next(pass.input);
        if (next == FrameFeed::Next::kIdle) continue;
        if (next == FrameFeed::Next::kEnded) {
            pass.result.end = feed.end() == FeedEnd::kStalled ? RunEnd::kStalled : RunEnd::kEndOfInput;
            break;
        }
        const auto got = Clock::now();
        applyChanges(pass);  // those that came while the frame was on its way
        const double timestamp = clock.stamp(pass.input.frame.ownSeconds, pass.input.inputIndex, pass.input.frame.streamSeconds);
        if (limits.duration && timestamp >= *limits.duration) {
            pass.result.end = RunEnd::kDuration;
            break;
        }
        processFrame(pass, timestamp, got, feed, progress);
    }
    feed.stop();
    progress.finish();
    pass.result.times.decode = feed.decodeSeconds();
    pass.result.stopSignal = interrupts.stopSignal();
    return std::move(pass.result);
}

std::optional<RunEnd> RunLoop::stopBeforeNext(const Pass& pass, const InterruptWatch& interrupts, const LoopLimits& limits) const {
    if (interrupts.stopRequested()) return RunEnd::kInterrupted;
    if (limits.frames && pass.result.frames >= *limits.frames) return RunEnd::kLimit;
    return std::nullopt;
}

void RunLoop::applyChanges(Pass& pass) {
    std::vector<AppliedChange> now = changes_.apply(instance_);
    if (now.empty()) return;
    pass.result.changes += static_cast<long>(changes_.record(pass.applied, std::move(now)));
    pass.parameters = changes_.values();
    pass.hostSettings = changes_.hostValues();
}

// The frame through the preparation, the plugin and the tracker, and on to every consumer. Only the
// process-frame call is the plugin's time, and each stage has its own; the rest, from the frame's
// arrival on, is the loop's own (write).
void RunLoop::processFrame(Pass& pass, double timestamp, Clock::time_point got, const FrameFeed& feed, Progress& progress) {
    LoopResult& result = pass.result;
    const auto prepareStart = Clock::now();
    const cv::Mat& shown = stages_ ? stages_->prepare(pass.input.frame.picture, timestamp, result.frames) : pass.input.frame.picture;
    const double prepareSeconds = secondsBetween(prepareStart, Clock::now());
    result.times.prepare += prepareSeconds;
    if (stages_)
        for (const std::string& w : stages_->takeWarnings()) warn(w);
    // The background's state moves by itself (learning, then ready): published as it now stands, for
    // the consumers of this frame and for every thread that reads the queue's values.
    if (stages_ && stages_->prepareState() != pass.background) {
        pass.background = stages_->prepareState();
        changes_.publish(instance_);
        pass.hostSettings = changes_.hostValues();
    }
    const bool preparing = stages_ && stages_->preparing();
    const cv::Mat& frameAtRunSize = stages_ ? stages_->atRunSize() : pass.input.frame.picture;
    hostkit::HostFrame& frame = loadHostFrame(pass, shown);
    // The cap's count reads the picture the plugin thresholded: the prepared one, or the input.
    const bool capNeedsInput = cap_ && cap_->needsInput(instance_);
    const bool withInput = askForInput(pass, got, capNeedsInput && !preparing, frameAtRunSize);

    const auto pluginStart = Clock::now();
    const bool processed = instance_.processFrame(frame.pixels());
    const auto pluginEnd = Clock::now();
    const double pluginSeconds = secondsBetween(pluginStart, pluginEnd);
    result.times.plugin += pluginSeconds;
    if (!processed) throw HostError("plugin " + pluginPath_ + " refused to process frame " + std::to_string(result.frames));

    const FrameRecord record{result.frames, timestamp, pass.input.frame.source,
                             instance_.readOutputs(static_cast<uint32_t>(outputNames_.size()))};
    const bool scaled = scaledNow();
    placeOnScreen(pass, record, scaled, frame);
    const auto trackStart = Clock::now();
    if (stages_) stages_->track(record, columns_, pass.screen, timestamp);
    const auto trackEnd = Clock::now();
    const double trackSeconds = secondsBetween(trackStart, trackEnd);
    result.times.track += trackSeconds;
    static const std::vector<BlobVerdict> noVerdicts;
    static const std::vector<ScreenTrack> noTracks;
    const std::vector<BlobVerdict>& verdicts = stages_ ? stages_->verdicts() : noVerdicts;
    const std::vector<ScreenTrack>& tracks = stages_ ? stages_->tracks() : noTracks;

    pass.status.frames = result.frames + 1;
    pass.status.dropped = feed.dropped();
    pass.status.framesPerSecond = pass.rate.add(pluginEnd);
    pass.status.runningSeconds = secondsBetween(result.started, pluginEnd);
    const cv::Mat* input = withInput ? &pass.inputCopy : nullptr;
    const cv::Mat* prepared = preparing ? &stages_->prepared() : input;
    const ProcessedFrame atOnce{record,       columns_,      scaled,         pass.screen,   result.last,  input,
                                pass.input.arrival, pluginSeconds, stages_ != nullptr, verdicts, tracks, prepared, prepareSeconds, trackSeconds, pass.hostSettings,
                                std::nullopt, pass.applied,  pass.parameters, pass.status};
    for (FrameConsumer* c : atOnce_) c->frameDone(atOnce);
    const uint64_t dropped = checkCap(pass, record, preparing ? &stages_->prepared() : capNeedsInput ? &pass.inputCopy : nullptr, frame);
    const ProcessedFrame done{record,       columns_,      scaled,         pass.screen,   result.last,  input,
                              pass.input.arrival, pluginSeconds, stages_ != nullptr, verdicts, tracks, prepared, prepareSeconds, trackSeconds, pass.hostSettings,
                              dropped,      pass.applied,  pass.parameters, pass.status};
    for (FrameConsumer* c : consumers_) c->frameDone(done);
    pass.applied.clear();
    progress.frameDone();
    ++result.frames;
    result.times.write += secondsBetween(got, Clock::now()) - prepareSeconds - pluginSeconds - trackSeconds;
}

// The picture for the plugin in a host frame from the pool, or in the last one again.
hostkit::HostFrame& RunLoop::loadHostFrame(Pass& pass, const cv::Mat& picture) {
    std::shared_ptr<hostkit::HostFrame>& frame = pass.result.last;
    frame = pool_ ? pool_(std::move(frame)) : frame;
    if (!frame)
        frame = std::make_shared<hostkit::HostFrame>(static_cast<uint32_t>(picture.cols), static_cast<uint32_t>(picture.rows), depth_);
    frame->load(picture);
    return *frame;
}

// Every consumer is asked; the input picture (at the run's size) is copied once, before the plugin
// overwrites it, when any wants it or the loop needs it itself. Answers whether a consumer wants it.
bool RunLoop::askForInput(Pass& pass, Clock::time_point now, bool copyAnyway, const cv::Mat& frame) {
    bool wanted = false;
    for (FrameConsumer* c : atOnce_) wanted = c->wantsInput(now) || wanted;
    for (FrameConsumer* c : consumers_) wanted = c->wantsInput(now) || wanted;
    if (wanted || copyAnyway) frame.copyTo(pass.inputCopy);
    return wanted;
}

uint64_t RunLoop::checkCap(Pass& pass, const FrameRecord& record, const cv::Mat* shown, const hostkit::HostFrame& frame) {
    if (!cap_) return 0;
    const auto start = Clock::now();
    const uint64_t dropped = cap_->dropped(instance_, columns_.blobCount(record), shown, frame);
    OutlineDrops& drops = pass.result.drops;
    pass.result.times.outlineCheck += secondsBetween(start, Clock::now());
    drops.counted = cap_->counted();
    if (dropped == 0) return 0;
    if (drops.frames++ == 0) drops.firstFrame = record.number;
    drops.outlines += dropped;
    drops.most = std::max(drops.most, dropped);
    return dropped;
}

// Each blob's true on-screen geometry, from its outline (or its measures) found by name.
void RunLoop::placeOnScreen(Pass& pass, const FrameRecord& record, bool scaled, const hostkit::HostFrame& frame) const {
    const auto spread = [&](int k) { return k >= 0 ? hostkit::SpreadView(record.outputs[k]) : hostkit::SpreadView(); };
    const hostkit::PublishedSpreads published{spread(columns_.x),         spread(columns_.y),         spread(columns_.width),
                                              spread(columns_.height),    spread(columns_.orientation), spread(columns_.area),
                                              spread(columns_.contoursX), spread(columns_.contoursY), spread(columns_.points)};
    hostkit::screenBlobs(published, columns_.blobCount(record), scaled, static_cast<int>(frame.width()), static_cast<int>(frame.height()),
                         pass.screen);
}

}  // namespace velsark::host
