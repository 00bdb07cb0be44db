// The One Euro filter (Casiez, Roussel and Vogel, CHI 2012) on a point: a low-pass filter whose
// cutoff rises with speed, so that a still point stops trembling and a moving one lags little.
//   alpha(fc) = 1 / (1 + tau / Te), tau = 1 / (2 pi fc), Te the time since the previous sample
//   derivative  d = (x - x_prev_filtered) / Te, filtered at derivativeCutoff into d'
//   cutoff      fc = minCutoff + beta |d'|
//   position    x_filtered = alpha(fc) x + (1 - alpha(fc)) x_prev_filtered
// Both coordinates share one cutoff, from the length of the filtered derivative vector, so that the
// filter treats every direction alike; along one axis this is the paper's scalar filter exactly.
// A constant speed v settles to a lag of v tau(fc) behind the point.
#pragma once

#include <opencv2/core/types.hpp>

namespace velsark::host {

struct OneEuroSettings {
    double minCutoff = 1.0;         // Hz: the cutoff of a point at rest
    double beta = 0.01;             // Hz per pixel a second of speed
    double derivativeCutoff = 1.0;  // Hz, the paper's recommendation
};

class OneEuroFilter {
public:
    explicit OneEuroFilter(const OneEuroSettings& settings) : settings_(settings) {}
    // The filtered point. elapsed: seconds since the previous sample, above 0; the first sample
    // comes out unchanged.
    cv::Point2d filter(const cv::Point2d& sample, double elapsed);

private:
    OneEuroSettings settings_;
    bool started_ = false;
    cv::Point2d value_;
    cv::Point2d derivative_;
};

}  // namespace velsark::host
