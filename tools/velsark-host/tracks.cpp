// Draws the identifier paths. Centres are published with y counting up from the bottom row, so they
// are turned top-down here like the frames.
#include "tracks.h"

#include "output_files.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>

namespace vhost {
namespace {

// Well-separated hues from the golden angle, bright enough to show on black and on white.
cv::Scalar colourFor(long id) {
    const double hue = std::fmod(static_cast<double>(id < 0 ? -id : id) * 137.508, 360.0);
    cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(hue / 2.0, 200, 255)), bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
    return {static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2])};
}

cv::Point pixel(const cv::Point2d& p) { return {static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))}; }

}  // namespace

Tracks::Tracks(const BlobColumns& columns, cv::Size frameSize) : columns_(columns), size_(frameSize) {}

cv::Point2d Tracks::toPixels(float x, float y, bool scaled) const {
    const double w = size_.width, h = size_.height;
    // Scaled: x / W - 0.5; otherwise (column - W/2) / H. Both: y is row / H - 0.5, rows from the bottom.
    const double column = scaled ? (x + 0.5) * w : x * h + w / 2.0;
    const double rowFromBottom = (y + 0.5) * h;
    return {column, h - 1.0 - rowFromBottom};
}

void Tracks::add(const FrameRecord& record, bool scaledCentres) {
    if (columns_.id < 0 || columns_.x < 0 || columns_.y < 0) return;
    const auto& ids = record.outputs[columns_.id];
    const auto& xs = record.outputs[columns_.x];
    const auto& ys = record.outputs[columns_.y];
    for (size_t d = 0; d < ids.size() && d < xs.size() && d < ys.size(); ++d) {
        if (!std::isfinite(ids[d]) || !std::isfinite(xs[d]) || !std::isfinite(ys[d])) continue;
        paths_[static_cast<long>(ids[d])].push_back({record.number, toPixels(xs[d], ys[d], scaledCentres)});
    }
}

void Tracks::write(const std::filesystem::path& folder, const cv::Mat& lastFrame) const {
    cv::Mat canvas = lastFrame.empty() ? cv::Mat::zeros(size_, CV_8UC3) : lastFrame.clone();
    for (const auto& [id, stops] : paths_) {
        const cv::Scalar colour = colourFor(id);
        // A path is only joined between consecutive frames: an identifier that comes back after a
        // gap (or is handed out again) starts a new stretch.
        for (size_t i = 1; i < stops.size(); ++i)
            if (stops[i].frame == stops[i - 1].frame + 1) cv::line(canvas, pixel(stops[i - 1].at), pixel(stops[i].at), colour, 2, cv::LINE_AA);
        const cv::Point end = pixel(stops.back().at);
        cv::circle(canvas, end, 4, colour, cv::FILLED, cv::LINE_AA);
        const std::string label = std::to_string(id);
        cv::putText(canvas, label, end + cv::Point(7, -7), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 0), 4, cv::LINE_AA);
        cv::putText(canvas, label, end + cv::Point(7, -7), cv::FONT_HERSHEY_SIMPLEX, 0.6, colour, 1, cv::LINE_AA);
    }
    std::vector<unsigned char> bytes;
    cv::imencode(".png", canvas, bytes);
    writeWholeFile(folder / "tracks.png", bytes);
}

}  // namespace vhost
