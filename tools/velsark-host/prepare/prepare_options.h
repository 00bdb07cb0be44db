// The preparation stage's settings: one struct, one table of its command-line options (name, value
// word, help, and the parser of the option's text), the checks of how they combine, and the plain
// description of the settings that the results write into run.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velsark::host {

// What the plugin is shown in place of the frame's colours:
//   none      the frame's gray, as the plugin would make it;
//   learn     how far each pixel is from a fixed background: the median of the first --learn seconds
//             of frames, or --background-image;
//   adaptive  the foreground of OpenCV's MOG2 model, which follows the scene at --learn-rate.
enum class BackgroundMode { kNone, kLearn, kAdaptive };
const char* backgroundModeName(BackgroundMode mode);  // "none", "learn", "adaptive"

inline constexpr double kDefaultLearnSeconds = 2.0;
// The share of the adaptive model renewed per second: something that stands still joins the
// background after ln(0.9) / ln(1 - rate) seconds (about 10 s at 0.01), since MOG2 counts a mode as
// background once the modes weighed above it hold less than 90 % of the weight; sooner in the
// model's first -1 / (2 ln(1 - rate)) seconds (50 s at 0.01), while it learns at OpenCV's own start.
inline constexpr double kDefaultLearnRate = 0.01;
// The adaptive model works on the frame scaled by this factor and its foreground is brought back to
// the frame's size by bilinear interpolation. MOG2 costs about 13 ns a pixel on one thread, some 15
// times the plugin's cost per pixel: at 1/8 the stage stays within the plugin's own time.
inline constexpr double kDefaultModelScale = 0.125;

struct PrepareOptions {
    std::optional<BackgroundMode> background;  // --background; unset: learn with --background-image, else none
    std::optional<double> learnSeconds;        // --learn
    std::optional<double> learnRate;           // --learn-rate (adaptive), share per second
    std::optional<double> modelScale;          // --model-scale (adaptive)
    std::string backgroundImage;               // --background-image: a picture of the empty scene
    std::string mask;                          // --mask: black parts are never looked at
    double blurSigma = 0.0;                    // --blur: Gaussian sigma in pixels, 0 off
    int highpassRadius = 0;                    // --highpass: subtract the mean within RADIUS pixels, 0 off
    double amplifyGain = 1.0;                  // --amplify: multiply by GAIN, 1 off

    BackgroundMode mode() const;
    double learnSecondsOrDefault() const { return learnSeconds.value_or(kDefaultLearnSeconds); }
    double learnRateOrDefault() const { return learnRate.value_or(kDefaultLearnRate); }
    double modelScaleOrDefault() const { return modelScale.value_or(kDefaultModelScale); }
    // False when the stage has nothing to do and the plugin gets the frame itself.
    bool active() const;
};

// One command-line option of the stage. parse reads the option's text into the options and answers
// an empty string, or the reason it refused the text (one line, without the option's name).
struct PrepareOption {
    const char* name;   // "--blur"
    const char* value;  // "SIGMA"
    const char* help;
    std::string (*parse)(std::string_view text, PrepareOptions& options);
};

// Every option of the stage, in the order --help lists them.
const std::vector<PrepareOption>& prepareOptionTable();

// "--name: reason" for a text the option refuses, or an empty string once it is read into the
// options; an unknown name is refused too.
std::string parsePrepareOption(std::string_view name, std::string_view text, PrepareOptions& options);

// Options that contradict each other or do nothing in the mode chosen: the first such, as one line
// naming the options ("--learn-rate needs --background adaptive"); none when they fit.
std::optional<std::string> checkCombination(const PrepareOptions& options);

// The stage's settings as run.json records them: every value in effect, defaults included; a value
// the mode does not use is absent (null), a file not given is empty.
struct PrepareSettings {
    std::string background;              // "none", "learn" or "adaptive"
    std::optional<double> learnSeconds;  // learn and adaptive: seconds learnt before the first result
    std::optional<double> learnRate;     // adaptive
    std::optional<double> modelScale;    // adaptive
    std::string backgroundImage;
    std::string mask;
    double blur = 0.0;
    int highpass = 0;
    double amplify = 1.0;
    std::string distance;  // what the plugin is shown, in words
};
PrepareSettings describeSettings(const PrepareOptions& options);

}  // namespace velsark::host
