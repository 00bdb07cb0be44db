// The console's JSON: the states as the page and the API read them, and parameter changes as POST
// /api/params sends them.
#pragma once

#include "velsark_console.h"

#include <nlohmann/json.hpp>

#include <string>
#include <variant>
#include <vector>

namespace velsark::console {

using Json = nlohmann::ordered_json;
// A 32-bit float as the double its shortest decimal form names, so that it prints as that form
// ("0.01", not "0.009999999776482582") and reads back as the same float.
double shortest(float value);

// One plot point per frame: seconds since the console started, blobs, the plugin's milliseconds.
struct Sample {
    double t;
    int blobs;
    double pluginMs;
};

Json toJson(const std::vector<ParameterState>& parameters);
Json toJson(const StatusState& status);
Json toJson(const FrameState& frame);  // the frame and its blobs in the plugin's units
Json toJson(const std::vector<Sample>& samples);
// The blobs drawn over a picture: [id, x, y, angle, major, minor] for each blob with finite geometry.
Json overlayOf(const FrameState& frame);

// Never throws: text that is not UTF-8 is replaced.
std::string dumped(const Json& json);

// The changes a POST body asks for, or a one-line reason to refuse them all.
std::variant<ParameterChanges, std::string> parseChanges(const std::string& body, const std::vector<ParameterState>& parameters);

// Value, display and verdict of each named parameter replaced by the given ones; other fields kept.
void mergeValues(std::vector<ParameterState>& into, const std::vector<ParameterState>& from);

}  // namespace velsark::console
