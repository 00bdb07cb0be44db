// blobs.csv's screen_ columns through velsark-host, in both "Scaled Values" modes, against OpenCV's
// own contours and moments of the same drawn picture: the upright ellipse of a user's report (whose
// outline the plugin's own measures put 14.9 degrees off) reads upright, with its outline's axes;
// a disc has no direction, so no angle; a tilted bar reads as cv::moments reads it.
#include "host_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

using namespace hosttest;

// Draws three white shapes on black, works out each contour's centre, axes and angle from its
// moments, and requires the host's table to give the same figures. The picture reaches the host as
// a file in a temporary folder, once per mode, and both runs are held to one set of expected
// numbers. Rows are paired with contours by centre, so their order in the table does not matter.
constexpr double kPi = 3.14159265358979323846;
constexpr int kW = 640, kH = 480;

struct Expected {
    double cx, cy, major, minor, degrees;  // screen pixels; degrees clockwise on screen from x
};

// For a filled ellipse the variance along an axis is a quarter of the half-axis squared, so four
// standard deviations give the full axis length; mean plus and minus spread are the two principal
// variances. The upright ellipse has u20 near 225 and u02 near 2500: mean 1362.5, spread 1137.5,
// axes about 200 and 60, angle 90. The contour must enclose some area, as m00 is a divisor.
Expected fromCvMoments(const std::vector<cv::Point>& contour) {
    const cv::Moments m = cv::moments(contour);
    const double u20 = m.mu20 / m.m00, u02 = m.mu02 / m.m00, u11 = m.mu11 / m.m00;
    const double mean = (u20 + u02) / 2, spread = std::hypot((u20 - u02) / 2, u11);
    double degrees = 0.5 * std::atan2(2 * u11, u20 - u02) * 180 / kPi;
    if (degrees < 0) degrees += 180;
    return {m.m10 / m.m00, m.m01 / m.m00, 4 * std::sqrt(mean + spread), 4 * std::sqrt(mean - spread), degrees};
}

// An axis repeats every 180 degrees, so the gap is folded to at most 90: 179.9 against 0.1 gives
// 179.8, less 180, hence 0.2.
double axisDegrees(double a, double b) {
    double d = a - b;
    d -= 180 * std::round(d / 180);
    return std::abs(d);
}

TEST(HostScreenColumns, UprightRoundAndTiltedShapesAsCvMomentsReadTheirOutlines) {
    cv::Mat picture(kH, kW, CV_8UC3, cv::Scalar::all(0));
    const cv::Scalar white = cv::Scalar::all(255);
    cv::ellipse(picture, cv::Point(320, 240), cv::Size(100, 30), 90, 0, 360, white, cv::FILLED);  // as reported
    cv::circle(picture, cv::Point(120, 120), 40, white, cv::FILLED);
    cv::Point2f corners[4];
    cv::RotatedRect(cv::Point2f(510, 380), cv::Size2f(160, 24), 35).points(corners);
    std::vector<cv::Point> bar;
    for (const auto& c : corners) bar.emplace_back(cvRound(c.x), cvRound(c.y));
    cv::fillConvexPoly(picture, bar, white);

    cv::Mat gray;
    cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(gray, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    ASSERT_EQ(contours.size(), 3u);

    TempFolder folder;
    const fs::path input = folder / "shapes.png";
    // PNG is lossless, so the host reads the very pixels the contours came from.
    ASSERT_TRUE(cv::imwrite(input.string(), picture));
    for (const char* scaled : {"0", "1"}) {
        SCOPED_TRACE(std::string("Scaled Values ") + scaled);
        const fs::path out = folder / (std::string("out") + scaled);
        const Result run = runHost(folder, {"--input", input.string(), "--frames", "none", "--set", std::string("Scaled Values=") + scaled,
                                            "--out", out.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const CsvTable blobs = readCsv(out / "blobs.csv");
        ASSERT_EQ(blobs.rows.size(), contours.size());
        for (const auto& contour : contours) {
            const Expected e = fromCvMoments(contour);
            const auto row = std::find_if(blobs.rows.begin(), blobs.rows.end(), [&](const std::vector<std::string>& r) {
                // The centre columns are fractions of the frame, so they are scaled to pixels
                // before comparing.
                return std::hypot(std::stod(r[blobs.column("screen_x")]) * kW - e.cx, std::stod(r[blobs.column("screen_y")]) * kH - e.cy) < 1e-3;
            });
            ASSERT_NE(row, blobs.rows.end()) << "no row at " << e.cx << ", " << e.cy;
            SCOPED_TRACE("blob at " + std::to_string(e.cx) + ", " + std::to_string(e.cy));
            EXPECT_NEAR(std::stod((*row)[blobs.column("screen_major")]), e.major, 1e-3);
            EXPECT_NEAR(std::stod((*row)[blobs.column("screen_minor")]), e.minor, 1e-3);
            // Kept as text at first: an empty cell is the right answer for the disc, and std::stod
            // would throw on it.
            const std::string angle = (*row)[blobs.column("screen_angle")];
            if (e.major / e.minor - 1 < 0.02) {
                EXPECT_EQ(angle, "") << "a round blob has no direction";
            } else {
                ASSERT_NE(angle, "");
                // The column holds radians, the expectation degrees.
                EXPECT_LT(axisDegrees(std::stod(angle) * 180 / kPi, e.degrees), 0.01);
            }
        }
    }
}

}  // namespace
