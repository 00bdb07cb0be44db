// The whole frame through the loaded plugin: the worked rectangle, the spreads against OpenCV's own
// contour list, the "Max Countours" cap, contour drawing, identifiers over frames, 24 and 32 bits.
#include "blob_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

using namespace velsark;  // hostkit::

namespace {

using namespace blobtest;

// A rectangle of w x h pixels whose lowest stored row is `row` and first column `column`.
cv::Mat rectangleAt(int width, int height, int column, int row, int w, int h) {
    // Drawing is top-down while `row` counts stored rows from the bottom, so the rectangle has to
    // be flipped into place. With height 480, row 100 and h 10, top is 370: the drawn rows 370 to
    // 379 are the stored rows 100 to 109.
    cv::Mat picture = blank(width, height);
    const int top = height - row - h;  // top-down row of its top edge
    cv::rectangle(picture, cv::Rect(column, top, w, h), kWhite, cv::FILLED);
    return picture;
}

// The rectangle covers columns 100 to 199 and stored rows 100 to 109. The expected values below
// are worked out by hand from these numbers, not taken from another run of the library.
TEST(Pipeline, TheRectangleInPixelUnits) {
    hostkit::Instance instance(plugin(), 640, 480);
    instance.setParameter("Scaled Values", 0.0f);
    const Result r = process(instance, rectangleAt(640, 480, 100, 100, 100, 10));
    const Spreads& s = r.spreads;
    // The simple chain keeps only the ends of straight runs, so a rectangle's contour shrinks to
    // its corners. The size checks are assertions because the lines after them index element 0.
    ASSERT_EQ(s[BinSize], std::vector<float>{4.0f});
    ASSERT_EQ(s[ContoursX].size(), 4u);
    ASSERT_EQ(s[ContoursY].size(), 4u);
    // The corner points are the outermost pixel centres.
    const std::multiset<float> xs(s[ContoursX].begin(), s[ContoursX].end()), ys(s[ContoursY].begin(), s[ContoursY].end());
    // Multisets compare the corners without fixing which one the contour starts at or which way it
    // runs. Each coordinate occurs twice, once for each corner on that side: 100 gives -0.34375
    // and 199 gives -0.1890625.
    EXPECT_EQ(xs, (std::multiset<float>{float(100 / 640.0 - 0.5), float(100 / 640.0 - 0.5), float(199 / 640.0 - 0.5),
                                         float(199 / 640.0 - 0.5)}));
    EXPECT_EQ(ys, (std::multiset<float>{float(100 / 480.0 - 0.5), float(100 / 480.0 - 0.5), float(109 / 480.0 - 0.5),
                                         float(109 / 480.0 - 0.5)}));
    // The contour runs through pixel centres, so the enclosed area is 99 x 9 = 891 and not the
    // 1000 pixels that were painted. It is given as a fraction of the whole frame.
    EXPECT_EQ(s[Area][0], float(891.0 / (640.0 * 480.0)));
    // An even spread over a length L has a standard deviation of L / sqrt(12), and the axis is
    // four of these. For L = 99 that is about 114.3 pixels, or 0.238 once divided by the frame
    // height.
    EXPECT_NEAR(s[Height][0], 4 * 99 / std::sqrt(12.0) / 480, 1e-6);
    EXPECT_NEAR(s[Width][0], 4 * 9 / std::sqrt(12.0) / 480, 1e-6);
    // Centre (149.5, 104.5) in frame heights from the frame's centre.
    EXPECT_NEAR(s[X][0], (149.5 - 320) / 480, 1e-6);
    EXPECT_NEAR(s[Y][0], (104.5 - 240) / 480, 1e-6);
    // The spread holds the raw orientation less 0.25, so a long axis lying along x, raw 0, comes
    // out as -0.25.
    EXPECT_EQ(s[Orientation][0], -0.25f);
    // On an instance's first frame there is nothing to match against, so a blob's identifier is
    // its place in the list.
    EXPECT_EQ(s[Id][0], 0.0f);
}

// The same rectangle with its sides swapped. Width and Height must keep their values, because they
// name the shorter and the longer axis and not the directions x and y. Only the orientation turns.
TEST(Pipeline, TheUprightTwinKeepsWidthTheShorterAxis) {
    hostkit::Instance instance(plugin(), 640, 480);
    instance.setParameter("Scaled Values", 0.0f);
    const Spreads s = process(instance, rectangleAt(640, 480, 100, 100, 10, 100)).spreads;
    ASSERT_EQ(s[BinSize], std::vector<float>{4.0f});
    EXPECT_NEAR(s[Width][0], 4 * 9 / std::sqrt(12.0) / 480, 1e-6);
    EXPECT_NEAR(s[Height][0], 4 * 99 / std::sqrt(12.0) / 480, 1e-6);
    // Raw 0.25, or the same axis half a turn away when rounding puts it at -0.25 or 0.75.
    const float o = s[Orientation][0];
    // After the 0.25 is taken off, raw 0.25 gives 0, raw -0.25 gives -0.5 and raw 0.75 gives 0.5.
    // All three describe the same upright axis.
    EXPECT_TRUE(o == 0.0f || o == -0.5f || o == 0.5f) << o;
}

TEST(Pipeline, TheRectangleInScaledUnits) {
    hostkit::Instance instance(plugin(), 640, 480);  // "Scaled Values" is on by default
    const Spreads s = process(instance, rectangleAt(640, 480, 100, 100, 100, 10)).spreads;
    ASSERT_EQ(s[BinSize], std::vector<float>{4.0f});
    EXPECT_NEAR(s[Area][0], 891.0 / (640.0 * 480.0), 1e-9);
    // In scaled units x is divided by the frame width and y by its height before the axes are
    // measured. The same 114.3 pixels therefore give about 0.179 here, against 0.238 in pixel
    // units.
    EXPECT_NEAR(s[Height][0], 4 * 99 / std::sqrt(12.0) / 640, 1e-6);  // along x, scaled by W
    EXPECT_NEAR(s[Width][0], 4 * 9 / std::sqrt(12.0) / 480, 1e-6);
    EXPECT_NEAR(s[X][0], 149.5 / 640 - 0.5, 1e-6);
    EXPECT_NEAR(s[Y][0], 104.5 / 480 - 0.5, 1e-6);
    EXPECT_NEAR(s[Orientation][0], -0.25, 1e-6);
}

// Shapes of every kind, clear of the border: solid ones, a ring, a one-pixel line and a lone pixel
// (no area, so no blob), a touching pair.
cv::Mat mixedScene() {
    cv::Mat p = blank(320, 240);
    cv::circle(p, {60, 60}, 25, kWhite, cv::FILLED);
    // Blackening the middle turns the disc into a ring, which adds a hole border to the contour
    // list beside the outer one.
    cv::circle(p, {60, 60}, 12, cv::Scalar::all(0), cv::FILLED);
    cv::rectangle(p, cv::Rect(120, 30, 40, 17), kWhite, cv::FILLED);
    cv::ellipse(p, {230, 70}, {40, 15}, 30, 0, 360, kWhite, cv::FILLED);
    cv::line(p, {20, 150}, {90, 150}, kWhite, 1);
    // `at` takes the row first, so this lone pixel is at column 30, row 200.
    p.at<cv::Vec3b>(200, 30) = cv::Vec3b(255, 255, 255);
    cv::fillConvexPoly(p, std::vector<cv::Point>{{150, 120}, {200, 140}, {170, 200}}, kWhite);
    cv::rectangle(p, cv::Rect(240, 150, 20, 20), kWhite, cv::FILLED);
    // This square starts at (260, 170), diagonally next to the other's last pixel (259, 169). They
    // share only that corner, and OpenCV joins white pixels across corners, so the pair yields one
    // contour.
    cv::rectangle(p, cv::Rect(260, 170, 20, 20), kWhite, cv::FILLED);
    return p;
}

TEST(Pipeline, SpreadsFollowOpenCVsContourList) {
    const cv::Mat picture = mixedScene();
    const std::vector<Contour> blobs = blobContours(picture, 1000);
    // Without this check the test could pass on a scene where no contour is dropped, and the
    // skipping of contours without area would go untested.
    ASSERT_LT(blobs.size(), contourList(picture).size()) << "the scene needs contours without area";
    for (const float scaled : {0.0f, 1.0f}) {
        hostkit::Instance instance(plugin(), 320, 240);
        instance.setParameter("Max Countours", 1000.0f);
        instance.setParameter("Scaled Values", scaled);
        const Spreads s = process(instance, picture).spreads;
        ASSERT_EQ(s[BinSize].size(), blobs.size());
        // The loop starts at BinSize because the two spreads before it hold one value a point,
        // while these hold one a blob.
        for (uint32_t k = BinSize; k <= Id; ++k) EXPECT_EQ(s[k].size(), blobs.size()) << "spread " << k;
        // The points of all blobs lie end to end in ContoursX and ContoursY, and BinSize says how
        // many belong to each. So j runs on across blobs and must not restart for the next one.
        size_t j = 0;
        for (size_t d = 0; d < blobs.size(); ++d) {
            ASSERT_EQ(s[BinSize][d], float(blobs[d].size())) << "blob " << d;
            for (const cv::Point& point : blobs[d]) {
                ASSERT_LT(j, s[ContoursX].size());
                EXPECT_EQ(s[ContoursX][j], float(point.x / 320.0 - 0.5)) << "point " << j;
                EXPECT_EQ(s[ContoursY][j], float(point.y / 240.0 - 0.5)) << "point " << j;
                ++j;
            }
            const cv::Moments m = cv::moments(blobs[d]);
            const double cx = m.m10 / m.m00, cy = m.m01 / m.m00;
            // Pixel units measure both axes in frame heights from the frame's centre, scaled units
            // measure each in its own side. A centre at cx = 40 gives (40 - 160) / 240 = -0.5 in
            // the first and 40 / 320 - 0.5 = -0.375 in the second.
            if (scaled == 0.0f) {
                EXPECT_NEAR(s[X][d], (cx - 160) / 240, 1e-5);
                EXPECT_NEAR(s[Y][d], (cy - 120) / 240, 1e-5);
            } else {
                EXPECT_NEAR(s[X][d], cx / 320 - 0.5, 1e-5);
                EXPECT_NEAR(s[Y][d], cy / 240 - 0.5, 1e-5);
            }
            EXPECT_NEAR(s[Area][d], m.m00 / (320.0 * 240.0), 1e-7);
            EXPECT_LE(s[Width][d], s[Height][d]);
            // Each setting gets its own instance, so this is a first frame and the identifiers
            // equal the list positions.
            EXPECT_EQ(s[Id][d], float(d));
        }
        // The bound inside the loop catches too few points, this one catches points left over
        // after the last blob.
        EXPECT_EQ(j, s[ContoursX].size());
        EXPECT_EQ(s[ContoursY].size(), s[ContoursX].size());
    }
}

// A 5 x 5 grid of separate squares.
cv::Mat gridOf25() {
    cv::Mat p = blank(320, 240);
    // Squares of 24 x 20 at steps of 60 and 45 leave gaps of 36 columns and 25 rows, and the last
    // one ends at column 283, row 214, inside the frame. Each square gives one contour with area,
    // so capped contours and blobs come to the same number.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) cv::rectangle(p, cv::Rect(20 + 60 * c, 15 + 45 * r, 24, 20), kWhite, cv::FILLED);
    return p;
}

TEST(Pipeline, MaxCountoursTakesTheFirstContoursOfTheList) {
    const cv::Mat picture = gridOf25();
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        float setting;
        size_t taken;
    };
    // Fractions are cut off, so 10.9 takes 10 and 0.5 takes none. Negative values and NaN take
    // none, and anything above the list's length takes the whole list. 1e10 and the infinities do
    // not fit a 32-bit integer, and converting such a float directly is undefined in C++, so they
    // check that the range is dealt with first.
    for (const Case c : {Case{10.0f, 10}, Case{10.9f, 10}, Case{1.0f, 1}, Case{0.5f, 0}, Case{0.0f, 0},
                         Case{-3.0f, 0}, Case{nan, 0}, Case{25.0f, 25}, Case{1e10f, 25}, Case{inf, 25},
                         Case{-inf, 0}}) {
        hostkit::Instance instance(plugin(), 320, 240);
        instance.setParameter("Max Countours", c.setting);
        instance.setParameter("Show Contours", 1.0f);
        const Result r = process(instance, picture);
        const std::vector<Contour> blobs = blobContours(picture, c.taken);
        // Guards the expectation itself: the reference list must hold as many blobs as the case
        // names before the plugin is compared with it.
        ASSERT_EQ(blobs.size(), c.taken);
        ASSERT_EQ(r.spreads[BinSize].size(), c.taken) << "setting " << c.setting;
        for (size_t d = 0; d < c.taken; ++d) {
            // Comparing the centres in order shows that the cap takes the front of the list, which
            // a matching count alone would not.
            const cv::Moments m = cv::moments(blobs[d]);
            EXPECT_NEAR(r.spreads[X][d], m.m10 / m.m00 / 320 - 0.5, 1e-5) << "setting " << c.setting;
            EXPECT_NEAR(r.spreads[Y][d], m.m01 / m.m00 / 240 - 0.5, 1e-5) << "setting " << c.setting;
        }
        // Exactly the taken squares are drawn, with the default thickness of 2.
        EXPECT_EQ(differingPixels(r.picture, drawnOracle(picture, c.taken, 2)), 0u) << "setting " << c.setting;
        if (c.taken == 0) {
            EXPECT_EQ(countColour(r.picture, kRed), 0u);
        }
    }
}

TEST(Pipeline, ThicknessSettingsDrawLinesOrFill) {
    cv::Mat picture = blank(160, 120);
    cv::rectangle(picture, cv::Rect(40, 30, 60, 50), kWhite, cv::FILLED);
    cv::circle(picture, {125, 60}, 18, kWhite, cv::FILLED);
    struct Case {
        float setting;
        int thickness;
    };
    std::vector<cv::Mat> drawn;
    // A thickness of -1 asks OpenCV to fill the contour. 0.004 still draws a one-pixel line while
    // 0.003 already fills, so the change lies between the two, and zero and negative settings fill
    // as well.
    for (const Case c : {Case{0.01f, 2}, Case{0.004f, 1}, Case{0.0f, -1}, Case{0.003f, -1}, Case{-0.2f, -1},
                         Case{0.02f, 5}}) {
        hostkit::Instance instance(plugin(), 160, 120);
        instance.setParameter("Show Contours", 1.0f);
        instance.setParameter("Thickness", c.setting);
        const Result r = process(instance, picture);
        EXPECT_EQ(differingPixels(r.picture, drawnOracle(picture, 10, c.thickness)), 0u) << "setting " << c.setting;
        // Kept in the order of the cases, since the checks after the loop pick results by index: 0
        // for thickness 2, 1 for thickness 1, 2 for filled.
        drawn.push_back(r.picture);
    }
    EXPECT_GT(differingPixels(drawn[0], drawn[1]), 0u);  // 2 and 1 differ
    EXPECT_GT(differingPixels(drawn[1], drawn[2]), 0u);  // 1 and filled differ
    // The rectangle has 60 x 50 = 3000 pixels, whereas a one-pixel outline of it has about 216, so
    // 2000 tells a fill from a line.
    EXPECT_GT(countColour(drawn[2], kRed), 2000u);       // filled: the rectangle's whole inside
}

TEST(Pipeline, ShowContoursOffLeavesBlackAndWhite) {
    // Zero, a negative value and NaN must all count as off.
    for (const float show : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        hostkit::Instance instance(plugin(), 320, 240);
        instance.setParameter("Show Contours", show);
        const Result r = process(instance, mixedScene());
        EXPECT_EQ(differingPixels(r.picture, drawnOracle(mixedScene(), 0, 1)), 0u);  // nothing drawn
        // Measuring does not depend on drawing: the blobs are reported even when no contour is
        // shown.
        EXPECT_FALSE(r.spreads[BinSize].empty());
    }
}

// A white ring: in list order its hole border comes before its outer border.
cv::Mat ring() {
    cv::Mat p = blank(160, 120);
    cv::circle(p, {80, 60}, 40, kWhite, cv::FILLED);
    cv::circle(p, {80, 60}, 20, cv::Scalar::all(0), cv::FILLED);
    return p;
}

TEST(Pipeline, OuterBordersRedAndHoleBordersGreen) {
    const cv::Mat picture = ring();
    // The colour checks need exactly one outer and one hole border, with the hole first. These
    // assertions stop the test if OpenCV's list looks different.
    ASSERT_EQ(contourList(picture).size(), 2u);
    ASSERT_EQ(holeBorders(picture).count(contourList(picture)[0]), 1u) << "the hole border comes first";
    hostkit::Instance instance(plugin(), 160, 120);
    instance.setParameter("Show Contours", 1.0f);
    instance.setParameter("Thickness", 0.004f);
    const Result r = process(instance, picture);
    EXPECT_EQ(r.spreads[BinSize].size(), 2u);  // both borders enclose area: two blobs
    EXPECT_EQ(differingPixels(r.picture, drawnOracle(picture, 10, 1)), 0u);
    // Anti-aliased lines: tinted pixels, red ones around the outer radius 40, green ones around the
    // hole's radius 20.
    size_t red = 0, green = 0;
    for (int y = 0; y < r.picture.rows; ++y)
        for (int x = 0; x < r.picture.cols; ++x) {
            const cv::Vec3b p = r.picture.at<cv::Vec3b>(y, x);
            const double radius = std::hypot(x - 80, y - 60);
            // Channels are in blue, green, red order. Red blended over white keeps its red at 255
            // while the other two fall, below 128 once the line covers about half the pixel.
            // Fainter tints, and red blended over black, are left out of the count.
            if (p[2] == 255 && p[1] < 128 && p[0] < 128) {
                ++red;
                EXPECT_NEAR(radius, 40, 3) << x << ", " << y;
            }
            if (p[1] == 255 && p[2] < 128 && p[0] < 128) {
                ++green;
                EXPECT_NEAR(radius, 20, 3) << x << ", " << y;
            }
        }
    // Full circles of radius 40 and 20 are about 251 and 126 pixels long. The lower bounds make
    // sure that the radius checks above ran on real lines and did not pass for want of coloured
    // pixels.
    EXPECT_GT(red, 150u);
    EXPECT_GT(green, 60u);
}

TEST(Pipeline, AFilledHoleBorderIsGreenWhereItsOuterBorderIsNotDrawn) {
    const cv::Mat picture = ring();
    // Contours are drawn in list order, so a cap of 1 stops after the hole border and a cap of 2
    // goes on to the outer one.
    for (const float cap : {1.0f, 2.0f}) {
        hostkit::Instance instance(plugin(), 160, 120);
        instance.setParameter("Show Contours", 1.0f);
        instance.setParameter("Thickness", 0.0f);
        instance.setParameter("Max Countours", cap);
        const Result r = process(instance, picture);
        EXPECT_EQ(differingPixels(r.picture, drawnOracle(picture, size_t(cap), -1)), 0u) << "cap " << cap;
        // Row 60, column 80 is the ring's centre, which lies inside both borders and so shows
        // which fill was drawn last.
        const cv::Vec3b centre = r.picture.at<cv::Vec3b>(60, 80);
        if (cap == 1.0f) {
            EXPECT_EQ(centre, kGreen);  // only the hole border is taken
            EXPECT_EQ(countColour(r.picture, kRed), 0u);
        } else {
            EXPECT_EQ(centre, kRed);  // the outer border's fill, drawn later, covers the hole's
            EXPECT_EQ(countColour(r.picture, kGreen), 0u);
        }
    }
}

TEST(Pipeline, AFrameWithoutBlobsEmptiesEverySpread) {
    hostkit::Instance instance(plugin(), 320, 240);
    // The instance must have had blobs first, or empty spreads would prove nothing about clearing
    // old values.
    ASSERT_FALSE(process(instance, mixedScene()).spreads[BinSize].empty());
    for (uint32_t k = 0; k < 10; ++k) EXPECT_TRUE(process(instance, blank(320, 240)).spreads[k].empty()) << k;
    // Asks the instance directly as well, after the ten blank frames, in place of reading a
    // frame's collected result.
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(instance.spreadCount(k), 0u);
    // The next frame with blobs fills them again; new identifiers start from 1.
    cv::Mat two = blank(320, 240);
    cv::circle(two, {60, 60}, 10, kWhite, cv::FILLED);
    cv::circle(two, {200, 160}, 10, kWhite, cv::FILLED);
    const Spreads s = process(instance, two).spreads;
    ASSERT_EQ(s[Id].size(), 2u);
    // The first frame numbered its blobs from 0 by list position, yet the count of new identifiers
    // still starts at 1. Which disc gets which number is left open.
    EXPECT_EQ(std::multiset<float>(s[Id].begin(), s[Id].end()), (std::multiset<float>{1.0f, 2.0f}));
}

// Discs at the given top-down centres.
cv::Mat discs(const std::vector<cv::Point>& centres) {
    cv::Mat p = blank(320, 240);
    for (const cv::Point& c : centres) cv::circle(p, c, 9, kWhite, cv::FILLED);
    return p;
}

// The identifier of the blob whose centre (scaled units) is nearest to a top-down pixel position.
float idNear(const Spreads& s, cv::Point at) {
    // Turns the top-down position into the spreads' units; 239 - y is the stored row. For (50, 50)
    // this gives x = -0.34375 and y = 189 / 240 - 0.5 = 0.2875.
    const double x = at.x / 320.0 - 0.5, y = (239 - at.y) / 240.0 - 0.5;
    size_t best = 0;
    for (size_t d = 1; d < s[X].size(); ++d)
        if (std::hypot(s[X][d] - x, s[Y][d] - y) < std::hypot(s[X][best] - x, s[Y][best] - y)) best = d;
    // With no blobs `best` stays 0, and `at` then throws where plain indexing would read past the
    // end.
    return s[Id].at(best);
}

TEST(Pipeline, IdentifiersCarryOverAndUniqueOnesDoNotComeBack) {
    const cv::Point a{50, 50}, b{160, 120}, c{270, 200};
    hostkit::Instance instance(plugin(), 320, 240);
    instance.setParameter("Unique ID", 1.0f);
    const Spreads first = process(instance, discs({a, b, c})).spreads;
    EXPECT_EQ(std::multiset<float>(first[Id].begin(), first[Id].end()), (std::multiset<float>{0, 1, 2}));
    const float idOfB = idNear(first, b);
    // Slightly moved: everyone keeps its identifier.
    const Spreads moved = process(instance, discs({a + cv::Point(3, 2), b + cv::Point(-2, 3), c + cv::Point(2, -3)})).spreads;
    EXPECT_EQ(idNear(moved, a), idNear(first, a));
    EXPECT_EQ(idNear(moved, b), idOfB);
    EXPECT_EQ(idNear(moved, c), idNear(first, c));
    // Only the blob with identifier 0 stays, then a new one joins: maxId is still 0, so it gets 1.
    const cv::Point zero = idNear(first, a) == 0.0f ? a : idNear(first, b) == 0.0f ? b : c;
    const Spreads alone = process(instance, discs({zero})).spreads;
    EXPECT_EQ(alone[Id], std::vector<float>{0.0f});
    // Picks a position other than the one that stayed, so the two discs are far apart and only one
    // of them has a predecessor in the last frame.
    const cv::Point other = zero == a ? c : a;
    const Spreads joined = process(instance, discs({zero, other})).spreads;
    EXPECT_EQ(idNear(joined, zero), 0.0f);
    EXPECT_EQ(idNear(joined, other), 1.0f);
}

TEST(Pipeline, ThirtyTwoBitFramesGiveTheSameSpreadsAndDrawing) {
    const cv::Mat picture = mixedScene();
    // Covers both unit modes with drawn outlines and with fills, since each takes a different path
    // through measuring or drawing.
    for (const float scaled : {0.0f, 1.0f}) {
        for (const float thickness : {0.01f, 0.0f}) {
            hostkit::Instance i24(plugin(), 320, 240, FF_DEPTH_24), i32(plugin(), 320, 240, FF_DEPTH_32);
            for (const hostkit::Instance* i : {&i24, &i32}) {
                i->setParameter("Scaled Values", scaled);
                i->setParameter("Show Contours", 1.0f);
                i->setParameter("Thickness", thickness);
                i->setParameter("Max Countours", 100.0f);
            }
            for (int frame = 0; frame < 2; ++frame) {  // the second frame runs the matching too
                cv::Mat shifted = picture;
                if (frame == 1) cv::warpAffine(picture, shifted, cv::Matx23d(1, 0, 4, 0, 1, -3), picture.size());
                const Result r24 = process(i24, shifted), r32 = process(i32, shifted, true);
                for (uint32_t k = 0; k < 10; ++k) {
                    // Must stop the test on a mismatch, because the byte comparison below reads
                    // the first spread's length from both.
                    ASSERT_EQ(r24.spreads[k].size(), r32.spreads[k].size()) << "spread " << k;
                    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as
                    // different here, so both depths must arrive at the very same bits.
                    EXPECT_EQ(0, std::memcmp(r24.spreads[k].data(), r32.spreads[k].data(),
                                             r24.spreads[k].size() * sizeof(float)))
                        << "spread " << k;
                }
                std::vector<cv::Mat> channels;
                cv::split(r32.picture, channels);
                cv::Mat colour;
                // Drops the fourth channel so that the colours can be compared with the 24-bit
                // picture; alpha is checked on its own below.
                cv::merge(std::vector<cv::Mat>(channels.begin(), channels.begin() + 3), colour);
                EXPECT_EQ(differingPixels(colour, r24.picture), 0u);
                // The comparison yields a mask that is nonzero wherever alpha is not 255, so a
                // count of 0 means that no pixel deviates.
                EXPECT_EQ(cv::countNonZero(channels[3] != 255), 0) << "alpha is opaque everywhere";
            }
        }
    }
}

}  // namespace
