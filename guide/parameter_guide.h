// The parameter guide: what each parameter of the Velsark_Fill plugin means to a user, the control
// a host offers for it, and the rule by which the plugin reads its float, with the verdict that the
// rule gives for a value: "on" or "off", the truncated count, the level. One table for every host of
// the plugin: velsark-host's `info`, its --set warnings and its control port, the web console, the
// control fuzzer, and any host that links the plugin's analysis directly.
//
// Keyed by name. The table holds neither indices nor the plugin's defaults: a host reads the
// parameters, their indices and their defaults from the plugin at run time (FF_GETPARAMETERNAME and
// FF_GETPARAMETERDEFAULT, or the analysis' own table), checks that the plugin is the one the guide
// describes (kPluginName), and looks each name up with find(). A name the guide does not know (a
// parameter of another plugin, or one added later) gets no guidance rather than a wrong one. Where a
// host that runs on real footage should start a parameter elsewhere than the plugin does, the row
// says so (hostDefault); the plugin's own default stays for the FreeFrame hosts that load it.
//
// Every float is a valid value: the plugin stores whatever it is sent, nan and the infinities
// included. The useful range, the control and the hint describe what makes sense, never a limit;
// the reading rule says what the plugin makes of any value, and verdict() applies it.
//
// Threads: the table is immutable data, complete before main() runs; every function here is pure.
// Any thread may read the guide at any time, without a lock. It depends on the standard library only.
//
// A host that shows the parameters (a new front end, a GStreamer element's properties, a frei0r
// filter's parameter info) typically does, for each parameter the plugin lists:
//
//     if (const guide::Parameter* p = guide::find(name)) {
//         slider(p->control.min, p->control.max, p->control.step);  // or a check box for kSwitch
//         tooltip(p->hint);
//         start(p->hostDefault.value_or(pluginDefault));            // a host that runs on real footage
//         label(guide::verdict(p->reading, value).text());          // "on", "10", "127.5", ...
//     }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velsark::guide {

// The plugin the guide describes, by the name its information record gives.
inline constexpr const char* kPluginName = "Velsark_Fill";

// What a parameter is to a user.
enum class Kind {
    kSwitch,       // on or off: a check box; its useful values are 0 and 1
    kContinuous,   // a level: a slider over the useful range
    kWholeNumber,  // a count: a number field in whole steps
};

// How the plugin turns the parameter's float into what it uses.
enum class Reading {
    kAboveZero,          // switch: on when the value is greater than 0 (nan is off)
    kNotZero,            // switch: on when the value is not 0 (nan is on, -0 is off, -1 is on)
    kTruncatedNotZero,   // switch: on when the value truncated toward zero is not 0 (0.5 and nan are off)
    kTruncated,          // count: truncated toward zero to a 32-bit integer, saturated at its ends; nan is 0
    kTimes255,           // level: 255 times the value, in double precision (a gray level from 0 to 255)
    kTimes255Truncated,  // line width: 255 times the value, truncated as kTruncated; 0 or less fills
};

// What the plugin makes of one value under one rule.
struct Verdict {
    Reading reading;
    bool on;        // the switches: whether the plugin reads the value as on; false for the others
    double number;  // what the plugin works with: 1 or 0 for a switch, the count, the level, the width
    // The verdict as a user reads it: "on" or "off"; the count ("10"); the level to the precision of
    // a float, as its shortest decimal ("127.5", "102", "nan", "inf"); the width ("2 px"), "filled" or
    // "not drawn" (wider than kWidestLine).
    std::string text() const;
};

// The control a host offers: a slider, a number field or a check box from min to max in steps of
// step. It describes the control only; the plugin takes any float.
struct Control {
    double min, max, step;
};

// One row of the table.
struct Parameter {
    const char* name;     // the plugin's parameter name, exactly (the key)
    const char* meaning;  // what it does, in one sentence (velsark-host info)
    Kind kind;
    Reading reading;
    // The values that make sense, both ends included (high may be infinite), and the same range in
    // words, as `info` and the warnings show it.
    double low, high;
    const char* usefulRange;
    Control control;
    const char* hint;  // a short line beside the control
    // The value a host that runs on real footage (velsark-host, the GStreamer element, the frei0r
    // filter) starts the parameter at instead of the plugin's default; none where the plugin's own
    // default serves. "Max Countours" has 100000: real footage has hundreds of outlines a frame, and
    // the plugin's own default of 10, which stays for other hosts, would drop most of them.
    std::optional<double> hostDefault = std::nullopt;
};

// Every row, in the plugin's order.
const std::vector<Parameter>& table();
// The row for a parameter name, or null for a name the guide does not know.
const Parameter* find(std::string_view name);

// The verdict of a rule for a value.
Verdict verdict(Reading reading, float value);

// The high end of the useful range as a finite number, for a control that must have one (a GObject
// property's range, which GStreamer's controller also scales by): `high` where it is finite, else the
// value from which the reading rule no longer tells values apart (a count saturates at 2147483647),
// so that a control clamped there changes nothing the plugin reads.
double finiteHigh(const Parameter& parameter);

// The widest line OpenCV draws, in pixels: a "Thickness" whose width is wider draws no outlines at all
// (OpenCV refuses the call, and the plugin's silent error mode leaves the frame without them).
inline constexpr double kWidestLine = 32767.0;

// "switch", "continuous" or "whole number".
const char* kindName(Kind kind);
// The rule in words: "on when > 0", "on when not 0", "on when truncated toward zero it is not 0",
// "truncated toward zero", "255 x the value", "255 x the value, truncated; 0 or less fills".
const char* readingText(Reading reading);

// A one-line warning when a value lies outside the useful range, is read otherwise than it looks
// (a switch given 0.5, a whole number given 2.5), or silently undoes what the parameter is for (a
// line too wide to draw); none for a plain value. It opens with the name and the value:
// "\"Invert\"=0.5 is read as on (on when > 0); its useful values are 0 and 1".
std::optional<std::string> valueWarning(const Parameter& parameter, float value);

// The name among `names` that `asked` most likely meant, for the line that refuses an unknown name:
// the same name in other case ("threshold": "Threshold"), the one name it begins ("Thresh"), or the
// nearest by edits (letters added, dropped, changed or swapped, ignoring case) when at most a quarter
// of its letters (one at least) differ ("Max Contours": "Max Countours"); the earlier name on a tie.
// Nothing when no name is near.
std::optional<std::string> nearestName(std::string_view asked, const std::vector<std::string>& names);

}  // namespace velsark::guide
