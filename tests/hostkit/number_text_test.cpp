// The text of the plugin's numbers, as the result files and the console write them.
#include "hostkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace velsark::hostkit;

std::string json(float value, bool whole = false) {
    std::string text;
    whole ? appendJsonWholeFloat(text, value) : appendJsonFloat(text, value);
    return text;
}

TEST(NumberText, ShortestRoundTripFloatsWholeNumbersInFullAndNullForNonFinite) {
    EXPECT_EQ(json(0.1f), "0.1");
    EXPECT_EQ(json(1.0f / 3.0f), "0.33333334");
    EXPECT_EQ(json(1e-5f), "1e-05");
    // The whole-number form avoids an exponent such as the one in 1e-05 above; a value with a
    // fraction, like 2.5, still keeps it.
    EXPECT_EQ(json(100000.0f, true), "100000");
    EXPECT_EQ(json(16777216.0f, true), "16777216");
    EXPECT_EQ(json(2.5f, true), "2.5");
    EXPECT_EQ(json(std::nanf("")), "null");
    EXPECT_EQ(json(std::numeric_limits<float>::infinity(), true), "null");
    std::string cell;
    EXPECT_FALSE(appendFloat(cell, -std::numeric_limits<float>::infinity()));
    EXPECT_TRUE(cell.empty());
}

TEST(NumberText, TextsAreEscapedForJsonAndCsv) {
    std::string j;
    // The length of 12 counts bytes, not characters. The valid two-byte sequence passes through,
    // while the lone FF becomes the replacement character EF BF BD.
    appendJsonString(j, std::string("a\"b\\c\n\x01 \xC3\xA9 \xFF", 12));
    EXPECT_EQ(j, "\"a\\\"b\\\\c\\u000a\\u0001 \xC3\xA9 \xEF\xBF\xBD\"");
    std::string c;
    appendCsvText(c, "shots/a,b \"1\".png");
    EXPECT_EQ(c, "\"shots/a,b \"\"1\"\".png\"");
}

}  // namespace
