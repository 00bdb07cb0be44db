// The One Euro filter against a literal transcription of the paper's pseudo-code (Casiez, Roussel
// and Vogel, "1 Euro Filter", CHI 2012, figure 1), and its lag against what the definition gives
// by hand: a constant speed settles at a lag that solves a quadratic, a step decays at least as fast
// as the slowest cutoff allows.
#include "track/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace velsark::host;

constexpr double kPi = 3.14159265358979323846;

// The paper's filter, one coordinate, word for word.
class LowPassFilter {
public:
    double filter(double x, double alpha) {
        if (first_) {
            first_ = false;
            hatxprev_ = x;
            return x;
        }
        const double hatx = alpha * x + (1 - alpha) * hatxprev_;
        hatxprev_ = hatx;
        return hatx;
    }
    double hatxprev() const { return hatxprev_; }

private:
    bool first_ = true;
    double hatxprev_ = 0;
};

class PaperOneEuro {
public:
    PaperOneEuro(double rate, double mincutoff, double beta, double dcutoff)
        : rate_(rate), mincutoff_(mincutoff), beta_(beta), dcutoff_(dcutoff) {}
    double filter(double x) {
        double dx;
        if (first_) {
            first_ = false;
            dx = 0;
        } else {
            dx = (x - xfilt_.hatxprev()) * rate_;
        }
        const double edx = dxfilt_.filter(dx, alpha(rate_, dcutoff_));
        const double cutoff = mincutoff_ + beta_ * std::abs(edx);
        return xfilt_.filter(x, alpha(rate_, cutoff));
    }

private:
    static double alpha(double rate, double cutoff) {
        const double tau = 1.0 / (2 * kPi * cutoff);
        const double te = 1.0 / rate;
        return 1.0 / (1.0 + tau / te);
    }
    double rate_, mincutoff_, beta_, dcutoff_;
    bool first_ = true;
    LowPassFilter xfilt_, dxfilt_;
};

struct FilterCase {
    double rate, minCutoff, beta;
};
const FilterCase kCases[] = {{10, 1.0, 0.01}, {30, 1.0, 0.007}, {60, 0.5, 0.0}, {120, 2.0, 0.05}};

TEST(OneEuro, FollowsThePapersFormulasAlongAnAxis) {
    for (const FilterCase& c : kCases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + " Hz, cutoff " + std::to_string(c.minCutoff) + ", beta " + std::to_string(c.beta));
        // Along x, then along y, then the same signal along the diagonal (its length filtered).
        PaperOneEuro paper(c.rate, c.minCutoff, c.beta, 1.0);
        OneEuroFilter alongX({c.minCutoff, c.beta, 1.0}), alongY({c.minCutoff, c.beta, 1.0}), diagonal({c.minCutoff, c.beta, 1.0});
        for (int i = 0; i < 200; ++i) {
            // A walk that speeds up, stops, jitters and turns back.
            const double s = i < 60 ? 0.05 * i * i : i < 100 ? 180 + 3 * std::sin(i) : 180 - 4.0 * (i - 100);
            const double expected = paper.filter(s);
            const double te = 1.0 / c.rate;
            EXPECT_NEAR(alongX.filter({s, 7.0}, te).x, expected, 1e-9) << "sample " << i;
            EXPECT_NEAR(alongY.filter({-3.0, s}, te).y, expected, 1e-9) << "sample " << i;
            const cv::Point2d d = diagonal.filter({s / std::sqrt(2.0), s / std::sqrt(2.0)}, te);
            EXPECT_NEAR(std::copysign(std::hypot(d.x, d.y), d.x), expected, 1e-9) << "sample " << i;
        }
    }
}

// At speed v the filter settles where the lag L solves L = v tau(fc), fc = minCutoff + beta (v + L/Te):
// the raw derivative is measured from the previous filtered value, so it reads v + L/Te. That is
// (2 pi beta / Te) L^2 + 2 pi (minCutoff + beta v) L - v = 0.
TEST(OneEuro, LagsAConstantSpeedByTheSettledAmount) {
    for (const FilterCase& c : kCases) {
        for (const double speed : {5.0, 40.0, 170.0, 1000.0}) {  // pixels a second
            SCOPED_TRACE("rate " + std::to_string(c.rate) + ", speed " + std::to_string(speed));
            const double te = 1.0 / c.rate;
            const double a = 2 * kPi * c.beta / te, b = 2 * kPi * (c.minCutoff + c.beta * speed);
            const double settled = a > 0 ? (-b + std::sqrt(b * b + 4 * a * speed)) / (2 * a) : speed / b;
            OneEuroFilter filter({c.minCutoff, c.beta, 1.0});
            double lag = 0;
            for (int i = 0; i < 100 * int(c.rate); ++i) lag = speed * te * i - filter.filter({speed * te * i, 0}, te).x;
            EXPECT_NEAR(lag, settled, 1e-6 * std::max(1.0, settled));
            // Never behind by more than the plain low-pass at the cutoff of rest.
            EXPECT_LE(lag, speed / (2 * kPi * c.minCutoff) + 1e-9);
        }
    }
}

// After a step of S the remainder shrinks by (1 - alpha) each sample, and alpha is at least
// alpha(minCutoff): never slower than the low-pass at rest, faster while the step is fresh.
TEST(OneEuro, CatchesUpWithAStepAtLeastAsFastAsAtRest) {
    for (const FilterCase& c : kCases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate));
        const double te = 1.0 / c.rate, step = 20.0;
        const double slowest = 1.0 / (1.0 + 1.0 / (2 * kPi * c.minCutoff) / te);
        OneEuroFilter filter({c.minCutoff, c.beta, 1.0});
        PaperOneEuro paper(c.rate, c.minCutoff, c.beta, 1.0);
        for (int i = 0; i < 5; ++i) filter.filter({0, 0}, te), paper.filter(0);
        double bound = step;
        for (int k = 1; k <= 3 * int(c.rate); ++k) {
            const double remainder = step - filter.filter({step, 0}, te).x;
            bound *= 1 - slowest;
            EXPECT_LE(remainder, bound + 1e-9) << "sample " << k;
            EXPECT_NEAR(step - paper.filter(step), remainder, 1e-9) << "sample " << k;
            if (k == 1 && c.beta > 0) {
                EXPECT_LT(remainder, bound) << "a fresh step raises the cutoff";
            }
        }
    }
}

TEST(OneEuro, PassesTheFirstSampleAndHoldsAPointAtRest) {
    OneEuroFilter filter({1.0, 0.01, 1.0});
    EXPECT_EQ(filter.filter({12.5, -3.0}, 0.1), cv::Point2d(12.5, -3.0));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(filter.filter({12.5, -3.0}, 0.1), cv::Point2d(12.5, -3.0));
}

}  // namespace
