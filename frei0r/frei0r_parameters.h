// The filter's frei0r parameters: the plugin's eight, by the names of its table, and "osc".
//
// frei0r carries parameters as doubles from 0 to 1 (bools as doubles too, true from 0.5), and
// GStreamer's frei0r elements refuse anything outside that range. So every host gets the same
// mapping: the switches as the plugin's 0 and 1, "Threshold" and "Thickness" unchanged, and "Max
// Countours" in millionths, rounded to the nearest whole number: 0.1 is 100000 (the default), 0.001
// is 1000, 0.00001 the plugin's own 10, and 1 its largest, 1000000.
#pragma once

#include "mediakit.h"

#include <cstddef>
#include <string>
#include <vector>

namespace velsark::frei0r {

constexpr double kContoursPerUnit = 1e6;

struct Frei0rParameter {
    std::string name;
    int type;  // F0R_PARAM_BOOL, F0R_PARAM_DOUBLE or F0R_PARAM_STRING
    std::string explanation;
};

// The plugin's parameters in its table order, then "osc" (at oscParameter()).
const std::vector<Frei0rParameter>& frei0rParameters();
size_t oscParameter();

// A frei0r value of parameter `index` (one of the plugin's) as the plugin takes it, and back.
float pluginValue(size_t index, double frei0rValue);
double frei0rValue(size_t index, float pluginValue);

// The defaults a new instance starts with, as the plugin takes them.
mediakit::Settings defaultSettings();

}  // namespace velsark::frei0r
