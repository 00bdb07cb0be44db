// The stage's options read from their text, one parser per option in one table.
#include "prepare_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace velsark::host {
namespace {

// A number written out whole as strtod reads it, within [low, high] (low itself excluded when
// lowExcluded); nan and the infinities never are.
struct Range {
    double low, high;
    // False unless given, so a range written with two numbers includes its low end.
    bool lowExcluded = false;
};

std::optional<double> numberWithin(std::string_view text, Range range) {
    // strtod needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    // strtod skips leading white space, so it is refused here. An empty text must be caught too:
    // its end is already the terminator, and it would pass as 0.
    if (copy.empty() || std::isspace(static_cast<unsigned char>(copy.front()))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    // Anything left after the number is refused, as in "2s", and so is text with no number, where
    // end stays at the start. ERANGE catches values too large or too small for a double, and
    // isfinite the words strtod accepts for infinity and nan.
    if (*end != '\0' || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    // With a low end of 0, a 0 is refused for --learn and --amplify but taken for --learn-rate and
    // --blur.
    if (range.lowExcluded ? value <= range.low : value < range.low) return std::nullopt;
    if (value > range.high) return std::nullopt;
    return value;
}

std::string got(std::string_view text) { return ", got \"" + std::string(text) + "\""; }

// Like the other parsers, answers an empty string on success and otherwise the reason, leaving the
// options as they were.
std::string parseBackground(std::string_view text, PrepareOptions& options) {
    // Compares with the names backgroundModeName gives, so what is accepted here and what
    // describeSettings reports are spelt alike.
    for (BackgroundMode mode : {BackgroundMode::kNone, BackgroundMode::kLearn, BackgroundMode::kAdaptive})
        if (text == backgroundModeName(mode)) {
            options.background = mode;
            return {};
        }
    return "expects none, learn or adaptive" + got(text);
}

std::string parseLearn(std::string_view text, PrepareOptions& options) {
    const auto value = numberWithin(text, {0.0, 3600.0, true});
    if (!value) return "expects seconds, more than 0 and at most 3600" + got(text);
    options.learnSeconds = *value;
    return {};
}

std::string parseLearnRate(std::string_view text, PrepareOptions& options) {
    const auto value = numberWithin(text, {0.0, 0.99});
    if (!value) return "expects the share of the model renewed per second, from 0 to 0.99" + got(text);
    options.learnRate = *value;
    return {};
}

std::string parseModelScale(std::string_view text, PrepareOptions& options) {
    const auto value = numberWithin(text, {0.01, 1.0});
    if (!value) return "expects a scale factor from 0.01 to 1" + got(text);
    options.modelScale = *value;
    return {};
}

// Only an empty name is refused here. The file itself is opened and checked when the Preparation
// is built.
std::string parseFile(std::string_view text, std::string& into) {
    if (text.empty()) return "expects a picture file";
    into = std::string(text);
    return {};
}

std::string parseBackgroundImage(std::string_view text, PrepareOptions& options) { return parseFile(text, options.backgroundImage); }
std::string parseMask(std::string_view text, PrepareOptions& options) { return parseFile(text, options.mask); }

std::string parseBlur(std::string_view text, PrepareOptions& options) {
    const auto value = numberWithin(text, {0.0, 50.0});
    if (!value) return "expects a Gaussian sigma in pixels from 0 (off) to 50" + got(text);
    options.blurSigma = *value;
    return {};
}

std::string parseHighpass(std::string_view text, PrepareOptions& options) {
    // Digits only and at most four of them, so atoi cannot overflow and signs, spaces and
    // fractions are refused. "0010" reads as 10, "9999" is read but fails the range below, and
    // "00010" is refused for its length.
    const bool digits = !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string_view::npos;
    const int value = digits ? std::atoi(std::string(text).c_str()) : -1;
    if (value < 0 || value > 1000) return "expects a whole number of pixels from 0 (off) to 1000" + got(text);
    options.highpassRadius = value;
    return {};
}

std::string parseAmplify(std::string_view text, PrepareOptions& options) {
    // A gain of 0 would make every picture black, so the low end is excluded.
    const auto value = numberWithin(text, {0.0, 255.0, true});
    if (!value) return "expects a gain above 0 and at most 255 (1: off)" + got(text);
    options.amplifyGain = *value;
    return {};
}

}  // namespace

const char* backgroundModeName(BackgroundMode mode) {
    switch (mode) {
        case BackgroundMode::kNone: return "none";
        case BackgroundMode::kLearn: return "learn";
        case BackgroundMode::kAdaptive: return "adaptive";
    }
    return "none";
}

// An explicit --background wins. Without one, a background image alone means learn, and neither
// means none. The other functions here ask this one instead of reading the field, so that the
// implied mode counts everywhere.
BackgroundMode PrepareOptions::mode() const {
    if (background) return *background;
    return backgroundImage.empty() ? BackgroundMode::kNone : BackgroundMode::kLearn;
}

// One setting away from its off value is enough. It is worked out anew on each call, so a blur,
// radius or gain changed during the run can turn the stage on or off.
bool PrepareOptions::active() const {
    return mode() != BackgroundMode::kNone || !mask.empty() || blurSigma > 0.0 || highpassRadius > 0 || amplifyGain != 1.0;
}

const std::vector<PrepareOption>& prepareOptionTable() {
    // Built on the first call and kept until the program ends, so the reference handed out stays
    // valid. Each row ties an option's name to its help and its parser; a new option needs a row
    // here to be recognised.
    static const std::vector<PrepareOption> table = {
        {"--background", "MODE",
         "show the plugin how far each pixel is from the background: none (the frame's gray), learn (a fixed background: "
         "the median of the first --learn seconds, or --background-image) or adaptive (OpenCV's MOG2 model, shadows dropped)",
         parseBackground},
        {"--learn", "SECONDS", "seconds of frames the background is learnt from before the first result (default 2)", parseLearn},
        {"--learn-rate", "RATE",
         "adaptive: share of the model renewed per second (default 0.01: what stands still joins the background after about 10 s, "
         "sooner in the model's first 50 s)",
         parseLearnRate},
        {"--model-scale", "FACTOR", "adaptive: the model works on the frame scaled by FACTOR (default 0.125), its foreground scaled back",
         parseModelScale},
        {"--background-image", "FILE",
         "a picture of the empty scene as the background (learn, the default with it; adaptive: the model's start)", parseBackgroundImage},
        {"--mask", "FILE", "a picture of the frame's size whose black parts are never looked at", parseMask},
        {"--blur", "SIGMA", "a Gaussian of SIGMA pixels on the picture shown to the plugin, before its threshold (0: off)", parseBlur},
        {"--highpass", "RADIUS", "subtract the mean within RADIUS pixels, leaving what is brighter than its surroundings (0: off)",
         parseHighpass},
        {"--amplify", "GAIN", "multiply the picture by GAIN, after --highpass (1: off)", parseAmplify},
    };
    return table;
}

// An empty answer means the value was stored. Otherwise the option's name is put before the
// parser's reason, as in "--mask: expects a picture file". An option given twice keeps the later
// value.
std::string parsePrepareOption(std::string_view name, std::string_view text, PrepareOptions& options) {
    for (const PrepareOption& option : prepareOptionTable())
        if (name == option.name) {
            const std::string reason = option.parse(text, options);
            return reason.empty() ? reason : std::string(name) + ": " + reason;
        }
    return std::string(name) + ": not an option of the preparation stage";
}

// Meant for the complete set of options, since a later one can still change the mode. The first
// contradiction found is the one reported.
std::optional<std::string> checkCombination(const PrepareOptions& options) {
    const BackgroundMode mode = options.mode();
    if (!options.backgroundImage.empty() && mode == BackgroundMode::kNone)
        return "--background-image needs --background learn (a fixed background) or adaptive (the model's start), not none";
    // Tests whether the option was given, not its value, so writing out the default is refused in
    // the wrong mode as well. With an image in learn mode --learn is accepted.
    if (options.learnSeconds && mode == BackgroundMode::kNone) return "--learn needs --background learn or adaptive";
    if (options.learnRate && mode != BackgroundMode::kAdaptive) return "--learn-rate needs --background adaptive";
    if (options.modelScale && mode != BackgroundMode::kAdaptive) return "--model-scale needs --background adaptive";
    return std::nullopt;
}

PrepareSettings describeSettings(const PrepareOptions& options) {
    PrepareSettings settings;
    const BackgroundMode mode = options.mode();
    settings.background = backgroundModeName(mode);
    // With a background image the learning time still counts: a relearn learns from the frames.
    if (mode != BackgroundMode::kNone) settings.learnSeconds = options.learnSecondsOrDefault();
    // Rate and scale are filled in for the adaptive mode only; in the others they keep the state a
    // new PrepareSettings has.
    if (mode == BackgroundMode::kAdaptive) {
        settings.learnRate = options.learnRateOrDefault();
        settings.modelScale = options.modelScaleOrDefault();
    }
    settings.backgroundImage = options.backgroundImage;
    settings.mask = options.mask;
    settings.blur = options.blurSigma;
    settings.highpass = options.highpassRadius;
    settings.amplify = options.amplifyGain;
    switch (mode) {
        // Without a background the plugin gets the colour frame untouched if nothing else is set,
        // but its gray as soon as a mask, blur, high-pass or gain is.
        case BackgroundMode::kNone: settings.distance = options.active() ? "the frame's gray" : "the frame itself"; break;
        case BackgroundMode::kLearn: settings.distance = "the largest channel difference from the background"; break;
        case BackgroundMode::kAdaptive: settings.distance = "the model's foreground (255), shadows and background 0"; break;
    }
    return settings;
}

}  // namespace velsark::host
