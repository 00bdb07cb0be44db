// velsark-host: command line of the video host. Every failure ends as one line on stderr.
#include "commands.h"
#include "host_error.h"
#include "manifest.h"
#include "messages.h"

#include <CLI/CLI.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace vhost {

namespace {

namespace fs = std::filesystem;

// Where the plugin file is looked for when none is named: next to this program, where the build puts
// both, then ../lib/freeframe/ from the program's folder, where an install puts it.
std::vector<fs::path> pluginPlaces() {
    // Without the link /proc/self/exe the program's folder is unknown, so the bare file name stays
    // as the one candidate and is looked up from the working directory.
    const fs::path file = "velsark_fill.so";
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {file};
    const fs::path here = self.parent_path();
    // The ".." is folded as text, without asking the disk: a program in /opt/v/bin gives
    // /opt/v/lib/freeframe/velsark_fill.so as the second place.
    return {here / file, (here / ".." / "lib" / "freeframe" / file).lexically_normal()};
}

// The default left in place names a file that is in none of the places: say where it was looked for.
void requirePlugin(const std::string& chosen) {
    const auto places = pluginPlaces();
    std::error_code error;
    // The first place is what defaultPluginPath falls back to when it finds nothing, so only that
    // path, still absent, earns the message below. Another path passes unchecked here, and loading
    // it reports the failure.
    if (chosen != places.front().string() || fs::exists(chosen, error)) return;
    std::string looked;
    for (const auto& place : places) looked += (looked.empty() ? "" : " nor ") + place.string();
    throw HostError("no plugin file: neither " + looked + " exists; name one on the command line");
}

}  // namespace

// Takes the first place that holds the file, in the order of pluginPlaces. When none does, it
// still returns the first place, the value by which requirePlugin recognises a default that was
// not found.
std::string defaultPluginPath() {
    const auto places = pluginPlaces();
    std::error_code error;
    for (const auto& place : places)
        if (fs::exists(place, error)) return place.string();
    return places.front().string();
}

namespace {

// Whole numbers from `least` up, in plain digits: "0", "-1", "2.5" and "abc" are refused by name.
CLI::Validator wholeNumberFrom(long least) {
    // Built once and copied into the lambda, as is the limit, because the validator is used after
    // this function has returned.
    const std::string expects = "expects a whole number of at least " + std::to_string(least);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            // strtol sets errno on overflow but does not clear it on success, so a value left by
            // an earlier call would otherwise refuse a good number.
            errno = 0;
            const long value = std::strtol(text.c_str(), &end, 10);
            // strtol alone would take leading spaces, a sign, or the 2 of "2.5". Requiring digits
            // throughout refuses these, and ERANGE below catches a row of digits too long for a
            // long.
            const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            if (!digits || errno == ERANGE || value < least) return expects + ", got \"" + text + "\"";
            // An empty string tells CLI11 that the text is accepted; other text is the error
            // message.
            return {};
        },
        "N>=" + std::to_string(least));
}

// A frame rate an encoder can use: from one frame in 100 seconds to 1000 frames a second.
CLI::Validator frameRate() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // strtod stops at the first character it cannot use, so "30000/1001" and "25fps" are
            // refused by what is left at end. The finite test is needed for "nan", which strtod
            // accepts and which would pass both range comparisons, since each is false for it.
            if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0.01 || value > 1000.0)
                return "expects a frame rate from 0.01 to 1000 frames per second, got \"" + text + "\"";
            return {};
        },
        "RATE");
}

// The options are bound by reference and filled in during parsing, so options and framesKind must
// outlive the parse. capture_default_str copies the value a field holds at this moment into the
// help text, so defaults have to be set before this call.
void addRunOptions(CLI::App& run, RunOptions& options, std::string& framesKind) {
    run.add_option("--plugin", options.plugin, "plugin file")->capture_default_str();
    run.add_option("--input,-i", options.input,
                   "video file, image, folder of images or quoted glob such as 'shots/*.png' (default: the built-in scene)");
    run.add_option("--limit,-n", options.limit, "stop after N frames (the built-in scene has 300)")->check(wholeNumberFrom(1));
    run.add_option("--set,-s", options.settings,
                   "set a parameter by its name, e.g. --set \"Threshold=0.4\"; any float, nan and inf included (repeatable)");
    run.add_option("--bits", options.bits, "frame depth handed to the plugin")->check(CLI::IsMember({24, 32}))->capture_default_str();
    run.add_option("--out,-o", options.out, "results folder: new, empty, or an earlier run's with --force")->capture_default_str();
    run.add_flag("--force", options.force, "replace the results of an earlier run in --out (never a folder of other files)");
    run.add_flag("--strict", options.strict, "exit with status 3 when frames announced by the input are missing");
    // Kept as text here; main turns it into a FramesOutput after parsing.
    run.add_option("--frames", framesKind, "returned frames as a video (frames.mp4), numbered PNGs (frames/) or not at all")
        ->check(CLI::IsMember({"video", "png", "none"}))
        ->capture_default_str();
    run.add_option("--fps", options.fps,
                   "frame rate for timestamps and the video, instead of the input's own clock (default: the input's; 30 for images)")
        ->check(frameRate());
    run.add_option("--threads", options.threads, "OpenCV threads, for the plugin too (default: 1 below 1.5 megapixels, else 4)")
        ->check(wholeNumberFrom(1));
    run.add_option("--min-track", options.minTrackFrames, "shortest track drawn in tracks.png, in frames")
        ->check(wholeNumberFrom(1))
        ->capture_default_str();
}

}  // namespace
}  // namespace vhost

int main(int argc, char** argv) {
    using namespace vhost;
    // OpenCV's own log lines would break the one-line errors; every failure is reported here instead.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    CLI::App app{"velsark-host: runs a FreeFrame video-effect plugin on video, as a host does"};
    // Exactly one subcommand must be given, which is what lets the code after parsing treat "not
    // info" as "run".
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("velsark-host ") + toolVersion() + " (results format " +
                                          std::to_string(kResultsFormatVersion) + ")");

    // Set before the option is added, so that the help shows the path found and info without an
    // argument uses it.
    std::string infoPlugin = defaultPluginPath();
    CLI::App* info = app.add_subcommand("info", "show the plugin's information, parameters and outputs");
    info->add_option("PLUGIN", infoPlugin, "plugin file")->capture_default_str();

    RunOptions options;
    options.plugin = defaultPluginPath();
    CLI::App* run = app.add_subcommand("run", "process frames and write what the plugin returned and published");
    std::string framesKind = "video";
    addRunOptions(*run, options, framesKind);

    try {
        // CLI11 reports help and version requests as exceptions too. Their types derive from
        // ParseError, so they have to be caught before it, or asking for help would end as a usage
        // error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        // Prints the help text and returns CLI11's status for success.
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        // Reported through note instead of app.exit, so that a usage error has the same form as
        // the other failures and ends with kExitUsage.
        note(std::string(error.what()) + " (see velsark-host --help)");
        return kExitUsage;
    }

    try {
        // Runs inside the try block because it throws HostError. Only the path belonging to the
        // chosen subcommand is checked.
        requirePlugin(info->parsed() ? infoPlugin : options.plugin);
        if (info->parsed()) return runInfo(infoPlugin);
        // The option's check has already limited the text to three words, so what is neither "png"
        // nor "none" is "video".
        options.frames = framesKind == "png" ? FramesOutput::kPng : framesKind == "none" ? FramesOutput::kNone : FramesOutput::kVideo;
        return runFrames(options);
    } catch (const HostError& error) {
        note(error.what());
        // A HostError carries its own exit status; other exceptions share kExitFailure.
        return error.status();
    } catch (const std::exception& error) {
        note(error.what());
        return kExitFailure;
    }
}
