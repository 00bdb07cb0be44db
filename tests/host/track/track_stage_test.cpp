// Selection, tracking and the screen together, as the host runs them on each frame's blobs.
#include "track/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using namespace velsark::host;

TEST(Selection, JudgesEachBlobByAreaAndHole) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const SelectionSettings all, band{100, 400, Holes::kInclude}, noHoles{0, inf, Holes::kExclude};
    const struct {
        const SelectionSettings& s;
        double area;
        std::optional<bool> hole;
        bool selected;
    } cases[] = {
        {all, 0, false, true},       {all, 1e9, true, true},      {all, nan, false, false},           {band, 99.9, false, false},
        {band, 100, false, true},    {band, 400, false, true},    {band, 400.01, false, false},       {band, 250, true, true},
        {noHoles, 250, true, false}, {noHoles, 250, false, true}, {noHoles, 250, std::nullopt, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSelected(c.s, c.area, c.hole), c.selected) << "area " << c.area << ", hole " << (c.hole ? int(*c.hole) : -1);
}

// Only selected blobs are tracked; the verdicts and the tracks name blobs by their place in the
// plugin's list; the tracks' screen places go through the calibration.
TEST(TrackStage, TracksTheSelectedBlobsAndPlacesThemOnTheScreen) {
    TrackOptionTexts texts = {
        {TrackOption::kMinArea, "100"}, {TrackOption::kSmooth, "off"}, {TrackOption::kScreenCorners, "100,100,500,100,500,400,100,400"}};
    const TrackOptionsParsed parsed = parseTrackOptions(texts);
    ASSERT_TRUE(parsed.ok()) << parsed.problem;
    ASSERT_EQ(checkAgainstFrame(parsed.options, {640, 480}), "");
    TrackStage stage(parsed.options, {640, 480}, 0.1);
    for (int f = 0; f < 5; ++f) {
        const std::vector<StageBlob> blobs = {
            {{300 + 2.0 * f, 250}, 50, false},   // a speck: never selected
            {{300 + 2.0 * f, 250}, 500, false},  // a person inside the screen's area
            {{50, 50 + 1.0 * f}, 800, false},    // a person outside it
            {{301, 251}, 120, true},             // a hole, selected: holes are included by default
        };
        stage.process(blobs, f * 0.1);
        ASSERT_EQ(stage.verdicts().size(), 4u);
        EXPECT_FALSE(stage.verdicts()[0].selected);
        EXPECT_EQ(stage.verdicts()[0].track, 0);
        EXPECT_TRUE(stage.verdicts()[1].selected && stage.verdicts()[2].selected && stage.verdicts()[3].selected);
        if (f < 2) continue;
        ASSERT_EQ(stage.alive().size(), 3u);
        for (const ScreenTrack& t : stage.alive()) {
            ASSERT_GE(t.track.detection, 1) << "the blob's place in the list";
            EXPECT_EQ(stage.verdicts()[t.track.detection].track, t.track.id);
            EXPECT_EQ(t.track.position, blobs[t.track.detection].centre);
            EXPECT_EQ(t.onScreen, t.track.detection != 2);
            if (t.track.detection == 1) {
                EXPECT_NEAR(t.screen.x, (302 + 2.0 * (f - 1) - 100) / 400, 1e-12);
                EXPECT_NEAR(t.screen.y, 150.0 / 300, 1e-12);
                EXPECT_NEAR(t.screenVelocity.x, 20.0 / 400, 1e-9) << "2 px a frame at 10 fps, over a 400 px wide screen";
                EXPECT_NEAR(t.screenVelocity.y, 0.0, 1e-9);
            }
        }
    }
}

TEST(TrackStage, RefusesCornersOutsideItsFrame) {
    const TrackOptionsParsed parsed = parseTrackOptions({{TrackOption::kScreenCorners, "0,0,700,0,700,400,0,400"}});
    ASSERT_TRUE(parsed.ok());
    EXPECT_THROW(TrackStage(parsed.options, {640, 480}, 0.1), std::invalid_argument);
}

}  // namespace
