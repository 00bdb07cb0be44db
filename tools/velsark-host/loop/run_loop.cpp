// The analysis thread's loop. Only the process-frame call counts as the plugin's time; the time spent
// waiting for frames counts as nobody's.
#include "run_loop.h"

#include "interrupts.h"
#include "parameter_guide.h"
#include "report/report.h"
#include "run_clock.h"

#include <opencv2/core.hpp>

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

RunLoop::RunLoop(const hostkit::Instance& instance, hostkit::BitDepth depth, std::vector<std::string> outputNames, ParameterChanges& changes,
                 std::optional<uint32_t> scaledValues, std::string pluginPath)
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

LoopResult RunLoop::run(FrameFeed& feed, RunClock& clock, const InterruptWatch& interrupts, Progress& progress, const LoopLimits& limits) {
    LoopResult result;
    StageTimes& times = result.times;
    result.started = Clock::now();
    changes_.onQueued([&feed] { feed.wake(); });
    changes_.publish(instance_);
    struct CloseQueue {
        ParameterChanges& changes;
        ~CloseQueue() {
            changes.onQueued(nullptr);
            changes.close();
        }
    } closeQueue{changes_};

    const uint32_t outputCount = static_cast<uint32_t>(outputNames_.size());
    FeedFrame input;
    cv::Mat inputCopy;
    std::vector<AppliedChange> applied;  // since the last frame: they take effect at the next one
    std::vector<hostkit::ScreenBlob> screen;
    ParameterValues parameters = changes_.values();
    RunStatus status;
    RateMeter rate(result.started);
    long& n = result.frames;
    const auto applyChanges = [&] {
        std::vector<AppliedChange> now = changes_.apply(instance_);
        if (now.empty()) return;
        result.changes += static_cast<long>(now.size());
        applied.insert(applied.end(), std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
        parameters = changes_.values();
    };

    for (;;) {
        if (interrupts.stopRequested()) {
            result.end = RunEnd::kInterrupted;
            break;
        }
        if (limits.frames && n >= *limits.frames) {
            result.end = RunEnd::kLimit;
            break;
        }
        applyChanges();
        const FrameFeed::Next got = feed.next(input);
        if (got == FrameFeed::Next::kIdle) continue;
        if (got == FrameFeed::Next::kEnded) {
            result.end = feed.end() == FeedEnd::kStalled ? RunEnd::kStalled : RunEnd::kEndOfInput;
            break;
        }
        const auto t1 = Clock::now();
        applyChanges();  // those that came while the frame was on its way
        const double timestamp = clock.stamp(input.frame.ownSeconds, input.inputIndex);
        if (limits.duration && timestamp >= *limits.duration) {
            result.end = RunEnd::kDuration;
            break;
        }
        auto& frame = result.last;
        frame = pool_ ? pool_(std::move(frame)) : frame;
        if (!frame) frame = std::make_shared<hostkit::HostFrame>(static_cast<uint32_t>(input.frame.picture.cols),
                                                                  static_cast<uint32_t>(input.frame.picture.rows), depth_);
        frame->load(input.frame.picture);
        bool wantsInput = false;
        for (FrameConsumer* c : consumers_) wantsInput = c->wantsInput(t1) || wantsInput;
        if (wantsInput) input.frame.picture.copyTo(inputCopy);

        const auto t2 = Clock::now();
        const bool processed = instance_.processFrame(frame->pixels());
        const auto t3 = Clock::now();
        const double pluginSeconds = secondsBetween(t2, t3);
        times.plugin += pluginSeconds;
        if (!processed) throw HostError("plugin " + pluginPath_ + " refused to process frame " + std::to_string(n));

        const FrameRecord record{n, timestamp, input.frame.source, instance_.readOutputs(outputCount)};
        const bool scaled = scaledNow();
        const size_t blobs = columns_.blobCount(record);
        screen.resize(blobs);
        const auto at = [&](int k, size_t d) {
            return k >= 0 && d < record.outputs[k].size() ? record.outputs[k][d] : std::nanf("");
        };
        for (size_t d = 0; d < blobs; ++d)
            screen[d] = hostkit::toScreen({at(columns_.x, d), at(columns_.y, d), at(columns_.width, d), at(columns_.height, d),
                                           at(columns_.orientation, d), at(columns_.area, d)},
                                          scaled, static_cast<int>(frame->width()), static_cast<int>(frame->height()));
        status.frames = n + 1;
        status.dropped = feed.dropped();
        status.framesPerSecond = rate.add(t3);
        status.runningSeconds = secondsBetween(result.started, t3);
        const ProcessedFrame done{record, columns_, scaled, screen, frame, wantsInput ? &inputCopy : nullptr, input.arrival,
                                  pluginSeconds, applied, parameters, status};
        for (FrameConsumer* c : consumers_) c->frameDone(done);
        applied.clear();
        progress.frameDone();
        ++n;
        times.write += secondsBetween(t1, t2) + secondsBetween(t3, Clock::now());
    }
    feed.stop();
    progress.finish();
    times.decode = feed.decodeSeconds();
    result.stopSignal = interrupts.stopSignal();
    return result;
}

}  // namespace velsark::host
