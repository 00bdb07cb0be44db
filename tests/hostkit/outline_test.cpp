// The on-screen geometry measured on published outlines, without the plugin: every published pixel
// coordinate back to its whole pixel, polygons whose moments the geometry gives exactly, and which
// blobs fall back to their published measures.
#include "hostkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace velsark;  // hostkit::

namespace {

const double kPi = std::acos(-1.0);

// An outline coordinate as the plugin publishes it: p / size - 0.5 in double, rounded to a float.
float published(int p, int size) { return float(p / double(float(size)) - 0.5); }

// An outline given in screen pixels (column, row from the top), published on a frame of w x h.
struct Outline {
    std::vector<float> xs, ys;
};
Outline publishedOutline(const std::vector<std::pair<int, int>>& screen, int w, int h) {
    Outline o;
    for (const auto& [x, row] : screen) {
        o.xs.push_back(published(x, w));
        o.ys.push_back(published(h - 1 - row, h));  // stored rows count up from the bottom
    }
    return o;
}

TEST(Outline, EveryPublishedPixelComesBackAsItselfOnEverySideUpTo8192) {
    long wrong = 0;
    std::string first;
    for (int size = 1; size <= 8192; ++size)
        for (int p = 0; p < size; ++p) {
            const std::optional<int> back = hostkit::wholePixel(published(p, size), size);
            if (back == std::optional<int>(p)) continue;
            if (wrong++ == 0) first = "pixel " + std::to_string(p) + " of " + std::to_string(size);
        }
    EXPECT_EQ(wrong, 0) << "first: " << first;
    // Longer sides, up to the longest the outline path takes: their ends, their middle and a stride.
    for (const int size : {8193, 10007, 16384, 30000, hostkit::kMaxOutlineSide}) {
        for (int p = 0; p < size; p += 97) EXPECT_EQ(hostkit::wholePixel(published(p, size), size), std::optional<int>(p)) << p << " of " << size;
        for (const int p : {1, size / 2 - 1, size / 2, size / 2 + 1, size - 2, size - 1})
            EXPECT_EQ(hostkit::wholePixel(published(p, size), size), std::optional<int>(p)) << p << " of " << size;
    }
}

TEST(Outline, ValuesThatAreNotWholePixelsOfTheFrameAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        int size;
        const char* what;
    };
    const Case cases[] = {
        {float((100 + 0.25) / 640 - 0.5), 640, "a quarter pixel off"},
        {float((100 + 0.001) / 640 - 0.5), 640, "a thousandth of a pixel off"},
        {float((7000 + 0.01) / 8192 - 0.5), 8192, "a hundredth of a pixel off on a wide frame"},
        {0.5f, 640, "the pixel after the last"},
        {-0.5f - 1.0f / 640, 640, "the pixel before the first"},
        {nan, 640, "not a number"},
        {inf, 640, "infinite"},
        {-inf, 640, "minus infinite"},
        {0.0f, 0, "a frame side of 0"},
        {0.0f, hostkit::kMaxOutlineSide + 1, "a side longer than the outline path takes"},
    };
    for (const Case& c : cases) EXPECT_EQ(hostkit::wholePixel(c.value, c.size), std::nullopt) << c.what;
}

// Polygons whose moments are known in closed form: a w x h box through pixel centres has variances
// w² / 12 and h² / 12, so 4σ axes of 4 w / √12 and 4 h / √12, and its centre in its middle. Upright
// ones read exactly 0 or 90 degrees, in either direction round (outer borders and holes run opposite
// ways); a square, and an octagon with a square's symmetry, have no direction.
TEST(Outline, UprightBoxesAndRegularShapesComeOutExactly) {
    const int w = 640, h = 480;
    const double k = 4 / std::sqrt(12.0);
    struct Case {
        std::vector<std::pair<int, int>> points;  // screen pixels
        double cx, cy, major, minor, angle;        // angle NaN: no direction
        const char* what;
    };
    const double none = std::nan("");
    const std::vector<Case> cases = {
        {{{100, 100}, {199, 100}, {199, 109}, {100, 109}}, 149.5, 104.5, 99 * k, 9 * k, 0, "a wide box"},
        {{{100, 109}, {199, 109}, {199, 100}, {100, 100}}, 149.5, 104.5, 99 * k, 9 * k, 0, "the wide box the other way round"},
        {{{300, 50}, {319, 50}, {319, 249}, {300, 249}}, 309.5, 149.5, 199 * k, 19 * k, kPi / 2, "a tall box"},
        {{{300, 249}, {319, 249}, {319, 50}, {300, 50}}, 309.5, 149.5, 199 * k, 19 * k, kPi / 2, "the tall box the other way round"},
        {{{1, 1}, {638, 1}, {638, 478}, {1, 478}}, 319.5, 239.5, 637 * k, 477 * k, 0, "the whole frame inside its border"},
        {{{400, 300}, {439, 300}, {439, 339}, {400, 339}}, 419.5, 319.5, 39 * k, 39 * k, none, "a square"},
        {{{500, 100}, {520, 100}, {530, 110}, {530, 130}, {520, 140}, {500, 140}, {490, 130}, {490, 110}}, 510, 120, none, none, none,
         "an octagon with a square's symmetry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outline o = publishedOutline(c.points, w, h);
        const std::optional<hostkit::ScreenBlob> s = hostkit::outlineToScreen(o.xs.data(), o.ys.data(), o.xs.size(), w, h);
        ASSERT_TRUE(s.has_value());
        EXPECT_TRUE(s->fromOutline);
        EXPECT_TRUE(s->finite);
        EXPECT_NEAR(s->x * w, c.cx, 1e-9);
        EXPECT_NEAR(s->y * h, c.cy, 1e-9);
        if (!std::isnan(c.major)) {
            EXPECT_NEAR(s->major, c.major, 1e-9);
            EXPECT_NEAR(s->minor, c.minor, 1e-9);
        } else {
            EXPECT_NEAR(s->major, s->minor, 1e-9);
        }
        if (std::isnan(c.angle)) {
            EXPECT_FALSE(s->directed);
            EXPECT_EQ(s->angle, 0.0);
        } else {
            EXPECT_TRUE(s->directed);
            EXPECT_EQ(s->angle, c.angle) << "exactly";
        }
    }
}

TEST(Outline, OutlinesThatEncloseNothingOrLieOffThePixelsHaveNoGeometry) {
    const int w = 640, h = 480;
    const Outline line = publishedOutline({{10, 10}, {50, 10}, {90, 10}}, w, h);
    EXPECT_EQ(hostkit::outlineToScreen(line.xs.data(), line.ys.data(), 3, w, h), std::nullopt) << "points on a line";
    const Outline two = publishedOutline({{10, 10}, {50, 40}}, w, h);
    EXPECT_EQ(hostkit::outlineToScreen(two.xs.data(), two.ys.data(), 2, w, h), std::nullopt) << "two points";
    Outline off = publishedOutline({{100, 100}, {199, 100}, {199, 109}, {100, 109}}, w, h);
    off.xs[2] = float(199.3 / w - 0.5);
    EXPECT_EQ(hostkit::outlineToScreen(off.xs.data(), off.ys.data(), 4, w, h), std::nullopt) << "a point between pixels";
    const Outline box = publishedOutline({{100, 100}, {199, 100}, {199, 109}, {100, 109}}, w, h);
    EXPECT_EQ(hostkit::outlineToScreen(box.xs.data(), box.ys.data(), 4, w + 1, h), std::nullopt) << "points of another frame's width";
}

// Which blobs of a frame are measured on their outlines: each blob's points follow those of the blobs
// before it, so a count that does not fit leaves that blob and every later one to its measures,
// while a single bad outline costs only its own blob.
TEST(Outline, EachBlobUsesItsOutlineWhereItCanAndItsMeasuresElsewhere) {
    const int w = 640, h = 480;
    const std::vector<std::vector<std::pair<int, int>>> boxes = {
        {{100, 100}, {199, 100}, {199, 109}, {100, 109}},
        {{300, 50}, {319, 50}, {319, 249}, {300, 249}},
        {{400, 300}, {459, 300}, {459, 319}, {400, 319}},
    };
    struct Frame {
        std::vector<float> x, y, width, height, orientation, area, xs, ys, bins;
    };
    const auto frameOf = [&] {
        Frame f;
        for (const auto& b : boxes) {
            const Outline o = publishedOutline(b, w, h);
            f.xs.insert(f.xs.end(), o.xs.begin(), o.xs.end());
            f.ys.insert(f.ys.end(), o.ys.begin(), o.ys.end());
            f.bins.push_back(float(b.size()));
            // Measures that say something else, so that the test sees which were used.
            f.x.push_back(0.0f);
            f.y.push_back(0.0f);
            f.width.push_back(0.01f);
            f.height.push_back(0.02f);
            f.orientation.push_back(0.1f);
            f.area.push_back(0.001f);
        }
        return f;
    };
    struct Case {
        const char* what;
        void (*spoil)(Frame&);
        std::vector<bool> fromOutline;
    };
    const Case cases[] = {
        {"every outline whole", [](Frame&) {}, {true, true, true}},
        {"no outlines published",
         [](Frame& f) {
             f.xs.clear();
             f.ys.clear();
             f.bins.clear();
         },
         {false, false, false}},
        {"a count beyond the points", [](Frame& f) { f.bins[1] = 9; }, {true, false, false}},
        {"a count that is not a number", [](Frame& f) { f.bins[1] = std::nanf(""); }, {true, false, false}},
        {"a negative count", [](Frame& f) { f.bins[0] = -4; }, {false, false, false}},
        {"a count that is not whole", [](Frame& f) { f.bins[2] = 3.5f; }, {true, true, false}},
        {"fewer counts than blobs", [](Frame& f) { f.bins.pop_back(); }, {true, true, false}},
        {"one point off the pixels", [](Frame& f) { f.xs[5] = float(300.5 / 640 - 0.5); }, {true, false, true}},
        {"one point not a number", [](Frame& f) { f.ys[0] = std::nanf(""); }, {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Frame f = frameOf();
        c.spoil(f);
        const hostkit::PublishedSpreads spreads{f.x, f.y, f.width, f.height, f.orientation, f.area, f.xs, f.ys, f.bins};
        std::vector<hostkit::ScreenBlob> out;
        hostkit::screenBlobs(spreads, 3, true, w, h, out);
        ASSERT_EQ(out.size(), 3u);
        std::vector<size_t> starts;
        hostkit::outlineStarts(spreads, 3, starts);
        ASSERT_EQ(starts.size(), 3u);
        for (size_t d = 0; d < 3; ++d) {
            EXPECT_EQ(out[d].fromOutline, c.fromOutline[d]) << "blob " << d;
            // One blob at a time, as TUIO takes the blobs it sends, gives the same.
            const hostkit::ScreenBlob alone = hostkit::screenBlob(spreads, d, starts[d], true, w, h);
            EXPECT_EQ(alone.fromOutline, out[d].fromOutline) << "blob " << d;
            EXPECT_EQ(alone.angle, out[d].angle) << "blob " << d;
            const hostkit::ScreenBlob expected =
                c.fromOutline[d] ? *hostkit::outlineToScreen(frameOf().xs.data() + 4 * d, frameOf().ys.data() + 4 * d, 4, w, h)
                                 : hostkit::toScreen({f.x[d], f.y[d], f.width[d], f.height[d], f.orientation[d], f.area[d]}, true, w, h);
            EXPECT_EQ(out[d].x, expected.x) << "blob " << d;
            EXPECT_EQ(out[d].angle, expected.angle) << "blob " << d;
            EXPECT_EQ(out[d].major, expected.major) << "blob " << d;
        }
    }
}

}  // namespace
