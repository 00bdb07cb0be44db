// The commands of velsark-host and their options.
#pragma once

#include "bridges/bridges.h"
#include "results/results.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velsark::host {

// The plugin file next to this program (the build puts both there), else in ../lib/freeframe/ from
// the program's folder (where an install puts it).
std::string defaultPluginPath();

// "Max Countours" as velsark-host run sets it unless --set names a value: a working cap for real
// footage, where the plugin's own default (10) is meant for hosts that want a few shapes.
inline constexpr float kRunMaxContours = 100000.0f;

// velsark-host info: the plugin's records, capabilities, parameters and outputs on stdout.
int runInfo(const std::string& pluginPath);

struct RunOptions {
    std::string plugin;
    std::string input;                  // empty: the built-in scene; also camera:N, /dev/videoN, a URL
    std::optional<long> limit;          // frames at most
    std::optional<double> duration;     // seconds on the run's clock at most
    std::vector<std::string> settings;  // "Name=value", applied in order
    int bits = 24;
    // Results folder; unset: "out", but none at all for a live run (real time).
    std::optional<std::string> out;
    bool force = false;   // replace an earlier run's results in `out` (a live run always may)
    bool strict = false;  // frames missing from the input make the exit status 3
    FramesOutput frames = FramesOutput::kVideo;
    FramesOf framesOf = FramesOf::kReturned;  // --frames-of
    // The host stages' options as the command line gave them, read at the start of the run.
    std::vector<std::pair<std::string, std::string>> prepareTexts;  // (--blur, "2"), ...
    TrackOptionTexts trackTexts;
    std::optional<double> fps;  // overrides the input's clock and rate for timestamps and the video
    std::optional<int> threads; // OpenCV's thread count for the run; by frame size when not given
    long minTrackFrames = 5;    // the shortest track drawn in tracks.png
    std::optional<bool> realtime;  // unset: on for cameras and streams
    bool loop = false;             // repeat a file
    double openTimeout = 5.0;      // seconds to open a camera or a stream
    double stall = 5.0;            // seconds without a frame that end a live run
    LiveSetup live;
    ControlSetup control;
    ServeSetup serve;
};

// velsark-host run: the input through the plugin into the output folder, with a summary on stdout.
int runFrames(const RunOptions& options);

// velsark-host control [HOST:]PORT VERB [ARGUMENTS]: one request to a run's control port.
struct ControlCall {
    std::string address;                 // [HOST:]PORT; 127.0.0.1 without a host
    std::string verb;                    // a word of live::controlVerbs()
    std::vector<std::string> arguments;  // as the verb's usage names them
    std::string tokenFile;               // the run's token, when it has one
    double timeout = 2.0;                // seconds to wait for the reply
};
// Prints the reply's values on stdout, one "NAME=VALUE (DISPLAY)" line each; 0. HostError: 1 when no
// reply came, 2 for a command line it cannot use or a request the run refused (with its reason).
int runControl(const ControlCall& call);
// The verbs and what each does, for the command's help.
std::string controlVerbsHelp();

// OpenCV's thread count for frames of this size when --threads is not given.
int defaultThreadCount(cv::Size frame);

// The program's version, as --version and the manifest give it.
const char* toolVersion();

}  // namespace velsark::host
