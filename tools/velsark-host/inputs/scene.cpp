// The built-in scene. Within the first 120 frames every shape stands apart from the others and nothing
// enters or leaves, so identifiers there have one right answer; after that the shapes cross, enter
// and leave. All shapes are bright (gray well above the middle) on a dark texture that stays below it.
#include "scene.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

namespace velsark::host::scene {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kShift = 4;  // sub-pixel bits of the drawing calls, so that motion is smooth
constexpr double kSub = 1 << kShift;

cv::Point sub(double x, double y) { return {static_cast<int>(std::lround(x * kSub)), static_cast<int>(std::lround(y * kSub))}; }

// Integer hash noise, the same on every machine.
uint32_t hash(uint32_t x, uint32_t y) {
    uint32_t h = x * 374761393u + y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

const cv::Mat& background() {
    static const cv::Mat texture = [] {
        cv::Mat t(kHeight, kWidth, CV_8UC3);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const double wave = 20.0 * std::sin(0.045 * x + 0.03 * y) + 15.0 * std::cos(0.06 * y - 0.02 * x);
                const double level = 45.0 + wave + static_cast<double>(hash(x, y) % 16);  // 10 .. 95
                t.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uint8_t>(level), cv::saturate_cast<uint8_t>(level * 0.85),
                                                  cv::saturate_cast<uint8_t>(level * 0.7));
            }
        return t;
    }();
    return texture;
}

// Blends a colour into the frame through an anti-aliased coverage mask.
void paint(cv::Mat& frame, const cv::Mat& coverage, const cv::Scalar& colour) {
    for (int y = 0; y < frame.rows; ++y) {
        const uint8_t* a = coverage.ptr<uint8_t>(y);
        cv::Vec3b* p = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < frame.cols; ++x) {
            if (a[x] == 0) continue;
            for (int c = 0; c < 3; ++c)
                p[x][c] = static_cast<uint8_t>((p[x][c] * (255 - a[x]) + static_cast<int>(colour[c]) * a[x] + 127) / 255);
        }
    }
}

cv::Mat blankMask() { return cv::Mat::zeros(kHeight, kWidth, CV_8UC1); }

void disc(cv::Mat& mask, double x, double y, double radius, uint8_t value) {
    cv::circle(mask, sub(x, y), static_cast<int>(std::lround(radius * kSub)), cv::Scalar(value), cv::FILLED, cv::LINE_AA, kShift);
}

void polygon(cv::Mat& mask, const std::vector<cv::Point2d>& corners) {
    std::vector<cv::Point> points;
    for (const auto& c : corners) points.push_back(sub(c.x, c.y));
    cv::fillConvexPoly(mask, points, cv::Scalar(255), cv::LINE_AA, kShift);
}

// A w x h rectangle centred on (x, y), turned by angle radians.
std::vector<cv::Point2d> box(double x, double y, double w, double h, double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    std::vector<cv::Point2d> corners;
    for (const auto& [u, v] : {std::pair{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}})
        corners.push_back({x + u * c - v * s, y + u * s + v * c});
    return corners;
}

std::vector<cv::Point2d> triangle(double x, double y, double side) {
    const double h = side * std::sqrt(3.0) / 2.0;
    return {{x, y - 2.0 * h / 3.0}, {x + side / 2.0, y + h / 3.0}, {x - side / 2.0, y + h / 3.0}};
}

}  // namespace

void render(long n, cv::Mat& frame) {
    background().copyTo(frame);
    const double t = static_cast<double>(n % kDefaultFrames);

    // Two shapes on one line, heading for each other: apart until frame 122, crossed by frame 166.
    {
        cv::Mat m = blankMask();
        disc(m, 90.0 + 1.6 * t, 110.0, 32.0, 255);
        paint(frame, m, cv::Scalar(255, 230, 0));
    }
    {
        cv::Mat m = blankMask();
        polygon(m, box(550.0 - 1.6 * t, 116.0, 72.0, 44.0, 0.0));
        paint(frame, m, cv::Scalar(40, 170, 255));
    }
    // A bar turning three whole turns about a fixed centre over the 300 frames.
    {
        cv::Mat m = blankMask();
        polygon(m, box(480.0, 320.0, 170.0, 26.0, 2.0 * kPi * 3.0 * t / kDefaultFrames));
        paint(frame, m, cv::Scalar(0, 230, 255));
    }
    // A ring drifting slowly; its hole is off-centre, so the two borders have distinct centres.
    {
        const double x = 150.0 + 30.0 * std::sin(2.0 * kPi * t / kDefaultFrames);
        const double y = 330.0 + 20.0 * std::sin(4.0 * kPi * t / kDefaultFrames);
        cv::Mat m = blankMask();
        disc(m, x, y, 58.0, 255);
        disc(m, x + 14.0, y - 8.0, 26.0, 0);
        paint(frame, m, cv::Scalar(120, 240, 120));
    }
    // A triangle that enters from the right at frame 130 and has left on the left by frame 290.
    if (t >= 130.0) {
        cv::Mat m = blankMask();
        polygon(m, triangle(680.0 - 4.5 * (t - 130.0), 445.0, 56.0));
        paint(frame, m, cv::Scalar(200, 150, 255));
    }
    // A square that drops in from the top at frame 200 and leaves through the bottom.
    if (t >= 200.0) {
        cv::Mat m = blankMask();
        polygon(m, box(300.0, -30.0 + 6.0 * (t - 200.0), 40.0, 40.0, 0.0));
        paint(frame, m, cv::Scalar(240, 240, 240));
    }
    // Specks of a few pixels: blobs of their own unless median cleaning removes them.
    for (const auto& [x, y, size] : {std::tuple{40, 30, 2}, {600, 250, 3}, {400, 200, 2}})
        cv::rectangle(frame, cv::Rect(x, y, size, size), cv::Scalar(235, 235, 235), cv::FILLED);
}

}  // namespace velsark::host::scene
