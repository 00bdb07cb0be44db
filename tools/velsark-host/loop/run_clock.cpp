// The run's clock.
#include "run_clock.h"

#include <cmath>

namespace velsark::host {
namespace {

bool usable(const std::optional<double>& seconds) { return seconds && std::isfinite(*seconds); }

}  // namespace

RunClock::RunClock(Source source, double framesPerSecond) : source_(source), framesPerSecond_(framesPerSecond) {}

double RunClock::stamp(std::optional<double> ownSeconds, std::optional<long> inputIndex, std::optional<double> streamSeconds) {
    const long n = frames_++;
    if (source_ == Source::kFrameCount) {
        // Frame k of the input at k / rate, also when real time left out the first frames.
        if (!inputIndex) return previous_ = static_cast<double>(n) / framesPerSecond_;
        const double counted = static_cast<double>(*inputIndex) / framesPerSecond_;
        if (n == 0 || counted > previous_) return previous_ = counted;
        ++repairs_;
        return previous_ = previous_ + 1.0 / framesPerSecond_;
    }
    if (source_ == Source::kStreamTimes) {
        const double step = n == 0 ? 0.0 : streamStep(ownSeconds, streamSeconds);
        lastCaptured_ = usable(ownSeconds) ? ownSeconds : std::nullopt;
        lastPresented_ = usable(streamSeconds) ? streamSeconds : std::nullopt;
        return previous_ = previous_ + step;
    }
    const bool own = usable(ownSeconds);
    if (n == 0) {
        origin_ = own ? *ownSeconds : 0.0;
        if (!own) ++repairs_;
        return previous_ = 0.0;
    }
    const double time = own ? *ownSeconds - origin_ : 0.0;
    if (own && time > previous_) return previous_ = time;
    ++repairs_;
    return previous_ = previous_ + 1.0 / framesPerSecond_;
}

// The stream's step where it goes forward by no more than the arrivals allow; else the arrivals' own,
// and where there is none of either, one frame interval.
double RunClock::streamStep(std::optional<double> captured, std::optional<double> presented) {
    const bool arrivals = usable(captured) && lastCaptured_;
    const double arrived = arrivals ? *captured - *lastCaptured_ : 0.0;
    if (usable(presented) && lastPresented_) {
        const double step = *presented - *lastPresented_;
        if (step > 0.0 && (!arrivals || step <= arrived + kStreamLead)) return step;
        ++breaks_;
    }
    if (arrivals && arrived > 0.0) return arrived;
    ++repairs_;
    return 1.0 / framesPerSecond_;
}

}  // namespace velsark::host
