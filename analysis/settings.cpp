// The frame's settings: every parameter read once, each by its own rule, into the values the stages
// use.
#include "stages.h"

#include <cmath>
#include <cstdint>

namespace velsark {
namespace {

float valueOf(const PluginInstance& instance, ParameterIndex index) { return instance.params[index].value.load(); }

// A float setting as a 32-bit integer: truncated toward zero, saturated at the range, NaN as 0.
int32_t truncated(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// 255 times the float setting, exact in double: 0.5 gives the level 127.5.
double times255(float setting) { return 255.0 * static_cast<double>(setting); }

// Truncated, so that 0.01 gives 2 and 0.004 gives 1; 0 or less draws the contour filled.
int32_t lineThickness(float setting) {
    const int32_t thickness = truncated(times255(setting));
    return thickness <= 0 ? -1 : thickness;
}

}  // namespace

FrameSettings readSettings(const PluginInstance& instance) {
    FrameSettings settings{};
    settings.thresholdLevel = times255(valueOf(instance, kThreshold));
    settings.invert = valueOf(instance, kInvert) > 0.0f;
    settings.cleanse = valueOf(instance, kCleanse) > 0.0f;
    settings.showContours = valueOf(instance, kShowContours) > 0.0f;
    settings.thickness = lineThickness(valueOf(instance, kThickness));
    settings.scaledValues = valueOf(instance, kScaledValues) != 0.0f;
    settings.uniqueIds = truncated(valueOf(instance, kUniqueId));
    settings.maxContours = truncated(valueOf(instance, kMaxContours));
    return settings;
}

}  // namespace velsark
