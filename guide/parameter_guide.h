// What each parameter of the plugin means to a user: its meaning, its useful range, its kind, for
// switches how the plugin reads the value, and the control a console offers for it. One table, for
// `info`, for the warnings of --set and for the console.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velsark::host {

enum class ParameterKind { kSwitch, kContinuous, kWholeNumber };

// How the plugin turns a switch's float into on or off.
enum class SwitchReading {
    kNotASwitch,
    kAboveZero,         // on when the value is greater than 0
    kNotZero,           // on when the value is not 0 (nan included)
    kTruncatedNotZero,  // on when the value truncated toward zero is not 0 (nan counts as 0)
};

// The control a console shows: a slider or a number field from min to max in steps of step, with a
// short hint beside it. It describes the control only; the plugin takes any float.
struct ParameterControl {
    double min, max, step;
    const char* hint;
};

struct ParameterGuide {
    const char* name;
    const char* meaning;
    const char* usefulRange;  // as shown to the user
    ParameterKind kind;
    SwitchReading reading;
    double low, high;  // the useful range, both ends included
    ParameterControl control;
};

// The plugin whose parameters the table describes, by the name its information record gives.
inline constexpr const char* kGuidedPluginName = "Velsark_Fill";

const std::vector<ParameterGuide>& parameterGuides();
// The row for a parameter name, or null for a name the table does not know.
const ParameterGuide* guideFor(std::string_view name);

const char* kindName(ParameterKind kind);
const char* readingText(SwitchReading reading);
// Whether the plugin reads this value of a switch as on.
bool switchIsOn(SwitchReading reading, float value);

// A warning when a value lies outside the useful range, or is read otherwise than it looks (a
// switch given 0.5, a whole number given 2.5); none when the value is plain.
std::optional<std::string> valueWarning(const ParameterGuide& guide, float value);

}  // namespace velsark::host
