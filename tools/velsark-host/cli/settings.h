// --set "Name=value": a parameter of the plugin by its name, and any float literal as its value.
#pragma once

#include "hostkit.h"

#include <string>
#include <vector>

namespace velsark::host {

struct Setting {
    uint32_t index;
    std::string name;
    float value;
};

// Throws HostError (a usage error) for an unknown name or a value that is no number. The plugin
// stores any float, so nan and inf are taken; values that a float cannot hold and values outside
// the parameter's useful range (when `guided`: the plugin is the one the parameter guide describes)
// are taken with a warning, added to `warnings`.
Setting parseSetting(const std::string& text, const std::vector<hostkit::ParameterInfo>& parameters, bool guided,
                     std::vector<std::string>& warnings);

}  // namespace velsark::host
