// Option texts to settings. Numbers are read whole, in the C locale's form, by std::from_chars.
#include "track_options.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace velsark::host {
namespace {

// The default texts are not parsed here: parseTrackOptions starts from the initial values of
// TrackOptions, so a changed default must be changed in both places. A new option needs a row
// here, a larger array size and a case in parseOne.
const std::array<TrackOptionInfo, 8> kTable = {{
    {TrackOption::kMinArea, "--min-area", "PIXELS", "0", "select only blobs of at least this area in pixels"},
    {TrackOption::kMaxArea, "--max-area", "PIXELS", "", "select only blobs of at most this area in pixels (default: no limit)"},
    {TrackOption::kHoles, "--holes", "include|exclude", "include", "whether the borders of holes are selected"},
    {TrackOption::kMaxJump, "--max-jump", "D", "0.05",
     "the tracker's gate: a track continues only to a blob within D times the frame diagonal of where it was expected, per frame interval"},
    {TrackOption::kKeep, "--keep", "SECONDS", "0.5", "a track unseen for up to SECONDS keeps its identity and comes back with it"},
    {TrackOption::kConfirm, "--confirm", "FRAMES", "3", "a new track is handed on once seen in FRAMES consecutive frames"},
    {TrackOption::kSmooth, "--smooth", "MIN_CUTOFF,BETA|off", "1,0.01",
     "One Euro smoothing of track positions: cutoff at rest in Hz, and its rise in Hz per pixel a second of speed"},
    {TrackOption::kScreenCorners, "--screen-corners", "x0,y0,x1,y1,x2,y2,x3,y3", "",
     "frame points in pixels that map to the screen's top-left, top-right, bottom-right and bottom-left corners"},
}};

// The whole text must be one finite number. "1.5px" stops short of the end, an empty text or a
// leading space or plus sign is an error, and "inf" and "nan" are read by from_chars but refused
// by the last test.
std::optional<double> number(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Empty parts are kept, so n commas always give n + 1 parts: "1,,2" gives three, and number() then
// refuses the middle one. The parts are views into text and must not outlive it.
std::vector<std::string_view> splitCommas(std::string_view text) {
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
        const size_t comma = text.find(',', from);
        parts.push_back(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (comma == std::string_view::npos) return parts;
        from = comma + 1;
    }
}

std::string got(const std::string& text) { return ", got \"" + text + "\""; }

// to_chars without a precision writes the shortest text that reads back as the same double, which
// fits well within the buffer. It adds no terminating zero, so the length comes from result.ptr.
std::string numberText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Each parser stores the value or answers why it cannot (without the option's name).
std::string parseArea(const std::string& text, double& area) {
    // As in the other parsers, the setting is written only after every check has passed, so a
    // refused text leaves it as it was.
    const auto v = number(text);
    if (!v || *v < 0) return "expects an area in pixels, 0 or more" + got(text);
    area = *v;
    return {};
}

std::string parseHoles(const std::string& text, Holes& holes) {
    if (text == "include") holes = Holes::kInclude;
    else if (text == "exclude") holes = Holes::kExclude;
    else return "expects include or exclude" + got(text);
    return {};
}

std::string parseMaxJump(const std::string& text, double& gate) {
    const auto v = number(text);
    const std::string expects = "expects the tracker's gate, a fraction of the frame diagonal above 0 and at most 2 (default 0.05)";
    // Zero gets its own answer, for someone who tries to switch the gate off; "-0" lands here too,
    // as it compares equal to 0.
    if (v && *v == 0) return "the tracker's gate cannot be turned off; " + expects + got(text);
    if (!v || !(*v > 0 && *v <= 2)) return expects + got(text);
    gate = *v;
    return {};
}

std::string parseKeep(const std::string& text, double& seconds) {
    const auto v = number(text);
    // Both ends are allowed, so 0 is a valid time here, unlike for the gate.
    if (!v || *v < 0 || *v > 3600) return "expects seconds from 0 to 3600" + got(text);
    seconds = *v;
    return {};
}

std::string parseConfirm(const std::string& text, int& frames) {
    int value = 0;
    const char* end = text.data() + text.size();
    // Read as an int, so "3.0" stops at the point and is refused, and a number too large for an
    // int comes back as an error.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 1 || value > 1000)
        return "expects a whole number of frames from 1 to 1000" + got(text);
    frames = value;
    return {};
}

std::string parseSmooth(const std::string& text, std::optional<OneEuroSettings>& smoothing) {
    // "off" empties the optional, which is how the settings say that there is no smoothing; it has
    // to be matched before the text is split into numbers.
    if (text == "off") {
        smoothing.reset();
        return {};
    }
    const std::vector<std::string_view> parts = splitCommas(text);
    const std::string expects = "expects off or MIN_CUTOFF,BETA (Hz, and Hz per pixel a second; e.g. 1,0.01)";
    if (parts.size() != 2) return expects + got(text);
    const auto cutoff = number(parts[0]), beta = number(parts[1]);
    if (!cutoff || !beta) return expects + got(text);
    // The filter divides by the cutoff, which at rest is this value alone, so 0 cannot be taken. A
    // beta of 0 is fine: the cutoff then stays the same at any speed.
    if (!(*cutoff > 0)) return "the cutoff at rest must be above 0 Hz" + got(text);
    if (*beta < 0) return "beta must be 0 or more" + got(text);
    // Starts from the defaults, so derivativeCutoff, which the option cannot set, keeps its 1 Hz.
    OneEuroSettings settings;
    settings.minCutoff = *cutoff;
    settings.beta = *beta;
    smoothing = settings;
    return {};
}

// Only the count, the numbers and the shape are checked here, since the frame's size is not known
// yet; checkAgainstFrame later tests that the corners lie inside it.
std::string parseCorners(const std::string& text, std::optional<ScreenCorners>& corners) {
    const std::vector<std::string_view> parts = splitCommas(text);
    const std::string expects =
        "expects eight numbers x0,y0,x1,y1,x2,y2,x3,y3: the frame points in pixels of the screen's "
        "top-left, top-right, bottom-right and bottom-left corners";
    if (parts.size() != 8) return expects + got(text);
    ScreenCorners c;
    for (size_t k = 0; k < 4; ++k) {
        const auto x = number(parts[2 * k]), y = number(parts[2 * k + 1]);
        if (!x || !y) return expects + got(text);
        // Parts 2k and 2k + 1 are corner k's x and y, so the last corner, bottom-left, comes from
        // parts 6 and 7.
        c.points[k] = {*x, *y};
    }
    const std::string shape = cornersShapeProblem(c);
    if (!shape.empty()) return shape;
    corners = c;
    return {};
}

std::string parseOne(TrackOption option, const std::string& text, TrackOptions& o) {
    switch (option) {
        case TrackOption::kMinArea: return parseArea(text, o.selection.minArea);
        case TrackOption::kMaxArea: return parseArea(text, o.selection.maxArea);
        case TrackOption::kHoles: return parseHoles(text, o.selection.holes);
        case TrackOption::kMaxJump: return parseMaxJump(text, o.tracker.maxJump);
        case TrackOption::kKeep: return parseKeep(text, o.tracker.keepSeconds);
        case TrackOption::kConfirm: return parseConfirm(text, o.tracker.confirmFrames);
        case TrackOption::kSmooth: return parseSmooth(text, o.tracker.smoothing);
        case TrackOption::kScreenCorners: return parseCorners(text, o.screenCorners);
    }
    // Reached only when an option has no case above, which is a programming error and not bad
    // input, hence an exception and not a problem text.
    throw std::logic_error("track options: an option without a parser");
}

}  // namespace

const std::array<TrackOptionInfo, 8>& trackOptionTable() { return kTable; }

// Searched by option, so the order of the table's rows is free. The reference points into the
// constant table and stays valid while the program runs.
const TrackOptionInfo& trackOptionInfo(TrackOption option) {
    for (const TrackOptionInfo& info : kTable)
        if (info.option == option) return info;
    throw std::logic_error("track options: an option missing from the table");
}

// Stops at the first text that is refused. The options read before it stay filled in, so a caller
// has to look at problem before using options.
TrackOptionsParsed parseTrackOptions(const TrackOptionTexts& texts) {
    TrackOptionsParsed parsed;
    for (const auto& [option, text] : texts) {
        const std::string problem = parseOne(option, text, parsed.options);
        if (!problem.empty()) {
            parsed.problem = std::string(trackOptionInfo(option).name) + ": " + problem;
            return parsed;
        }
    }
    // Compared only after the loop, because the two limits may come in either order or alone.
    // Equal limits pass, as both are inclusive: 50 and 50 selects blobs of exactly 50 pixels.
    const SelectionSettings& s = parsed.options.selection;
    if (s.minArea > s.maxArea) {
        parsed.problem =
            "--min-area " + numberText(s.minArea) + " is above --max-area " + numberText(s.maxArea) + ": no blob could be selected";
    }
    return parsed;
}

// The second half of the corner check, for when the frame's size is known. An empty answer means
// that the corners fit or that none were given.
std::string checkAgainstFrame(const TrackOptions& options, cv::Size frame) {
    if (!options.screenCorners) return {};
    const std::string problem = screenCornersProblem(*options.screenCorners, frame);
    return problem.empty() ? problem : "--screen-corners: " + problem;
}

// Writes the corners in the form parseCorners reads. numberText keeps each double exactly, so
// passing the text back gives the same corners.
std::string screenCornersOption(const ScreenCorners& corners) {
    std::string text = "--screen-corners ";
    for (size_t k = 0; k < 4; ++k) {
        if (k > 0) text += ",";
        text += numberText(corners.points[k].x) + "," + numberText(corners.points[k].y);
    }
    return text;
}

TrackRunSettings describe(const TrackOptions& o) {
    TrackRunSettings d;
    d.minArea = o.selection.minArea;
    // Infinity stands for no limit and is not copied, as JSON has no number for it.
    if (std::isfinite(o.selection.maxArea)) d.maxArea = o.selection.maxArea;
    d.holes = o.selection.holes == Holes::kInclude ? "include" : "exclude";
    d.maxJump = o.tracker.maxJump;
    d.keepSeconds = o.tracker.keepSeconds;
    d.confirmFrames = o.tracker.confirmFrames;
    d.smoothing = o.tracker.smoothing;
    if (o.screenCorners) {
        // Flattened to x0, y0, x1, y1 and so on, the order in which the option takes them.
        std::array<double, 8> values{};
        for (size_t k = 0; k < 4; ++k) {
            values[2 * k] = o.screenCorners->points[k].x;
            values[2 * k + 1] = o.screenCorners->points[k].y;
        }
        d.screenCorners = values;
    }
    return d;
}

}  // namespace velsark::host
