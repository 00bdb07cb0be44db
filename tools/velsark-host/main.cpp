// velsark-host: command line of the video host. Every failure ends as one line on stderr.
#include "commands.h"
#include "host_error.h"

#include <CLI/CLI.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace vhost {

namespace {

namespace fs = std::filesystem;

// Where the plugin file is looked for when none is named: next to this program, where the build puts
// both, then ../lib/freeframe/ from the program's folder, where an install puts it.
std::vector<fs::path> pluginPlaces() {
    const fs::path file = "velsark_fill.so";
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {file};
    const fs::path here = self.parent_path();
    return {here / file, (here / ".." / "lib" / "freeframe" / file).lexically_normal()};
}

// The default left in place names a file that is in none of the places: say where it was looked for.
void requirePlugin(const std::string& chosen) {
    const auto places = pluginPlaces();
    std::error_code error;
    if (chosen != places.front().string() || fs::exists(chosen, error)) return;
    std::string looked;
    for (const auto& place : places) looked += (looked.empty() ? "" : " nor ") + place.string();
    throw HostError("no plugin file: neither " + looked + " exists; name one on the command line");
}

}  // namespace

std::string defaultPluginPath() {
    const auto places = pluginPlaces();
    std::error_code error;
    for (const auto& place : places)
        if (fs::exists(place, error)) return place.string();
    return places.front().string();
}

namespace {

void addRunOptions(CLI::App& run, RunOptions& options, std::string& framesKind) {
    run.add_option("--plugin", options.plugin, "plugin file")->capture_default_str();
    run.add_option("--input,-i", options.input,
                   "video file, image, folder of images or quoted glob such as 'shots/*.png' (default: the built-in scene)");
    run.add_option("--limit,-n", options.limit, "stop after N frames (the built-in scene has 300)")->check(CLI::PositiveNumber);
    run.add_option("--set,-s", options.settings, "set a parameter by its name, e.g. --set \"Threshold=0.4\" (repeatable)");
    run.add_option("--bits", options.bits, "frame depth handed to the plugin")->check(CLI::IsMember({24, 32}))->capture_default_str();
    run.add_option("--out,-o", options.out, "output folder")->capture_default_str();
    run.add_option("--frames", framesKind, "returned frames as a video (frames.mp4), numbered PNGs (frames/) or not at all")
        ->check(CLI::IsMember({"video", "png", "none"}))
        ->capture_default_str();
    run.add_option("--fps", options.fps, "frame rate for timestamps and the video (default: the input's, 30 for images)")
        ->check(CLI::PositiveNumber);
}

}  // namespace
}  // namespace vhost

int main(int argc, char** argv) {
    using namespace vhost;
    // OpenCV's own log lines would break the one-line errors; every failure is reported here instead.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    CLI::App app{"velsark-host: runs a FreeFrame video-effect plugin on video, as a host does"};
    app.require_subcommand(1);

    std::string infoPlugin = defaultPluginPath();
    CLI::App* info = app.add_subcommand("info", "show the plugin's information, parameters and outputs");
    info->add_option("PLUGIN", infoPlugin, "plugin file")->capture_default_str();

    RunOptions options;
    options.plugin = defaultPluginPath();
    CLI::App* run = app.add_subcommand("run", "process frames and write what the plugin returned and published");
    std::string framesKind = "video";
    addRunOptions(*run, options, framesKind);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "velsark-host: %s (see velsark-host --help)\n", error.what());
        return kExitUsage;
    }

    try {
        requirePlugin(info->parsed() ? infoPlugin : options.plugin);
        if (info->parsed()) return runInfo(infoPlugin);
        options.frames = framesKind == "png" ? FramesOutput::kPng : framesKind == "none" ? FramesOutput::kNone : FramesOutput::kVideo;
        return runFrames(options);
    } catch (const HostError& error) {
        std::fprintf(stderr, "velsark-host: %s\n", error.what());
        return error.status();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velsark-host: %s\n", error.what());
        return kExitFailure;
    }
}
