// The table, written from the plugin's behaviour: each reading rule is the one its frame settings
// apply (analysis/settings.cpp), checked against the plugin itself by tests/guide.
#include "parameter_guide.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velsark::guide {
namespace {

// An infinite high end lets the range test in valueWarning() pass every value from the low end up;
// finiteHigh() puts a finite number in its place.
constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// One step of 1 between 0 and 1 leaves just the two useful values.
constexpr Control kSwitchControl = {0.0, 1.0, 1.0};

// clang-format off
const std::vector<Parameter> kTable = {
    {"Threshold",
     "brightness level of the black-and-white picture, as a fraction of 255: a pixel whose gray value is above 255 x Threshold turns white",
     Kind::kContinuous, Reading::kTimes255, 0.0, 1.0, "0 to 1", {0.0, 1.0, 1.0 / 255.0},
     "a pixel brighter than 255 \u00d7 Threshold turns white"},
    {"Invert", "swaps black and white after the threshold", Kind::kSwitch, Reading::kAboveZero, 0.0, 1.0, "0 or 1", kSwitchControl,
     "swaps black and white; on above 0"},
    {"Cleanse", "9 x 9 majority filter on the black-and-white picture: a pixel turns white when at least 41 of the 81 pixels around it are",
     Kind::kSwitch, Reading::kAboveZero, 0.0, 1.0, "0 or 1", kSwitchControl, "9 \u00d7 9 majority filter; on above 0"},
    {"Show Contours", "draws each blob's outline into the returned frame: outer borders red, hole borders green", Kind::kSwitch,
     Reading::kAboveZero, 0.0, 1.0, "0 or 1", kSwitchControl, "outlines drawn into the returned picture; on above 0"},
    {"Thickness", "outline width for Show Contours, in pixels as a fraction of 255 (255 x Thickness, truncated); 0 fills the outlines",
     Kind::kContinuous, Reading::kTimes255Truncated, 0.0, 0.1, "0 to 0.1 (0.004 is 1 pixel)", {0.0, 0.1, 0.001},
     "outline width 255 \u00d7 Thickness pixels, truncated; below 1/255 (0 too) the outlines are filled"},
    {"Scaled Values", "1: centres, axes and areas measured on the frame stretched to a unit square; 0: in pixels, in units of the frame height",
     Kind::kSwitch, Reading::kNotZero, 0.0, 1.0, "0 or 1", kSwitchControl,
     "units of the stretched unit square; on unless exactly 0, so \u22121 is on"},
    {"Unique ID", "identifiers are never handed out twice, not even after their blob has gone", Kind::kSwitch, Reading::kTruncatedNotZero,
     0.0, 1.0, "0 or 1", kSwitchControl, "identifiers never reused; on when its whole part is not 0, so 0.5 is off"},
    {"Max Countours", "the most outlines taken from a frame, the first ones in the finder's scan order (not the largest)",
     Kind::kWholeNumber, Reading::kTruncated, 1.0, kNoLimit, "1 or more (truncated)", {0.0, 10000.0, 1.0},
     "the most outlines taken from a frame, the first in scan order, not the largest", 100000.0},
};
// clang-format on

constexpr double kLargestCount = INT32_MAX;

// A float setting as a 32-bit integer, as the plugin takes it: truncated toward zero, saturated at
// the range, nan as 0.
double truncated(double value) {
    // This test has to come first: nan fails both comparisons below and std::trunc would pass it
    // on, and countText() could not then convert it to an integer.
    if (std::isnan(value)) return 0.0;
    // Both infinities end in these two lines as well; 3e9 gives 2147483647.
    if (value >= kLargestCount) return kLargestCount;
    if (value <= -2147483648.0) return INT32_MIN;
    // 2.9 becomes 2. -0.5 becomes -0.0, which still compares equal to 0, so kTruncatedNotZero
    // reads it as off.
    return std::trunc(value);
}

// The shortest decimal that reads back as the same value; nan without a sign.
template <typename T>
std::string shortestText(T value) {
    if (std::isnan(value)) return "nan";
    char text[32];
    // std::to_chars writes no zero byte, so the string is built from the two ends. Its result is
    // not checked for an error: 32 bytes suffice because the shortest form of a double takes at
    // most 24 characters.
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// A whole number in plain digits, never with an exponent.
std::string countText(double count) {
    char text[24];
    // The cast needs a value within long long. The counts that verdict() makes lie in the 32-bit
    // range and are already whole, so nothing is lost.
    return std::string(text, std::to_chars(text, text + sizeof text, static_cast<long long>(count)).ptr);
}

// Tells the readings whose result is Verdict::on. A new switch reading must be added here too, or
// Verdict::text() falls through to its default and returns an empty string.
bool isSwitch(Reading reading) {
    return reading == Reading::kAboveZero || reading == Reading::kNotZero || reading == Reading::kTruncatedNotZero;
}

}  // namespace

const std::vector<Parameter>& table() { return kTable; }

// The match is exact, case included: "threshold" gives null here, and nearestName() is what leads
// from it to "Threshold".
const Parameter* find(std::string_view name) {
    for (const Parameter& p : kTable)
        if (name == p.name) return &p;
    return nullptr;
}

Verdict verdict(Reading reading, float value) {
    switch (reading) {
        case Reading::kAboveZero: return {reading, value > 0.0f, value > 0.0f ? 1.0 : 0.0};
        case Reading::kNotZero: return {reading, value != 0.0f, value != 0.0f ? 1.0 : 0.0};
        case Reading::kTruncatedNotZero: {
            // -0.9 truncates to zero and is off; -1.2 truncates to -1 and is on.
            const bool on = truncated(value) != 0.0;
            return {reading, on, on ? 1.0 : 0.0};
        }
        case Reading::kTruncated: return {reading, false, truncated(value)};
        // The value is widened before the multiplication, so the product is not rounded to a
        // float: 0.5 gives 127.5.
        case Reading::kTimes255: return {reading, false, 255.0 * static_cast<double>(value)};
        // 0.004 gives 1.02 and so a width of 1; 0.0039 gives 0.9945 and so 0, which fills.
        case Reading::kTimes255Truncated: return {reading, false, truncated(255.0 * static_cast<double>(value))};
    }
    return {reading, false, 0.0};
}

double finiteHigh(const Parameter& parameter) {
    if (std::isfinite(parameter.high)) return parameter.high;
    // Of the table's rows only "Max Countours" has an infinite high end, so it alone gets here and
    // receives 2147483647. The other cases serve rows that may be added.
    switch (parameter.reading) {
        case Reading::kTruncated: return kLargestCount;
        // About 8421504.5: 255 times this reaches the saturation point, and larger values give the
        // same width.
        case Reading::kTimes255Truncated: return kLargestCount / 255.0;
        default: return std::numeric_limits<float>::max();  // the largest value a float parameter holds
    }
}

std::string Verdict::text() const {
    if (isSwitch(reading)) return on ? "on" : "off";
    switch (reading) {
        case Reading::kTruncated: return countText(number);
        // 0.4 as a float times 255 is about 102.0000015 in double; narrowing drops that tail and
        // the text is "102".
        case Reading::kTimes255: return shortestText(static_cast<float>(number));  // as precise as the value itself
        case Reading::kTimes255Truncated:
            // The order matters for negative widths, which fill like 0. 0.1 gives 25.5 and reads
            // "25 px"; 200 gives 51000 and reads "not drawn".
            return number <= 0.0 ? "filled" : number > kWidestLine ? "not drawn" : countText(number) + " px";
        default: return {};
    }
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::kSwitch: return "switch";
        case Kind::kContinuous: return "continuous";
        case Kind::kWholeNumber: return "whole number";
    }
    return "";
}

const char* readingText(Reading reading) {
    switch (reading) {
        case Reading::kAboveZero: return "on when > 0";
        case Reading::kNotZero: return "on when not 0";
        case Reading::kTruncatedNotZero: return "on when truncated toward zero it is not 0";
        case Reading::kTruncated: return "truncated toward zero";
        case Reading::kTimes255: return "255 x the value";
        case Reading::kTimes255Truncated: return "255 x the value, truncated; 0 or less fills";
    }
    return "";
}

std::optional<std::string> valueWarning(const Parameter& parameter, float value) {
    // The float itself is printed, not a double made from it, so 0.1 appears as "0.1" and not with
    // the digits of its binary error.
    const std::string quoted = "\"" + std::string(parameter.name) + "\"=" + shortestText(value);
    const Verdict read = verdict(parameter.reading, value);
    if (parameter.kind == Kind::kSwitch) {
        // -0.0 equals 0 and passes without a warning; nan equals neither value and gets one.
        if (value == 0.0f || value == 1.0f) return std::nullopt;
        return quoted + " is read as " + read.text() + " (" + readingText(parameter.reading) + "); its useful values are 0 and 1";
    }
    const double v = value;
    // Comes before the range test because so wide a line is outside the useful range too, and the
    // general message would hide that no outline appears.
    if (parameter.reading == Reading::kTimes255Truncated && read.number > kWidestLine)
        return quoted + " draws no outlines at all: a line " + countText(read.number) + " pixels wide is wider than the " +
               countText(kWidestLine) + " OpenCV draws; the useful range of \"" + parameter.name + "\" is " + parameter.usefulRange;
    // The negated form catches nan, for which both comparisons are false.
    if (!(v >= parameter.low && v <= parameter.high))
        return quoted + " is outside the useful range of \"" + parameter.name + "\", " + parameter.usefulRange;
    // 2.5 is inside the range of "Max Countours" but counts as 2, so it is reported here.
    if (parameter.reading == Reading::kTruncated && read.number != v)
        return quoted + " is read as " + read.text() + " (truncated toward zero)";
    return std::nullopt;
}

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    // std::tolower is defined only for unsigned char values and EOF; without the cast a negative
    // char, such as a byte of a UTF-8 letter, would be undefined behaviour.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits from a to b: insertions, deletions, substitutions and swaps of neighbours (optimal string
// alignment), in three rows of the usual table.
size_t editDistance(const std::string& a, const std::string& b) {
    // While row i is filled, previous holds row i - 1 and before holds row i - 2. Column j stands
    // for the first j letters of b.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    // Row 0: making j letters from nothing takes j insertions.
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            // In order: delete a letter of a, insert a letter of b, keep or substitute.
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change});
            // Swapped neighbours cost one edit instead of two substitutions: "ab" to "ba" is 1.
            // The row two back exists only from i = 2, hence the guard.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) current[j] = std::min(current[j], before[j - 2] + 1);
        }
        // The two swaps rotate the rows without copying: before gets row i - 1, previous gets row
        // i, and current gets the oldest row, which the next round overwrites.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    // The last finished row has been rotated into previous. For an empty a it is still row 0,
    // giving the length of b.
    return previous[b.size()];
}

}  // namespace

std::optional<std::string> nearestName(std::string_view asked, const std::vector<std::string>& names) {
    const std::string want = lowered(asked);
    // An empty text would count as the beginning of every name.
    if (want.empty()) return std::nullopt;
    // A whole match is looked for before beginnings, so a name that also begins a longer one is
    // still found.
    for (const std::string& n : names)
        if (lowered(n) == want) return n;
    const std::string* begun = nullptr;
    size_t begins = 0;
    for (const std::string& n : names)
        if (lowered(n).compare(0, want.size(), want) == 0) {
            begun = begun ? begun : &n;
            ++begins;
        }
    // "T" begins both "Threshold" and "Thickness", so it decides nothing and the search goes on by
    // edits.
    if (begins == 1) return *begun;
    // "Max Contours" has 12 characters and may differ by 3; "Max Countours" is 1 away.
    const size_t allowed = std::max<size_t>(1, want.size() / 4);
    const std::string* best = nullptr;
    // Starting one past the limit lets a name at exactly the limit win, and the strict comparison
    // below keeps the earlier of equals.
    size_t bestDistance = allowed + 1;
    for (const std::string& n : names) {
        // Names far longer or shorter cannot be near; the table would be wasted on them.
        const size_t gap = n.size() > want.size() ? n.size() - want.size() : want.size() - n.size();
        // One edit changes the length by at most one, so the distance is never below the gap and
        // no acceptable name is skipped.
        if (gap > allowed) continue;
        const size_t d = editDistance(want, lowered(n));
        if (d < bestDistance) {
            best = &n;
            bestDistance = d;
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

}  // namespace velsark::guide
