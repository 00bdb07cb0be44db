// One clock for a run: every output stamps a frame with the time it gives, in seconds from the
// first frame. It follows the frames' own times where they have them (a video file's clock, a
// stream's presentation times, the capture time of a camera) and counts the input's frames at a
// fixed rate where they do not. A time that does not increase is replaced by the previous time plus
// one frame interval, and counted: a frame's time is always later than the one before.
//
// A stream's presentation times are taken step by step: a step that goes forward, by no more than
// the time between the two frames' arrivals plus kStreamLead, is the step of the run's clock, so
// frames that arrive in a burst keep their true spacing. Any other step (the times jump, as when a
// sender starts again, or wrap, as MPEG-TS's do after about 26.5 hours) is taken from the arrivals
// instead and counted as a break; the steps after it follow the stream's times again.
#pragma once

#include <optional>

namespace velsark::host {

class RunClock {
public:
    enum class Source {
        kFrameCount,    // the input's frame n at n / rate (also when real time left the first out): images, the scene, or --fps
        kOwnTimes,      // the frames' own times, e.g. a video file's positions
        kCaptureTimes,  // the times a camera's frames were captured
        kStreamTimes,   // a stream's presentation times, bridged by the capture times where they break
    };
    // How far a stream's step may run ahead of its frames' arrivals, in seconds.
    static constexpr double kStreamLead = 1.0;

    // framesPerSecond must be finite and positive; it sets the interval of the frame count and of
    // the repairs.
    RunClock(Source source, double framesPerSecond);

    // The next frame's time. ownSeconds is the frame's time on its own clock, when it has one (for a
    // camera or a stream, when it was captured); it is used unless the clock counts frames.
    // inputIndex is the frame's place in the input, which the frame count uses (frames left out in
    // real time still take their interval); without it the frames stamped are counted.
    // streamSeconds is a stream's presentation time for the frame.
    double stamp(std::optional<double> ownSeconds = std::nullopt, std::optional<long> inputIndex = std::nullopt,
                 std::optional<double> streamSeconds = std::nullopt);

    Source source() const { return source_; }
    double framesPerSecond() const { return framesPerSecond_; }
    long frames() const { return frames_; }
    // Own times that did not increase (or were missing) and were replaced.
    long repairs() const { return repairs_; }
    // A stream's steps that jumped or went back, taken from the arrivals instead.
    long breaks() const { return breaks_; }

private:
    double streamStep(std::optional<double> captured, std::optional<double> presented);
    Source source_;
    double framesPerSecond_;
    long frames_ = 0;
    long repairs_ = 0;
    long breaks_ = 0;
    double origin_ = 0.0;    // the first frame's own time
    double previous_ = 0.0;  // the last time given
    std::optional<double> lastCaptured_, lastPresented_;
};

}  // namespace velsark::host
