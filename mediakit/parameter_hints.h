// The plugin's parameters as the media hosts offer them: each parameter the linked plugin lists, by
// its name and in its table's order, joined to its row of the parameter guide (velsark::guide: the
// kind, the useful range, the hint, the reading rule and its verdicts), with the value the media
// hosts start it at. Every hint, range and reading rule comes from the guide; this adapter only
// joins the guide to the plugin's table, so the GStreamer element and the frei0r filter read the
// same rows. (The frei0r filter's own 0-to-1 mapping is frei0r/frei0r_parameters.h.)
#pragma once

#include "parameter_guide.h"

#include <cstddef>
#include <string>
#include <vector>

namespace velsark::mediakit {

struct ParameterHint {
    std::string name;             // the plugin's own, from its table
    const guide::Parameter* row;  // its row of the guide, never null
    // The value the media hosts start it at: the guide's host default where it has one ("Max
    // Countours", for real footage), else the plugin's own default, read from the plugin.
    float defaultValue;
    // The range a control that bounds its values offers (a GObject property's): the guide's useful
    // range with a finite high end (guide::finiteHigh). The plugin itself takes any float.
    float low, high;
};

// One row per parameter, in the plugin's table order. Throws hostkit::Error when the linked plugin is
// not the one the guide describes or has a parameter the guide does not know.
const std::vector<ParameterHint>& parameterHints();

// The verdict of parameter `index`'s reading rule for a value: whether the plugin reads a switch as
// on, the count it takes, the level.
guide::Verdict verdict(size_t index, float value);

}  // namespace velsark::mediakit
