// The numbers as docs/numbers.md explains them, checked on drawn frames through velsark-host: origin at
// the frame centre with y up, the units of both "Scaled Values" modes, Width and Height as 4-sigma
// axes (a w x h rectangle reads 1.155 (w - 1)), Orientation in turns, counter-clockwise positive and
// unbounded, outline points as x/W - 0.5, holes as blobs, border pixels outside every blob, "Max
// Countours" in the finder's order, Thickness, and Cleanse as a 9 x 9 majority. The expected values
// come from OpenCV's own contours and moments of the same shapes, drawn top-down.
#include "host_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

using namespace hosttest;

using JsonDoc = nlohmann::json;

constexpr double kPi = 3.14159265358979323846;
constexpr int kW = 400, kH = 200;

struct Measures {
    double x, y, width, height, orientation, area;
};

// What the plugin should publish for a region with this outline (top-down pixels) on its first
// frame, from OpenCV's moments: rows turned upwards, then in pixels over H, or in the unit square.
Measures expectedMeasures(const std::vector<cv::Point>& outline, bool scaled, double W = kW, double H = kH) {
    const cv::Moments m = cv::moments(outline);
    const double cx = m.m10 / m.m00, cy = (H - 1.0) - m.m01 / m.m00;  // y up
    double u20 = m.mu20 / m.m00, u02 = m.mu02 / m.m00, u11 = -m.mu11 / m.m00;
    if (scaled) {
        u20 /= W * W;
        u02 /= H * H;
        u11 /= W * H;
    }
    const double mean = (u20 + u02) / 2.0, spread = std::sqrt((u20 - u02) * (u20 - u02) / 4.0 + u11 * u11);
    const double major = 4.0 * std::sqrt(mean + spread), minor = 4.0 * std::sqrt(mean - spread);
    const double theta = 0.5 * std::atan2(2.0 * u11, u20 - u02);  // the major axis, from x towards y
    Measures e;
    e.x = scaled ? cx / W - 0.5 : (cx - W / 2.0) / H;
    e.y = cy / H - 0.5;
    e.width = scaled ? minor : minor / H;
    e.height = scaled ? major : major / H;
    e.orientation = theta / (2.0 * kPi) - 0.25;
    e.area = m.m00 / (W * H);
    return e;
}

// The outer outline of the one white region of a mask, and its hole's, if it has one.
struct Outlines {
    std::vector<cv::Point> outer, hole;
};

Outlines outlinesOf(const cv::Mat& mask) {
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(mask, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    Outlines o;
    for (size_t i = 0; i < contours.size(); ++i) (hierarchy[i][3] < 0 ? o.outer : o.hole) = contours[i];
    return o;
}

struct Row {
    double x, y, width, height, orientation, area;
    long points;
    std::string hole;
    size_t index;  // the blob's index in the frame
};

std::vector<Row> rowsOfFirstFrame(const fs::path& out) {
    const CsvTable t = readCsv(out / "blobs.csv");
    std::vector<Row> rows;
    for (const auto& r : t.rows) {
        if (r[0] != "0") continue;
        const auto num = [&](const char* c) { return std::stod(r[t.column(c)]); };
        rows.push_back({num("X"), num("Y"), num("Width"), num("Height"), num("Orientation"), num("Area"), std::stol(r[t.column("points")]),
                        r[t.column("hole")], rows.size()});
    }
    return rows;
}

const Row& nearest(const std::vector<Row>& rows, const Measures& e, const std::string& hole = "0") {
    const Row* best = nullptr;
    for (const auto& r : rows)
        if (r.hole == hole && (best == nullptr || std::hypot(r.x - e.x, r.y - e.y) < std::hypot(best->x - e.x, best->y - e.y))) best = &r;
    if (best == nullptr) throw std::runtime_error("no such blob");
    return *best;
}

void expectMeasures(const Row& row, const Measures& e, double orientationTolerance = 1e-4) {
    const auto close = [](double value, double expected) { return std::abs(value - expected) <= 2e-5 * std::abs(expected) + 1e-6; };
    EXPECT_TRUE(close(row.x, e.x)) << row.x << " against " << e.x;
    EXPECT_TRUE(close(row.y, e.y)) << row.y << " against " << e.y;
    EXPECT_TRUE(close(row.width, e.width)) << row.width << " against " << e.width;
    EXPECT_TRUE(close(row.height, e.height)) << row.height << " against " << e.height;
    EXPECT_NEAR(row.orientation, e.orientation, orientationTolerance);
    EXPECT_TRUE(close(row.area, e.area)) << row.area << " against " << e.area;
}

cv::Mat blank(int w = kW, int h = kH) { return cv::Mat::zeros(h, w, CV_8UC1); }

// A rectangle, a bar turned 30 degrees counter-clockwise as seen, and a ring, apart from each other.
struct Shapes {
    cv::Mat rectangle = blank(), bar = blank(), ring = blank();
    cv::Rect box{40, 20, 80, 20};  // columns 40..119, rows 20..39 from the top
    Shapes() {
        cv::rectangle(rectangle, box, 255, cv::FILLED);
        const cv::RotatedRect turned({300.0f, 60.0f}, {140.0f, 12.0f}, -30.0f);  // top-down angles run clockwise
        cv::Point2f corners[4];
        turned.points(corners);
        std::vector<cv::Point> polygon;
        for (const auto& c : corners) polygon.emplace_back(cvRound(c.x), cvRound(c.y));
        cv::fillConvexPoly(bar, polygon, 255);
        cv::circle(ring, {100, 140}, 40, 255, cv::FILLED);
        cv::circle(ring, {100, 140}, 20, 0, cv::FILLED);
    }
    cv::Mat picture() const {
        cv::Mat all = rectangle | bar | ring, bgr;
        cv::cvtColor(all, bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    }
};

Result runOn(const TempFolder& folder, const cv::Mat& picture, std::vector<std::string> settings, const std::string& name = "in") {
    const fs::path input = folder / (name + ".png");
    cv::imwrite(input.string(), picture);
    std::vector<std::string> args = {"--input", input.string(), "--frames", "png", "--force", "--out", (folder / name).string()};
    for (const auto& s : settings) args.insert(args.end(), {"--set", s});
    return runHost(folder, args);
}

TEST(HostConventions, CentresAxesOrientationAndAreaInBothUnits) {
    const Shapes shapes;
    const Outlines rectangle = outlinesOf(shapes.rectangle), bar = outlinesOf(shapes.bar), ring = outlinesOf(shapes.ring);
    for (const bool scaled : {false, true}) {
        SCOPED_TRACE(scaled ? "Scaled Values 1" : "Scaled Values 0");
        TempFolder folder;
        const Result run = runOn(folder, shapes.picture(), {"Scaled Values=" + std::string(scaled ? "1" : "0"), "Max Countours=64"});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto rows = rowsOfFirstFrame(folder / "in");
        ASSERT_EQ(rows.size(), 4u) << "rectangle, bar, ring and the ring's hole";

        const Measures r = expectedMeasures(rectangle.outer, scaled);
        const Row& rect = nearest(rows, r);
        expectMeasures(rect, r);
        EXPECT_EQ(rect.points, 4);
        // The outline runs through the border pixels' centres: 4 sigma of a side of w - 1.
        const double w = shapes.box.width, h = shapes.box.height;
        EXPECT_NEAR(rect.height * (scaled ? kW : kH), 4.0 / std::sqrt(12.0) * (w - 1.0), 1e-3);
        EXPECT_NEAR(rect.width * kH, 1.1547 * (h - 1.0), 1e-3);
        EXPECT_NEAR(rect.orientation, -0.25, 1e-6) << "a wide blob: Orientation -1/4";
        EXPECT_NEAR(rect.area, (w - 1.0) * (h - 1.0) / (kW * kH), 1e-7);
        // Origin at the frame centre, y up: the rectangle is left of the centre and above it.
        EXPECT_LT(rect.x, 0.0);
        EXPECT_GT(rect.y, 0.0);

        // Seen with y up, 30 degrees counter-clockwise is +1/12 turn; measured in the stretched unit
        // square the angle is another one.
        const Measures b = expectedMeasures(bar.outer, scaled);
        expectMeasures(nearest(rows, b), b, 1e-4);
        if (!scaled) {
            EXPECT_NEAR(nearest(rows, b).orientation, -0.25 + 30.0 / 360.0, 0.004);
        } else {
            // On this 2:1 frame the stretch doubles the slope: atan(2 tan 30 degrees) is 49.1 degrees.
            EXPECT_NEAR(nearest(rows, b).orientation, -0.25 + 49.1 / 360.0, 1.0 / 360.0);
        }

        const Measures o = expectedMeasures(ring.outer, scaled), i = expectedMeasures(ring.hole, scaled);
        const Row& outer = nearest(rows, o, "0");
        const Row& hole = nearest(rows, i, "1");
        EXPECT_NEAR(outer.area, o.area, 1e-7);
        EXPECT_NEAR(hole.area, i.area, 1e-7) << "a hole is a blob of its own";
        EXPECT_NEAR(hole.x, i.x, 1e-5);
        EXPECT_NEAR(hole.y, i.y, 1e-5);
    }
}

// Outline points are x / W - 0.5 and y / H - 0.5 in both modes, y counted from the bottom row.
TEST(HostConventions, OutlinePointsAreFractionsOfTheFrameFromItsCentre) {
    const Shapes shapes;
    cv::Mat picture;
    cv::cvtColor(shapes.rectangle, picture, cv::COLOR_GRAY2BGR);
    for (const char* scaled : {"Scaled Values=0", "Scaled Values=1"}) {
        TempFolder folder;
        ASSERT_EQ(runOn(folder, picture, {scaled}).status, 0);
        const JsonDoc line = JsonDoc::parse(lines(readFile(folder / "in" / "spreads.jsonl")).at(0));
        std::vector<double> xs = line.at("outputs").at("Contours X"), ys = line.at("outputs").at("Contours Y");
        std::sort(xs.begin(), xs.end());
        std::sort(ys.begin(), ys.end());
        const cv::Rect& b = shapes.box;
        const auto up = [](int topRow) { return double(kH - 1 - topRow); };
        const std::vector<double> expectedX = {double(b.x), double(b.x), b.x + b.width - 1.0, b.x + b.width - 1.0};
        const std::vector<double> expectedY = {up(b.y + b.height - 1), up(b.y + b.height - 1), up(b.y), up(b.y)};
        ASSERT_EQ(xs.size(), 4u);
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(xs[k], expectedX[k] / kW - 0.5) << scaled;
            EXPECT_FLOAT_EQ(ys[k], expectedY[k] / kH - 0.5) << scaled;
        }
    }
}

TEST(HostConventions, BorderPixelsBelongToNoBlob) {
    TempFolder folder;
    const cv::Mat white(30, 40, CV_8UC3, cv::Scalar(255, 255, 255));
    ASSERT_EQ(runOn(folder, white, {"Scaled Values=0"}).status, 0);
    const JsonDoc line = JsonDoc::parse(lines(readFile(folder / "in" / "spreads.jsonl")).at(0));
    const std::vector<double> xs = line.at("outputs").at("Contours X"), ys = line.at("outputs").at("Contours Y");
    ASSERT_EQ(line.at("outputs").at("Area").size(), 1u);
    EXPECT_FLOAT_EQ(*std::min_element(xs.begin(), xs.end()), 1.0 / 40 - 0.5);
    EXPECT_FLOAT_EQ(*std::max_element(xs.begin(), xs.end()), 38.0 / 40 - 0.5);
    EXPECT_FLOAT_EQ(*std::min_element(ys.begin(), ys.end()), 1.0 / 30 - 0.5);
    EXPECT_FLOAT_EQ(*std::max_element(ys.begin(), ys.end()), 28.0 / 30 - 0.5);
    EXPECT_FLOAT_EQ(line.at("outputs").at("Area")[0].get<float>(), 37.0f * 27.0f / (40.0f * 30.0f));
}

// The finder meets each outline at its lowest row in the picture (it scans the frame as stored,
// from the bottom row up) and lists the outline met last first: with a cap of one, the small square
// whose lower edge is higher is kept, not the tall bar that reaches higher and is larger.
TEST(HostConventions, MaxCountoursKeepsTheFirstOutlinesOfTheFindersListNotTheLargest) {
    TempFolder folder;
    cv::Mat picture(kH, kW, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::rectangle(picture, cv::Rect(20, 10, 10, 181), cv::Scalar(255, 255, 255), cv::FILLED);   // rows 10 to 190
    cv::rectangle(picture, cv::Rect(300, 20, 6, 6), cv::Scalar(255, 255, 255), cv::FILLED);     // rows 20 to 25
    ASSERT_EQ(runOn(folder, picture, {"Max Countours=1"}).status, 0);
    const auto rows = rowsOfFirstFrame(folder / "in");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(rows[0].area, 25.0 / (kW * kH), 1e-9);
}

// "Show Contours" draws with OpenCV's thickness 255 x Thickness, truncated; 0 or less fills. The
// oracle is OpenCV drawing the same outlines, found on the frame as stored (bottom row first).
TEST(HostConventions, ThicknessIsTheLineThicknessTimes255AndZeroFills) {
    const Shapes shapes;
    cv::Mat picture, stored, work;
    cv::cvtColor(shapes.rectangle | shapes.ring, picture, cv::COLOR_GRAY2BGR);
    cv::flip(shapes.rectangle | shapes.ring, stored, 0);
    // The finder's flat list gives the drawing order; the two-level one says which are holes.
    std::vector<std::vector<cv::Point>> contours, levelled;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(stored.clone(), contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    cv::findContours(stored.clone(), levelled, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    const auto isHole = [&](const std::vector<cv::Point>& c) {
        for (size_t i = 0; i < levelled.size(); ++i)
            if (levelled[i] == c) return hierarchy[i][3] >= 0;
        throw std::runtime_error("a contour of one list is missing from the other");
    };
    for (const auto& [setting, thickness] : {std::pair{"0.004", 1}, {"0.01", 2}, {"0.04", 10}, {"0.003", -1}, {"0", -1}}) {
        TempFolder folder;
        ASSERT_EQ(runOn(folder, picture, {"Show Contours=1", std::string("Thickness=") + setting}).status, 0);
        cv::Mat expected;
        cv::cvtColor(stored, expected, cv::COLOR_GRAY2BGR);
        for (size_t i = 0; i < contours.size(); ++i)
            cv::drawContours(expected, contours, static_cast<int>(i), isHole(contours[i]) ? cv::Scalar(0, 255, 0) : cv::Scalar(0, 0, 255),
                             thickness, cv::LINE_AA);
        cv::flip(expected, expected, 0);
        const cv::Mat returned = cv::imread((folder / "in" / "frames" / "000000.png").string());
        EXPECT_EQ(cv::norm(returned, expected, cv::NORM_INF), 0.0) << "Thickness " << setting;
    }
}

// A pixel turns white when at least 41 of the 81 pixels of its 9 x 9 window are white: the median.
TEST(HostConventions, CleanseIsANineByNineMajority) {
    TempFolder folder;
    const fs::path shots = folder / "shots";
    fs::create_directories(shots);
    const cv::Point p(30, 20);
    for (const int white : {41, 40}) {
        cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(0, 0, 0));
        cv::rectangle(picture, cv::Rect(p.x - 4, p.y - 4, 4, 9), cv::Scalar(255, 255, 255), cv::FILLED);  // 36 pixels
        cv::rectangle(picture, cv::Rect(p.x, p.y - 4, 1, white - 36), cv::Scalar(255, 255, 255), cv::FILLED);
        cv::imwrite((shots / ("c" + std::to_string(42 - white) + ".png")).string(), picture);
    }
    cv::Mat noise(48, 64, CV_8UC1);
    cv::RNG(11).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat noisy;
    cv::cvtColor(noise, noisy, cv::COLOR_GRAY2BGR);  // gray in all channels: its own brightness
    cv::imwrite((shots / "c3.png").string(), noisy);

    const fs::path out = folder / "out";
    const Result run = runHost(folder, {"--input", shots.string(), "--set", "Cleanse=1", "--frames", "png", "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto frame = [&](int n) { return cv::imread((out / "frames" / ("00000" + std::to_string(n) + ".png")).string(), cv::IMREAD_GRAYSCALE); };
    EXPECT_EQ(frame(0).at<uint8_t>(p), 255) << "41 of 81";
    EXPECT_EQ(frame(1).at<uint8_t>(p), 0) << "40 of 81";
    cv::Mat median;
    cv::medianBlur(noise > 127, median, 9);
    EXPECT_EQ(cv::norm(frame(2), median, cv::NORM_INF), 0.0);
}

// The turning bar of the built-in scene makes three whole turns clockwise (as seen) in 300 frames:
// its Orientation follows without jumps and ends about three turns lower.
TEST(HostConventions, OrientationIsContinuousAcrossFramesAndUnbounded) {
    TempFolder folder;
    const fs::path out = folder / "out";
    const Result run = runHost(folder, {"--frames", "none", "--set", "Cleanse=1", "--set", "Max Countours=64", "--set", "Scaled Values=0",
                                        "--out", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const CsvTable t = readCsv(out / "blobs.csv");
    // The bar turns about (480, 320) from the top of the 640 x 480 scene: X = 160 / 480, Y = (479 - 320) / 480 - 0.5.
    std::vector<double> orientation(300, std::nan(""));
    for (const auto& r : t.rows)
        if (std::hypot(std::stod(r[t.column("X")]) - 160.0 / 480, std::stod(r[t.column("Y")]) - (159.0 / 480 - 0.5)) < 0.01)
            orientation.at(std::stoul(r[0])) = std::stod(r[t.column("Orientation")]);
    for (size_t n = 1; n < orientation.size(); ++n) ASSERT_LT(std::abs(orientation[n] - orientation[n - 1]), 0.05) << "frame " << n;
    EXPECT_NEAR(orientation.front(), -0.25, 1e-6);
    EXPECT_NEAR(orientation.back() - orientation.front(), -3.0 * 299.0 / 300.0, 0.01);
}

}  // namespace
