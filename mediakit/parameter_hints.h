// What the media hosts' controls say about each parameter of the plugin: its kind, the range a
// control offers, its default, what it does and how the plugin reads its value, and the reading
// rules the hosts apply themselves. Keyed by the plugin's parameter names, which come from
// its table; every hint, range and reading rule the GStreamer element and the frei0r filter use is
// in this one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velsark::mediakit {

enum class ParameterKind { kSwitch, kContinuous, kWholeNumber };

struct ParameterHint {
    std::string name;  // the plugin's own, from its table
    ParameterKind kind;
    float low, high;     // the range a control offers; the plugin itself takes any float
    float defaultValue;  // the table's default, but for "Max Countours" (kMediaMaxContours)
    std::string meaning;  // what it does, in a few words
    std::string reading;  // how the plugin reads the value
    std::string hint() const { return meaning + "; " + reading; }  // both, for a control's tooltip
};

// Media hosts run on real footage, which has hundreds of outlines a frame: the plugin's own default
// of 10 would drop most of them. Other hosts keep the plugin's default.
constexpr float kMediaMaxContours = 100000.0f;

// One row per parameter, in the plugin's table order. Throws hostkit::Error when the plugin has a
// parameter this file does not describe.
const std::vector<ParameterHint>& parameterHints();

// How the plugin reads parameter `index` as a switch (false for a parameter that is none).
bool switchIsOn(size_t index, float value);
// The most outlines a frame takes for a "Max Countours" value: truncated toward zero, NaN as 0,
// saturated at the range of a 32-bit integer, as the plugin reads it.
int64_t contourCap(float value);

}  // namespace velsark::mediakit
