// The run's clock.
#include "run_clock.h"

#include <cmath>

namespace velsark::host {

RunClock::RunClock(Source source, double framesPerSecond) : source_(source), framesPerSecond_(framesPerSecond) {}

double RunClock::stamp(std::optional<double> ownSeconds, std::optional<long> inputIndex) {
    const long n = frames_++;
    if (source_ == Source::kFrameCount) {
        if (!inputIndex) return previous_ = static_cast<double>(n) / framesPerSecond_;
        if (n == 0) origin_ = static_cast<double>(*inputIndex);
        const double counted = (static_cast<double>(*inputIndex) - origin_) / framesPerSecond_;
        if (n == 0 || counted > previous_) return previous_ = counted;
        ++repairs_;
        return previous_ = previous_ + 1.0 / framesPerSecond_;
    }
    const bool usable = ownSeconds && std::isfinite(*ownSeconds);
    if (n == 0) {
        origin_ = usable ? *ownSeconds : 0.0;
        if (!usable) ++repairs_;
        return previous_ = 0.0;
    }
    const double own = usable ? *ownSeconds - origin_ : 0.0;
    if (usable && own > previous_) return previous_ = own;
    ++repairs_;
    return previous_ = previous_ + 1.0 / framesPerSecond_;
}

}  // namespace velsark::host
