// The frei0r parameter table and the one mapping between frei0r's 0 to 1 and the plugin's values.
#include "frei0r_parameters.h"

#include "parameter_hints.h"

extern "C" {
#include <frei0r.h>
}

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velsark::frei0r {
namespace {

const std::string kMaxContours = "Max Countours";

bool isSwitch(const mediakit::ParameterHint& h) { return h.row->kind == guide::Kind::kSwitch; }

bool isMaxContours(size_t index) { return mediakit::parameterNames().at(index) == kMaxContours; }

// The shortest decimal of a value: "0.1", "100000".
std::string shortest(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::vector<Frei0rParameter> makeParameters() {
    std::vector<Frei0rParameter> all;
    const auto& hints = mediakit::parameterHints();
    for (size_t i = 0; i < hints.size(); ++i) {
        const mediakit::ParameterHint& h = hints[i];
        // A switch is a frei0r bool, read by frei0r's own rule, so the plugin's rule is not in its
        // explanation; the others keep the plugin's reading and the guide's hint.
        if (isSwitch(h)) {
            all.push_back({h.name, F0R_PARAM_BOOL, h.row->meaning});
        } else if (isMaxContours(i)) {
            all.push_back({h.name, F0R_PARAM_DOUBLE,
                           std::string(h.row->meaning) + ", in millionths: " + shortest(frei0rValue(i, h.defaultValue)) + " takes up to " +
                               shortest(h.defaultValue) + " (the default), 0.001 up to 1000, 1 up to 1000000"});
        } else {
            all.push_back({h.name, F0R_PARAM_DOUBLE, h.row->hint});
        }
    }
    all.push_back({"osc", F0R_PARAM_STRING,
                   "HOST:PORT: sends every frame's blobs as the plugin's raw OSC messages (/velsark/frame, /velsark/blob) over UDP, "
                   "stamped with the host's time; empty sends nothing"});
    return all;
}

}  // namespace

const std::vector<Frei0rParameter>& frei0rParameters() {
    static const std::vector<Frei0rParameter> parameters = makeParameters();
    return parameters;
}

size_t oscParameter() { return mediakit::kParameters; }

float pluginValue(size_t index, double value) {
    const mediakit::ParameterHint& h = mediakit::parameterHints().at(index);
    if (isSwitch(h)) return value >= 0.5 ? 1.0f : 0.0f;  // frei0r's bool: true from 0.5
    if (isMaxContours(index)) {
        if (!(value > 0)) return 0.0f;
        return float(std::round(std::min(value, 1.0) * kContoursPerUnit));
    }
    return float(value);
}

double frei0rValue(size_t index, float value) {
    const mediakit::ParameterHint& h = mediakit::parameterHints().at(index);
    if (isSwitch(h)) return mediakit::verdict(index, value).on ? 1.0 : 0.0;
    if (isMaxContours(index)) return double(value) / kContoursPerUnit;
    return double(value);
}

mediakit::Settings defaultSettings() {
    mediakit::Settings settings{};
    for (size_t i = 0; i < mediakit::kParameters; ++i) settings[i] = mediakit::parameterHints()[i].defaultValue;
    return settings;
}

}  // namespace velsark::frei0r
