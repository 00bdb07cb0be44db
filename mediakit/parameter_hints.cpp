// The hints and ranges of the plugin's parameters, written from its behaviour, and its reading rules.
#include "parameter_hints.h"

#include "mediakit.h"

#include <cmath>
#include <string_view>

namespace velsark::mediakit {
namespace {

enum class Reading { kNone, kAboveZero, kNotZero, kTruncatedNotZero };

struct Row {
    const char* name;
    ParameterKind kind;
    Reading rule;
    float low, high;
    const char* meaning;
    const char* reading;
};

constexpr float kMostContours = 2147483647.0f;  // the plugin saturates the cap at INT32_MAX

const Row kRows[] = {
    {"Threshold", ParameterKind::kContinuous, Reading::kNone, 0.0f, 1.0f,
     "brightness level of the black-and-white picture, as a fraction of 255", "a pixel whose gray value is above 255 x threshold turns white"},
    {"Invert", ParameterKind::kSwitch, Reading::kAboveZero, 0.0f, 1.0f, "swaps black and white after the threshold", "on above 0"},
    {"Cleanse", ParameterKind::kSwitch, Reading::kAboveZero, 0.0f, 1.0f, "9 x 9 majority filter on the black-and-white picture", "on above 0"},
    {"Show Contours", ParameterKind::kSwitch, Reading::kAboveZero, 0.0f, 1.0f,
     "draws the blobs' outlines into the picture, outer borders red and holes green", "on above 0"},
    {"Thickness", ParameterKind::kContinuous, Reading::kNone, 0.0f, 1.0f, "outline width of the drawn outlines, as a fraction of 255 pixels",
     "255 x thickness pixels, truncated: 0.004 is 1 pixel; below 1/255 the outlines are filled"},
    {"Scaled Values", ParameterKind::kSwitch, Reading::kNotZero, 0.0f, 1.0f,
     "measures in the frame stretched to a unit square (1) or in frame heights (0)", "on unless exactly 0"},
    {"Unique ID", ParameterKind::kSwitch, Reading::kTruncatedNotZero, 0.0f, 1.0f, "identifiers are never handed out twice",
     "on when its whole part is not 0, so 0.5 is off"},
    {"Max Countours", ParameterKind::kWholeNumber, Reading::kNone, 0.0f, kMostContours,
     "the most outlines taken from a frame, the first in the finder's scan order (not the largest)", "truncated toward zero"},
};

const Row& rowFor(std::string_view name) {
    for (const Row& row : kRows)
        if (name == row.name) return row;
    throw hostkit::Error("no hint for the plugin's parameter \"" + std::string(name) + "\"");
}

std::vector<ParameterHint> makeHints() {
    std::vector<ParameterHint> hints;
    for (const hostkit::ParameterInfo& p : linkedPlugin().parameters()) {
        const Row& row = rowFor(p.name);
        const float value = p.name == "Max Countours" ? kMediaMaxContours : p.defaultValue;
        hints.push_back({p.name, row.kind, row.low, row.high, value, row.meaning, row.reading});
    }
    return hints;
}

}  // namespace

const std::vector<ParameterHint>& parameterHints() {
    static const std::vector<ParameterHint> hints = makeHints();
    return hints;
}

bool switchIsOn(size_t index, float value) {
    switch (rowFor(parameterNames().at(index)).rule) {
        case Reading::kNone: return false;
        case Reading::kAboveZero: return value > 0.0f;
        case Reading::kNotZero: return value != 0.0f;
        case Reading::kTruncatedNotZero: return !std::isnan(value) && std::trunc(value) != 0.0f;
    }
    return false;
}

int64_t contourCap(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return static_cast<int64_t>(value);
}

}  // namespace velsark::mediakit
