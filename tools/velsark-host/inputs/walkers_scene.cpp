// The walkers scene, drawn and measured from the same silhouettes. Picture of frame n: the floor and
// the walkers (back to front) and the post, all under frame n's light; then the specks; then the
// noise. The truth counts a walker's pixel as seen where at least half of it is the walker's colour.
#include "walkers_scene.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace velsark::host::walkers {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kSeed = 0x5eed2101u;
constexpr int kShift = 4;  // sub-pixel bits of the drawing calls
constexpr double kSub = 1 << kShift;
constexpr int kSpeckSites = 12;

uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}
uint32_t hash(uint32_t a, uint32_t b, uint32_t c) { return mix(a * 0x9e3779b1u ^ mix(b * 0x85ebca77u ^ mix(c ^ kSeed))); }

// The light of frame n: a slow swell of 3 % over the scene.
double light(long n) { return 1.0 + 0.03 * std::sin(2.0 * kPi * static_cast<double>(n) / kFrames); }

const cv::Mat& floorAndPost() {
    static const cv::Mat picture = [] {
        cv::Mat p(kHeight, kWidth, CV_8UC3);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const double u = 0.5 + 0.3 * std::sin(0.05 * x + 0.031 * y) + 0.2 * std::cos(0.043 * y - 0.027 * x);  // 0 .. 1
                const uint32_t grain = hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0);
                const double g0 = (grain & 0xff) / 255.0, g1 = ((grain >> 8) & 0xff) / 255.0, g2 = ((grain >> 16) & 0xff) / 255.0;
                p.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uint8_t>(60.0 + 50.0 * u + 30.0 * g0),          // 60 .. 140
                                                  cv::saturate_cast<uint8_t>(60.0 + 40.0 * (1.0 - u) + 40.0 * g1),  // 60 .. 140
                                                  cv::saturate_cast<uint8_t>(100.0 + 30.0 * u + 20.0 * g2));        // 100 .. 150
            }
        cv::rectangle(p, kPost, cv::Scalar(70, 80, 95), cv::FILLED);
        cv::rectangle(p, cv::Rect(kPost.x + 6, kPost.y, 4, kPost.height), cv::Scalar(110, 120, 130), cv::FILLED);  // its lit edge
        return p;
    }();
    return picture;
}

struct Path {
    int id;
    cv::Scalar colour;
    std::optional<cv::Point2d> (*at)(double n);  // the centre in frame n, none before it starts
};

// Drawn back to front: A, E, C, B, D.
const std::array<Path, 5> kPaths = {{
    // A: walking right along the top from the first frame.
    {1, cv::Scalar(40, 200, 250), [](double n) -> std::optional<cv::Point2d> { return cv::Point2d(100.0 + 2.5 * n, 110.0); }},
    // E: down from the top edge, three seconds standing still, then off to the right.
    {5, cv::Scalar(245, 245, 245),
     [](double n) -> std::optional<cv::Point2d> {
         if (n < 70.0) return std::nullopt;
         if (n < 160.0) return cv::Point2d(200.0, -40.0 + 2.0 * (n - 70.0));
         if (n < 250.0) return cv::Point2d(200.0, 140.0);
         return cv::Point2d(200.0 + 4.0 * (n - 250.0), 140.0);
     }},
    // C: in from the left, crossing D at (480, 420) in frame 230, behind it.
    {3, cv::Scalar(250, 120, 40),
     [](double n) -> std::optional<cv::Point2d> {
         if (n < 60.0) return std::nullopt;
         return cv::Point2d(480.0 + 3.0 * (n - 230.0), 420.0 + 0.4 * (n - 230.0));
     }},
    // B: in from the right along the middle, wholly behind the post in frames 180 to 194.
    {2, cv::Scalar(10, 10, 10),
     [](double n) -> std::optional<cv::Point2d> {
         if (n < 70.0) return std::nullopt;
         return cv::Point2d(670.0 - 3.0 * (n - 70.0), 300.0);
     }},
    // D: in from the right, crossing C in front of it.
    {4, cv::Scalar(60, 245, 90),
     [](double n) -> std::optional<cv::Point2d> {
         if (n < 170.0) return std::nullopt;
         return cv::Point2d(480.0 - 3.2 * (n - 230.0), 420.0 - 0.5 * (n - 230.0));
     }},
}};

cv::Rect2d boxAt(const cv::Point2d& c) { return {c.x - kWalkerWidth / 2, c.y - kWalkerHeight / 2, kWalkerWidth, kWalkerHeight}; }

// A walker's silhouette as coverage (0 .. 255) over its box grown by two pixels, clipped to the
// picture; `area` is where that lies in the picture (empty when outside).
struct Silhouette {
    int index;  // in kPaths
    cv::Point2d centre;
    cv::Rect area;
    cv::Mat coverage;
};

cv::Point sub(double x, double y) { return {static_cast<int>(std::lround(x * kSub)), static_cast<int>(std::lround(y * kSub))}; }

std::optional<Silhouette> silhouette(int index, double n) {
    const auto centre = kPaths[index].at(n);
    if (!centre) return std::nullopt;
    const cv::Rect2d box = boxAt(*centre);
    const cv::Rect grown(static_cast<int>(std::floor(box.x)) - 2, static_cast<int>(std::floor(box.y)) - 2,
                         static_cast<int>(std::ceil(box.width)) + 5, static_cast<int>(std::ceil(box.height)) + 5);
    const cv::Rect area = grown & cv::Rect(0, 0, kWidth, kHeight);
    if (area.empty()) return std::nullopt;
    Silhouette s{index, *centre, area, cv::Mat::zeros(area.size(), CV_8UC1)};
    const double x = centre->x - area.x, y = centre->y - area.y;
    // A body and a head that overlap by 4 pixels, so the neck is some 13 pixels wide.
    cv::ellipse(s.coverage, sub(x, y + 8.0), cv::Size(static_cast<int>(13 * kSub), static_cast<int>(27 * kSub)), 0.0, 0.0, 360.0,
                cv::Scalar(255), cv::FILLED, cv::LINE_AA, kShift);
    cv::circle(s.coverage, sub(x, y - 25.0), static_cast<int>(10 * kSub), cv::Scalar(255), cv::FILLED, cv::LINE_AA, kShift);
    if (cv::countNonZero(s.coverage) == 0) return std::nullopt;
    return s;
}

std::vector<Silhouette> silhouettes(long n) {
    std::vector<Silhouette> all;
    for (int i = 0; i < static_cast<int>(kPaths.size()); ++i)
        if (auto s = silhouette(i, static_cast<double>(n))) all.push_back(std::move(*s));
    return all;
}

void paint(cv::Mat& frame, const Silhouette& s) {
    const cv::Scalar& colour = kPaths[s.index].colour;
    for (int y = 0; y < s.area.height; ++y) {
        const uint8_t* a = s.coverage.ptr<uint8_t>(y);
        cv::Vec3b* p = frame.ptr<cv::Vec3b>(s.area.y + y) + s.area.x;
        for (int x = 0; x < s.area.width; ++x) {
            if (a[x] == 0) continue;
            for (int c = 0; c < 3; ++c)
                p[x][c] = static_cast<uint8_t>((p[x][c] * (255 - a[x]) + static_cast<int>(colour[c]) * a[x] + 127) / 255);
        }
    }
}

long sceneFrame(long n) { return ((n % kFrames) + kFrames) % kFrames; }

std::vector<cv::Rect> specksAt(long n) {
    std::vector<cv::Rect> on;
    for (uint32_t site = 0; site < kSpeckSites; ++site) {
        const uint32_t where = hash(site, 1, 7);
        if (hash(site, static_cast<uint32_t>(n), 9) % 4 != 0) continue;
        const int size = 2 + static_cast<int>(where >> 30) % 2;
        on.emplace_back(static_cast<int>(where % (kWidth - 4)), static_cast<int>((where >> 12) % (kHeight - 4)), size, size);
    }
    return on;
}

// Each channel moved by a sum of four hashed bytes, scaled to within ±kNoiseBound (sigma about 2.9).
void addNoise(cv::Mat& frame, long n) {
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* p = frame.ptr<uint8_t>(y);
        for (int x = 0; x < kWidth * 3; ++x) {
            const uint32_t h = hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(n) + 1000u);
            const int sum = static_cast<int>((h & 0xff) + ((h >> 8) & 0xff) + ((h >> 16) & 0xff) + (h >> 24)) - 510;  // -510 .. 510
            const int noise = (sum * kNoiseBound + (sum >= 0 ? 255 : -255)) / 510;
            p[x] = cv::saturate_cast<uint8_t>(p[x] + noise);
        }
    }
}

// Specks are the sensor's: drawn after the light, in black or white by their place.
void drawSpecks(cv::Mat& frame, long n) {
    for (const cv::Rect& r : specksAt(n)) cv::rectangle(frame, r, cv::Scalar::all((r.x + r.y) % 2 == 0 ? 250 : 5), cv::FILLED);
}

}  // namespace

Truth truth(long n) {
    n = sceneFrame(n);
    Truth t{n, {}, specksAt(n)};
    const std::vector<Silhouette> all = silhouettes(n);
    for (size_t i = 0; i < all.size(); ++i) {
        const Silhouette& s = all[i];
        Walker w{kPaths[s.index].id, s.centre, boxAt(s.centre), 0, cv::Rect(), false};
        int x0 = kWidth, y0 = kHeight, x1 = -1, y1 = -1;
        for (int y = 0; y < s.area.height; ++y)
            for (int x = 0; x < s.area.width; ++x) {
                if (s.coverage.at<uint8_t>(y, x) < 128) continue;
                const cv::Point p(s.area.x + x, s.area.y + y);
                bool seen = !kPost.contains(p);
                for (size_t f = i + 1; seen && f < all.size(); ++f)
                    if (all[f].area.contains(p) && all[f].coverage.at<uint8_t>(p - all[f].area.tl()) >= 128) seen = false;
                if (!seen) {
                    w.occluded = true;
                    continue;
                }
                ++w.visiblePixels;
                x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
            }
        if (w.visiblePixels > 0) w.visibleBox = cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
        t.walkers.push_back(w);
    }
    std::sort(t.walkers.begin(), t.walkers.end(), [](const Walker& a, const Walker& b) { return a.id < b.id; });
    return t;
}

void render(long n, cv::Mat& frame) {
    n = sceneFrame(n);
    floorAndPost().copyTo(frame);
    for (const Silhouette& s : silhouettes(n)) paint(frame, s);
    floorAndPost()(kPost).copyTo(frame(kPost));  // the post stands in front
    frame.convertTo(frame, CV_8U, light(n));
    drawSpecks(frame, n);
    addNoise(frame, n);
}

void renderEmpty(long n, cv::Mat& frame, bool withNoise) {
    n = sceneFrame(n);
    floorAndPost().copyTo(frame);
    frame.convertTo(frame, CV_8U, light(n));
    if (withNoise) addNoise(frame, n);
}

}  // namespace velsark::host::walkers
