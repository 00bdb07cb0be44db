// run.json: what a results folder holds and how it was made. Its presence marks the folder as a
// run's results; it is the last file written, so a folder with it holds a complete set.
#pragma once

#include "summary.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velsark::host {

// The version of the result files' format, which the manifest names. It changes whenever a key,
// a column or the meaning of a value changes.
inline constexpr int kResultsFormatVersion = 3;

struct ManifestParameter {
    std::string name;
    float value;
    std::string display;  // the plugin's own text for it
};

struct Manifest {
    std::string toolVersion;
    std::string inputKind;  // "video", "images", "scene", "camera" or "stream"
    std::string inputPath;  // empty for the scene
    std::string pluginFile, pluginName, pluginId;
    std::string pluginApiVersion, pluginVersion;
    std::vector<ManifestParameter> parameters;  // as they were at the start
    std::vector<ManifestParameter> parametersAtEnd;  // as they were at the end, when changed while running
    std::string startedUtc;
    std::string frames;  // "video", "png" or "none"
    RunFacts facts;
    std::vector<std::string> files;  // relative to the folder
};

void writeManifest(const std::filesystem::path& folder, const std::string& shownFolder, const Manifest& manifest);

// The time now as 2026-12-24T15:30:00Z.
std::string utcNow();

}  // namespace velsark::host
