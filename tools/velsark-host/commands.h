// The two commands of velsark-host and their options.
#pragma once

#include "frame_writer.h"

#include <optional>
#include <string>
#include <vector>

namespace vhost {

// The plugin file next to this program (the build puts both there), else in ../lib/freeframe/ from
// the program's folder (where an install puts it).
std::string defaultPluginPath();

// velsark-host info: the plugin's records, capabilities, parameters and outputs on stdout.
int runInfo(const std::string& pluginPath);

struct RunOptions {
    std::string plugin;
    std::string input;                  // empty: the built-in scene
    std::optional<long> limit;          // frames at most
    std::vector<std::string> settings;  // "Name=value", applied in order
    int bits = 24;
    std::string out = "out";
    FramesOutput frames = FramesOutput::kVideo;
    std::optional<double> fps;  // overrides the input's rate for timestamps and the video
};

// velsark-host run: the input through the plugin into the output folder, with a summary on stdout.
int runFrames(const RunOptions& options);

}  // namespace vhost
