// One clock for a run: every output stamps a frame with the time it gives, in seconds from the
// first frame. It follows the frames' own times where they have them (a video file's clock, the
// capture time of a camera or a stream) and counts the input's frames at a fixed rate where they do
// not. A time that does not increase is replaced by the previous time plus one frame interval, and
// counted: a frame's time is always later than the one before.
#pragma once

#include <optional>

namespace velsark::host {

class RunClock {
public:
    enum class Source {
        kFrameCount,    // the input's frame n at n / rate: images, the built-in scene, or --fps
        kOwnTimes,      // the frames' own times, e.g. a video file's positions
        kCaptureTimes,  // the times a camera's or a stream's frames were captured
    };

    // framesPerSecond must be finite and positive; it sets the interval of the frame count and of
    // the repairs.
    RunClock(Source source, double framesPerSecond);

    // The next frame's time. ownSeconds is the frame's time on its own clock, when it has one; it is
    // used unless the clock counts frames. inputIndex is the frame's place in the input, which the
    // frame count uses (frames left out in real time still take their interval); without it the
    // frames stamped are counted.
    double stamp(std::optional<double> ownSeconds = std::nullopt, std::optional<long> inputIndex = std::nullopt);

    Source source() const { return source_; }
    double framesPerSecond() const { return framesPerSecond_; }
    long frames() const { return frames_; }
    // Own times that did not increase (or were missing) and were replaced.
    long repairs() const { return repairs_; }

private:
    Source source_;
    double framesPerSecond_;
    long frames_ = 0;
    long repairs_ = 0;
    double origin_ = 0.0;    // the first frame's own time
    double previous_ = 0.0;  // the last time given
};

}  // namespace velsark::host
