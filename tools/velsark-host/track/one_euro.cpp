// The filter's formulas, as its header states them.
#include "one_euro.h"

#include <cmath>

namespace velsark::host {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The factor nears 1 as the cutoff or the elapsed time grows. At 1 Hz and 1/60 s, tau is about
// 0.159 and the factor about 0.095, so a sample pulls the value under a tenth of the way.
double smoothingFactor(double cutoff, double elapsed) {
    const double tau = 1.0 / (2.0 * kPi * cutoff);
    return 1.0 / (1.0 + tau / elapsed);
}

}  // namespace

cv::Point2d OneEuroFilter::filter(const cv::Point2d& sample, double elapsed) {
    if (!started_) {
        started_ = true;
        value_ = sample;
        derivative_ = {0.0, 0.0};
        return value_;
    }
    // value_ still holds the previous output here, so it must not be updated earlier. The first
    // call has returned by now, which is why only later calls need elapsed above 0.
    const cv::Point2d rawDerivative = (sample - value_) * (1.0 / elapsed);
    const double derivativeAlpha = smoothingFactor(settings_.derivativeCutoff, elapsed);
    derivative_ = derivativeAlpha * rawDerivative + (1.0 - derivativeAlpha) * derivative_;
    const double cutoff = settings_.minCutoff + settings_.beta * std::sqrt(derivative_.x * derivative_.x + derivative_.y * derivative_.y);
    const double alpha = smoothingFactor(cutoff, elapsed);
    value_ = alpha * sample + (1.0 - alpha) * value_;
    return value_;
}

}  // namespace velsark::host
