// The command-line options of selection, tracking and calibration: one table of their names,
// values, defaults and help; parsing of what the command line gave, each problem as one line that
// names the option; and the settings as run.json records them.
#pragma once

#include "track/screen_map.h"
#include "track/selection.h"
#include "track/tracker.h"

#include <opencv2/core/types.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>

namespace velsark::host {

enum class TrackOption { kMinArea, kMaxArea, kHoles, kMaxJump, kKeep, kConfirm, kSmooth, kScreenCorners };

struct TrackOptionInfo {
    TrackOption option;
    const char* name;         // "--min-area"
    const char* value;        // "PIXELS"
    const char* defaultText;  // as the help shows it; "" when there is none
    const char* help;
};

const std::array<TrackOptionInfo, 8>& trackOptionTable();
const TrackOptionInfo& trackOptionInfo(TrackOption option);

struct TrackOptions {
    SelectionSettings selection;
    TrackerSettings tracker;
    std::optional<ScreenCorners> screenCorners;
};

// The texts the command line gave, by option; an option not given keeps its default.
using TrackOptionTexts = std::map<TrackOption, std::string>;

struct TrackOptionsParsed {
    TrackOptions options;
    std::string problem;  // "" or one line: "--min-area: expects ..., got \"-5\""
    bool ok() const { return problem.empty(); }
};

// Every text checked on its own, then together (--min-area above --max-area). The corners are
// checked for convexity here; whether they lie in the frame needs its size (checkAgainstFrame).
TrackOptionsParsed parseTrackOptions(const TrackOptionTexts& texts);

// "" or one line naming the option, for a frame of this size: known at the start for files, at
// the first frame for cameras and streams.
std::string checkAgainstFrame(const TrackOptions& options, cv::Size frame);

// The option that gives these corners, as the console prints it: "--screen-corners 12,8,...".
std::string screenCornersOption(const ScreenCorners& corners);

// The settings as run.json records them, one plain value each:
//   "selection": {"min_area": 0, "max_area": null, "holes": "include"},
//   "tracker": {"max_jump": 0.05, "keep": 0.5, "confirm": 3,
//               "smooth": {"min_cutoff": 1, "beta": 0.01, "derivative_cutoff": 1} or "off"},
//   "screen_corners": [x0, y0, x1, y1, x2, y2, x3, y3] or null
struct TrackRunSettings {
    double minArea = 0;
    std::optional<double> maxArea;  // none: no upper limit
    std::string holes;              // "include" or "exclude"
    double maxJump = 0;
    double keepSeconds = 0;
    int confirmFrames = 0;
    std::optional<OneEuroSettings> smoothing;  // none: "off"
    std::optional<std::array<double, 8>> screenCorners;
};
TrackRunSettings describe(const TrackOptions& options);

}  // namespace velsark::host
