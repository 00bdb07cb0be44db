// The text of numbers and names in the result files, the same in every file: a finite float in its
// shortest text that reads back as the same float, a whole-numbered float without an exponent, a
// missing value (NaN, ±inf) as JSON null or an empty CSV cell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velsark::hostkit {

// Appends the shortest round-trip text of a finite value; false (nothing appended) for NaN and ±inf.
bool appendFloat(std::string& to, float value);
bool appendDouble(std::string& to, double value);
// For counts and identifiers: an integral float is written in full ("100000", never "1e+05"); any
// other finite value as appendFloat does.
bool appendWholeFloat(std::string& to, float value);
void appendInteger(std::string& to, long long value);

// JSON forms: a number, or null when it has none.
void appendJsonFloat(std::string& to, float value);
void appendJsonWholeFloat(std::string& to, float value);
void appendJsonDouble(std::string& to, double value);
// A quoted JSON string; bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& to, std::string_view text);

// A CSV cell: quoted (RFC 4180) when it holds a comma, a quote or a line break.
void appendCsvText(std::string& to, std::string_view text);

// The float's text alone, as appendFloat writes it ("" for NaN and ±inf).
std::string floatText(float value);

}  // namespace velsark::hostkit
