// std::to_chars gives the shortest text that reads back as the same value, independent of the locale.
#include "hostkit.h"

#include <charconv>
#include <cmath>

namespace velsark::hostkit {
namespace {

// T must stay the caller's own type: 0.1f as a float gives "0.1", but widened to double it would
// give "0.10000000149011612".
template <typename T>
bool appendShortest(std::string& to, T value, std::chars_format format = std::chars_format::general) {
    // std::to_chars would write "nan" or "inf" here, so these values leave before anything is
    // appended.
    if (!std::isfinite(value)) return false;
    // Room for the longest case: a double in general form needs at most 24 characters, and the
    // largest float in fixed form 39 digits and a sign. Fixed form for a double could need over
    // 300.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, format);
    to.append(text, result.ptr);
    return true;
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a valid one.
size_t utf8Length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // The lead byte's high bits give the length: 110 is 2 bytes, 1110 is 3, 11110 is 4. A
    // continuation byte (0x80 to 0xBF) cannot start a sequence and gives 0.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // This must come before the checks below, which read the following bytes without testing the
    // end.
    if (length == 0 || i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    if (length == 2 && lead < 0xC2) return 0;                                       // overlong
    if (length == 3 && lead == 0xE0 && byte(i + 1) < 0xA0) return 0;                // overlong
    if (length == 3 && lead == 0xED && byte(i + 1) >= 0xA0) return 0;               // surrogate
    // F0 followed by less than 0x90 is overlong, and F4 90 would be U+110000, past the last code
    // point U+10FFFF.
    if (length == 4 && (lead > 0xF4 || (lead == 0xF0 && byte(i + 1) < 0x90) || (lead == 0xF4 && byte(i + 1) >= 0x90))) return 0;
    return length;
}

}  // namespace

bool appendFloat(std::string& to, float value) { return appendShortest(to, value); }
bool appendDouble(std::string& to, double value) { return appendShortest(to, value); }

bool appendWholeFloat(std::string& to, float value) {
    // Infinity equals its own truncation, hence the finite test. 100000 takes the fixed form and
    // avoids "1e+05"; 2.5 goes on to the general form.
    if (std::isfinite(value) && std::trunc(value) == value) return appendShortest(to, value, std::chars_format::fixed);
    return appendShortest(to, value);
}

void appendInteger(std::string& to, long long value) {
    // The longest value, the lowest long long, takes 20 characters with its sign.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    to.append(text, result.ptr);
}

void appendJsonFloat(std::string& to, float value) {
    // A refused value has appended nothing, so "null" stands alone.
    if (!appendFloat(to, value)) to += "null";
}

void appendJsonWholeFloat(std::string& to, float value) {
    if (!appendWholeFloat(to, value)) to += "null";
}

void appendJsonDouble(std::string& to, double value) {
    if (!appendDouble(to, value)) to += "null";
}

void appendJsonString(std::string& to, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    to += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            to += '\\';
            to += static_cast<char>(c);
        } else if (c < 0x20) {
            to += "\\u00";
            to += kHex[c >> 4];
            to += kHex[c & 0xF];
        } else if (c >= 0x80) {
            const size_t length = utf8Length(text, i);
            if (length == 0) {
                // The UTF-8 bytes of U+FFFD. Only one input byte is skipped, so a valid character
                // right after a broken lead byte is kept: C3 41 gives U+FFFD and then "A".
                to += "\xEF\xBF\xBD";
                ++i;
                continue;
            }
            to.append(text.substr(i, length));
            i += length;
            continue;
        } else {
            to += static_cast<char>(c);
        }
        ++i;
    }
    to += '"';
}

void appendCsvText(std::string& to, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        to.append(text);
        return;
    }
    to += '"';
    for (char c : text) {
        // A quote inside a quoted cell is doubled: a"b becomes "a""b".
        if (c == '"') to += '"';
        to += c;
    }
    to += '"';
}

std::string floatText(float value) {
    std::string text;
    appendFloat(text, value);
    return text;
}

}  // namespace velsark::hostkit
