// The options' texts: what each accepts, the one line it answers to what it refuses, the defaults
// the table shows, and the settings as run.json records them.
#include "track/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using namespace velsark::host;

// Passes one option alone, so everything else in the result is a default. Rules that relate two
// options need parseTrackOptions called directly.
TrackOptionsParsed parse(TrackOption option, const std::string& text) { return parseTrackOptions({{option, text}}); }

// Each row pairs a text with a check on the one setting it should change. Several rows sit on the
// end of a range that still counts as valid: 0 for the smallest area and for keep, 2 for the gate,
// 1 for confirm.
TEST(TrackOptions, TakesWhatEachOptionMeans) {
    const struct {
        TrackOption option;
        const char* text;
        std::function<bool(const TrackOptions&)> holds;
    } cases[] = {
        {TrackOption::kMinArea, "150", [](const TrackOptions& o) { return o.selection.minArea == 150; }},
        {TrackOption::kMinArea, "0", [](const TrackOptions& o) { return o.selection.minArea == 0; }},
        {TrackOption::kMaxArea, "2.5e4", [](const TrackOptions& o) { return o.selection.maxArea == 25000; }},
        {TrackOption::kHoles, "exclude", [](const TrackOptions& o) { return o.selection.holes == Holes::kExclude; }},
        {TrackOption::kHoles, "include", [](const TrackOptions& o) { return o.selection.holes == Holes::kInclude; }},
        {TrackOption::kMaxJump, "0.0625", [](const TrackOptions& o) { return o.tracker.maxJump == 0.0625; }},
        {TrackOption::kMaxJump, "2", [](const TrackOptions& o) { return o.tracker.maxJump == 2; }},
        {TrackOption::kKeep, "0", [](const TrackOptions& o) { return o.tracker.keepSeconds == 0; }},
        {TrackOption::kKeep, "1.5", [](const TrackOptions& o) { return o.tracker.keepSeconds == 1.5; }},
        {TrackOption::kConfirm, "1", [](const TrackOptions& o) { return o.tracker.confirmFrames == 1; }},
        {TrackOption::kSmooth, "off", [](const TrackOptions& o) { return !o.tracker.smoothing; }},
        {TrackOption::kSmooth, "0.5,0",
         [](const TrackOptions& o) {
             // The text carries only two numbers, so the derivative cutoff must stay at 1.0. A
             // beta of 0 is valid and leaves the cutoff fixed whatever the speed.
             return o.tracker.smoothing && o.tracker.smoothing->minCutoff == 0.5 && o.tracker.smoothing->beta == 0 &&
                    o.tracker.smoothing->derivativeCutoff == 1.0;
         }},
        {TrackOption::kScreenCorners, "10,20,600,30,620,470,5,460",
         [](const TrackOptions& o) {
             // The eight numbers are read as x,y pairs in corner order, so 600,30 becomes the
             // second point and not part of a list of x values.
             return o.screenCorners && o.screenCorners->points[0] == cv::Point2d(10, 20) &&
                    o.screenCorners->points[1] == cv::Point2d(600, 30) && o.screenCorners->points[2] == cv::Point2d(620, 470) &&
                    o.screenCorners->points[3] == cv::Point2d(5, 460);
         }},
    };
    for (const auto& c : cases) {
        const TrackOptionsParsed parsed = parse(c.option, c.text);
        // EXPECT lets the row go on after a failure, so a text that is refused also shows whether
        // its setting was reached. The checks compare doubles with ==, which works because the
        // expected values, such as 0.0625 = 1/16, are exact in binary.
        EXPECT_TRUE(parsed.ok()) << trackOptionInfo(c.option).name << " " << c.text << ": " << parsed.problem;
        EXPECT_TRUE(c.holds(parsed.options)) << trackOptionInfo(c.option).name << " " << c.text;
    }
}

TEST(TrackOptions, RefusesNonsenseWithOneLineNamingTheOption) {
    // The problem column holds only the beginning of the expected line, so a row can stop before
    // the wording it does not care about. Among the rows, 99999999999 is a whole number but more
    // than a 32-bit int holds, and the corner (50,20) lies inside the triangle of the other three,
    // which dents the outline.
    const struct {
        TrackOption option;
        const char* text;
        const char* problem;
    } cases[] = {
        {TrackOption::kMinArea, "-5", "--min-area: expects an area in pixels, 0 or more, got \"-5\""},
        {TrackOption::kMinArea, "", "--min-area: expects an area in pixels"},
        {TrackOption::kMaxArea, "12px", "--max-area: expects an area in pixels, 0 or more, got \"12px\""},
        {TrackOption::kMaxArea, "nan", "--max-area: expects an area"},
        {TrackOption::kMaxArea, "inf", "--max-area: expects an area"},
        {TrackOption::kHoles, "no", "--holes: expects include or exclude, got \"no\""},
        {TrackOption::kMaxJump, "0", "--max-jump: the tracker's gate cannot be turned off"},
        {TrackOption::kMaxJump, "2.5", "--max-jump: expects the tracker's gate, a fraction of the frame diagonal above 0 and at most 2"},
        {TrackOption::kMaxJump, "-0.1", "--max-jump: expects the tracker's gate"},
        {TrackOption::kKeep, "-1", "--keep: expects seconds from 0 to 3600, got \"-1\""},
        {TrackOption::kKeep, "0.5s", "--keep: expects seconds"},
        {TrackOption::kConfirm, "0", "--confirm: expects a whole number of frames from 1 to 1000, got \"0\""},
        {TrackOption::kConfirm, "2.5", "--confirm: expects a whole number"},
        {TrackOption::kConfirm, "99999999999", "--confirm: expects a whole number"},
        {TrackOption::kSmooth, "on", "--smooth: expects off or MIN_CUTOFF,BETA"},
        {TrackOption::kSmooth, "1", "--smooth: expects off or MIN_CUTOFF,BETA"},
        {TrackOption::kSmooth, "1,0.01,1", "--smooth: expects off or MIN_CUTOFF,BETA"},
        {TrackOption::kSmooth, "0,0.01", "--smooth: the cutoff at rest must be above 0 Hz, got \"0,0.01\""},
        {TrackOption::kSmooth, "1,-0.01", "--smooth: beta must be 0 or more"},
        {TrackOption::kSmooth, "1,", "--smooth: expects off"},
        {TrackOption::kScreenCorners, "1,2,3,4,5,6,7", "--screen-corners: expects eight numbers x0,y0,x1,y1,x2,y2,x3,y3"},
        {TrackOption::kScreenCorners, "1,2,3,4,5,6,7,8,9,10", "--screen-corners: expects eight numbers"},
        {TrackOption::kScreenCorners, "0,0,100,0,x,100,0,100", "--screen-corners: expects eight numbers"},
        {TrackOption::kScreenCorners, "0,0,100,0,0,100,100,100", "--screen-corners: the corners cross over"},
        {TrackOption::kScreenCorners, "0,0,100,0,50,20,0,100", "--screen-corners: the quadrilateral is not convex"},
        {TrackOption::kScreenCorners, "0,0,50,0,100,0,0,100",
         "--screen-corners: the corners before and after the top-right corner lie on one line"},
    };
    for (const auto& c : cases) {
        const TrackOptionsParsed parsed = parse(c.option, c.text);
        EXPECT_FALSE(parsed.ok()) << c.text;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the line must open with the option's name, not merely mention it.
        EXPECT_EQ(parsed.problem.rfind(c.problem, 0), 0u) << "got: " << parsed.problem;
        EXPECT_EQ(parsed.problem.find('\n'), std::string::npos);
    }
    // Each area is valid alone, so only the check across both options can refuse this pair. Equal
    // limits pass, because both ends are inclusive and a blob of exactly 200 pixels still fits.
    const TrackOptionsParsed crossed = parseTrackOptions({{TrackOption::kMinArea, "500"}, {TrackOption::kMaxArea, "200"}});
    EXPECT_EQ(crossed.problem, "--min-area 500 is above --max-area 200: no blob could be selected");
    EXPECT_TRUE(parseTrackOptions({{TrackOption::kMinArea, "200"}, {TrackOption::kMaxArea, "200"}}).ok());
}

// What the table shows as each default is what an option left out gives.
TEST(TrackOptions, TheTablesDefaultsAreTheDefaults) {
    // The yardstick for the loop: no option given, so each setting is whatever the defaults say.
    const TrackOptions none = parseTrackOptions({}).options;
    for (const TrackOptionInfo& info : trackOptionTable()) {
        SCOPED_TRACE(info.name);
        // Comparing addresses shows that the lookup returns the table's own entry, not a copy, and
        // that no earlier entry claims the same option.
        EXPECT_EQ(&trackOptionInfo(info.option), &info);
        // An entry that shows no default has no text to feed back through the parser.
        if (std::string(info.defaultText).empty()) continue;
        const TrackOptionsParsed given = parse(info.option, info.defaultText);
        ASSERT_TRUE(given.ok()) << given.problem;
        // Both sides go through describe, which turns the settings into plain values and an
        // unlimited area into an empty optional. One default is given at a time, so a wrong text
        // in the table shows up as a difference from the untouched settings.
        const TrackRunSettings a = describe(given.options), b = describe(none);
        EXPECT_EQ(a.minArea, b.minArea);
        EXPECT_EQ(a.maxArea, b.maxArea);
        EXPECT_EQ(a.holes, b.holes);
        EXPECT_EQ(a.maxJump, b.maxJump);
        EXPECT_EQ(a.keepSeconds, b.keepSeconds);
        EXPECT_EQ(a.confirmFrames, b.confirmFrames);
        // This must stop the test on a mismatch, since the lines below read both optionals after
        // testing only one.
        ASSERT_EQ(a.smoothing.has_value(), b.smoothing.has_value());
        if (a.smoothing) {
            EXPECT_TRUE(a.smoothing->minCutoff == b.smoothing->minCutoff && a.smoothing->beta == b.smoothing->beta);
        }
    }
    EXPECT_FALSE(none.screenCorners);
    EXPECT_TRUE(std::isinf(none.selection.maxArea));
}

// Corners are checked in two stages: parsing judges the shape alone, and checkAgainstFrame adds
// the bounds. The x of 700 fits a frame 768 wide but not one 640 wide, so the same parsed options
// pass first and fail after.
TEST(TrackOptions, ChecksTheCornersAgainstTheFrameOnceItsSizeIsKnown) {
    const TrackOptionsParsed parsed = parse(TrackOption::kScreenCorners, "10,20,700,30,620,470,5,460");
    ASSERT_TRUE(parsed.ok()) << "the shape alone is fine";
    EXPECT_EQ(checkAgainstFrame(parsed.options, {768, 576}), "");
    EXPECT_EQ(checkAgainstFrame(parsed.options, {640, 480}),
              "--screen-corners: the top-right corner (700,30) lies outside the 640 x 480 frame");
    // With no corners set there is nothing to compare, so even a 16 x 16 frame is accepted.
    EXPECT_EQ(checkAgainstFrame(parseTrackOptions({}).options, {16, 16}), "");
}

TEST(TrackOptions, PrintsCornersAsTheOptionThatGivesThemBack) {
    // Neither 600.1 nor 1/3 has a finite binary form, so they come back unchanged only if enough
    // digits are printed; up to 17 significant digits can be needed for a double.
    const ScreenCorners c = {{cv::Point2d(10.25, 20), cv::Point2d(600.1, 30), cv::Point2d(620, 470.75), cv::Point2d(1.0 / 3, 460)}};
    const std::string option = screenCornersOption(c);
    // The prefix, with its trailing space, is 17 characters long, which is where the substr below
    // starts. Stopping here on a mismatch keeps that call from cutting into some other text.
    ASSERT_EQ(option.rfind("--screen-corners ", 0), 0u);
    const TrackOptionsParsed back = parse(TrackOption::kScreenCorners, option.substr(17));
    ASSERT_TRUE(back.ok()) << back.problem;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(back.options.screenCorners->points[k], c.points[k]) << "exactly, corner " << k;
}

TEST(TrackOptions, DescribesTheSettingsForTheRunRecord) {
    const TrackOptionsParsed parsed = parseTrackOptions({{TrackOption::kMaxArea, "9000"},
                                                         {TrackOption::kHoles, "exclude"},
                                                         {TrackOption::kSmooth, "off"},
                                                         {TrackOption::kScreenCorners, "1,2,30,4,31,40,2,41"}});
    ASSERT_TRUE(parsed.ok()) << parsed.problem;
    const TrackRunSettings d = describe(parsed.options);
    // The minimum area was not given, so the record shows the default in force and not just the
    // options that were typed.
    EXPECT_EQ(d.minArea, 0);
    EXPECT_EQ(d.maxArea, 9000.0);
    EXPECT_EQ(d.holes, "exclude");
    // Smoothing turned off is recorded as an empty optional, not as a cutoff of zero.
    EXPECT_FALSE(d.smoothing);
    ASSERT_TRUE(d.screenCorners);
    // The corners are flattened to x0,y0 through x3,y3, the order the option takes them in. The
    // outer parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(*d.screenCorners, (std::array<double, 8>{1, 2, 30, 4, 31, 40, 2, 41}));
    // In the options the missing limit is infinity, which JSON has no number for; describe leaves
    // the field empty instead.
    EXPECT_FALSE(describe(parseTrackOptions({}).options).maxArea) << "no upper limit is recorded as none";
}

}  // namespace
