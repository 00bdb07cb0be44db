// The parameter table, written from the plugin's behaviour.
#include "parameter_guide.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace velsark::host {
namespace {

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

constexpr ParameterControl kSwitchControl(const char* hint) { return {0.0, 1.0, 1.0, hint}; }

const std::vector<ParameterGuide> kGuides = {
    {"Threshold", "brightness level of the black-and-white picture, as a fraction of 255: a pixel whose gray value is above 255 x Threshold turns white",
     "0 to 1", ParameterKind::kContinuous, SwitchReading::kNotASwitch, 0.0, 1.0,
     {0.0, 1.0, 1.0 / 255.0, "a pixel brighter than 255 \u00d7 Threshold turns white"}},
    {"Invert", "swaps black and white after the threshold", "0 or 1", ParameterKind::kSwitch, SwitchReading::kAboveZero, 0.0, 1.0,
     kSwitchControl("swaps black and white; on above 0")},
    {"Cleanse", "9 x 9 majority filter on the black-and-white picture: a pixel turns white when at least 41 of the 81 pixels around it are",
     "0 or 1", ParameterKind::kSwitch, SwitchReading::kAboveZero, 0.0, 1.0, kSwitchControl("9 \u00d7 9 majority filter; on above 0")},
    {"Show Contours", "draws each blob's outline into the returned frame: outer borders red, hole borders green", "0 or 1",
     ParameterKind::kSwitch, SwitchReading::kAboveZero, 0.0, 1.0, kSwitchControl("outlines drawn into the returned picture; on above 0")},
    {"Thickness", "outline width for Show Contours, in pixels as a fraction of 255 (255 x Thickness, truncated); 0 fills the outlines",
     "0 to 0.1 (0.004 is 1 pixel)", ParameterKind::kContinuous, SwitchReading::kNotASwitch, 0.0, 0.1,
     {0.0, 0.1, 0.001, "outline width 255 \u00d7 Thickness pixels, truncated; below 1/255 (0 too) the outlines are filled"}},
    {"Scaled Values", "1: centres, axes and areas measured on the frame stretched to a unit square; 0: in pixels, in units of the frame height",
     "0 or 1", ParameterKind::kSwitch, SwitchReading::kNotZero, 0.0, 1.0,
     kSwitchControl("units of the stretched unit square; on unless exactly 0, so \u22121 is on")},
    {"Unique ID", "identifiers are never handed out twice, not even after their blob has gone", "0 or 1", ParameterKind::kSwitch,
     SwitchReading::kTruncatedNotZero, 0.0, 1.0, kSwitchControl("identifiers never reused; on when its whole part is not 0, so 0.5 is off")},
    {"Max Countours", "the most outlines taken from a frame, the first ones in the finder's scan order (not the largest)",
     "1 or more (truncated)", ParameterKind::kWholeNumber, SwitchReading::kNotASwitch, 1.0, kNoLimit,
     {0.0, 10000.0, 1.0, "the most outlines taken from a frame, the first in scan order, not the largest"}},
};

// The shortest text that reads back as the same float.
std::string floatText(float value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string valueText(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return floatText(value);
}

}  // namespace

const std::vector<ParameterGuide>& parameterGuides() { return kGuides; }

const ParameterGuide* guideFor(std::string_view name) {
    for (const auto& g : kGuides)
        if (name == g.name) return &g;
    return nullptr;
}

const char* kindName(ParameterKind kind) {
    switch (kind) {
        case ParameterKind::kSwitch: return "switch";
        case ParameterKind::kContinuous: return "continuous";
        case ParameterKind::kWholeNumber: return "whole number";
    }
    return "";
}

const char* readingText(SwitchReading reading) {
    switch (reading) {
        case SwitchReading::kNotASwitch: return "";
        case SwitchReading::kAboveZero: return "on when > 0";
        case SwitchReading::kNotZero: return "on when not 0";
        case SwitchReading::kTruncatedNotZero: return "on when truncated toward zero it is not 0";
    }
    return "";
}

bool switchIsOn(SwitchReading reading, float value) {
    switch (reading) {
        case SwitchReading::kNotASwitch: return false;
        case SwitchReading::kAboveZero: return value > 0.0f;
        case SwitchReading::kNotZero: return value != 0.0f;
        case SwitchReading::kTruncatedNotZero: return !std::isnan(value) && std::trunc(value) != 0.0f;
    }
    return false;
}

std::optional<std::string> valueWarning(const ParameterGuide& guide, float value) {
    const std::string quoted = "\"" + std::string(guide.name) + "\"=" + valueText(value);
    if (guide.kind == ParameterKind::kSwitch) {
        if (value == 0.0f || value == 1.0f) return std::nullopt;
        return quoted + " is read as " + (switchIsOn(guide.reading, value) ? "on" : "off") + " (" + readingText(guide.reading) +
               "); its useful values are 0 and 1";
    }
    const double v = value;
    if (!(v >= guide.low && v <= guide.high))
        return quoted + " is outside the useful range of \"" + guide.name + "\", " + guide.usefulRange;
    if (guide.kind == ParameterKind::kWholeNumber && std::trunc(value) != value)
        return quoted + " is read as " + floatText(std::trunc(value)) + " (truncated toward zero)";
    return std::nullopt;
}

}  // namespace velsark::host
