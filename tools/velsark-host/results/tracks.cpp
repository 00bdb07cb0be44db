// Tracks and their picture. Centres are published with y counting up from the bottom row, so they
// are turned top-down like the frames.
#include "tracks.h"

#include "report/report.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace velsark::host {
namespace {

// Well-separated hues from the golden angle, bright enough to show on black and on white.
cv::Scalar colourFor(long id) {
    // Neighbouring identifiers land far apart on the colour wheel: 1 gives 137.5 degrees, 2 gives
    // 275.0 and 3 wraps round to 52.5. The sign is dropped, so -3 and 3 share a colour.
    const double hue = std::fmod(static_cast<double>(id < 0 ? -id : id) * 137.508, 360.0);
    // OpenCV keeps 8-bit hue as half degrees, 0 to 179, so that it fits a byte. cvtColor works on
    // images, hence the image of a single pixel.
    cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(hue / 2.0, 200, 255)), bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
    return {static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2])};
}

cv::Point pixel(const cv::Point2d& p) { return {static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))}; }

void outlinedText(cv::Mat& canvas, const std::string& text, cv::Point at, double scale, const cv::Scalar& colour) {
    // The thick black text has to go first; the thin coloured text over it then leaves a dark rim
    // that keeps the label readable on any background.
    cv::putText(canvas, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
    cv::putText(canvas, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_AA);
}

// The legend goes in a band under the frame, so that it covers no track.
cv::Mat withLegend(const cv::Mat& picture, const std::vector<std::string>& lines) {
    // The text grows with the picture between fixed limits: 840 pixels wide gives 0.6, and from
    // 1120 on it stays at 0.8.
    const double scale = std::clamp(picture.cols / 1400.0, 0.4, 0.8);
    int baseline = 0;
    const int lineHeight = cv::getTextSize("Ag", cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline).height + baseline + 6;
    cv::Mat canvas(picture.rows + lineHeight * static_cast<int>(lines.size()) + 8, picture.cols, CV_8UC3, cv::Scalar(32, 32, 32));
    // The picture must be 8-bit with three channels like the canvas. With another type copyTo
    // would allocate a new image for the view, and the canvas would stay grey.
    picture.copyTo(canvas(cv::Rect(0, 0, picture.cols, picture.rows)));
    for (size_t i = 0; i < lines.size(); ++i)
        cv::putText(canvas, lines[i], {8, picture.rows + 4 + lineHeight * static_cast<int>(i + 1) - baseline - 3}, cv::FONT_HERSHEY_SIMPLEX, scale,
                    cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    return canvas;
}

}  // namespace

Tracks::Tracks(const BlobColumns& columns, cv::Size frameSize, std::string label)
    : columns_(columns), size_(frameSize), label_(std::move(label)), jump_(frameSize.width, frameSize.height) {}

void Tracks::add(const FrameRecord& record, bool scaledCentres) {
    // A negative index means the plugin has no such output; without all three there is nothing to
    // follow, and the record is ignored.
    if (columns_.id < 0 || columns_.x < 0 || columns_.y < 0) return;
    const auto& ids = record.outputs[columns_.id];
    const auto& xs = record.outputs[columns_.x];
    const auto& ys = record.outputs[columns_.y];
    // The three outputs are read side by side, and the shortest decides how many blobs there are.
    for (size_t d = 0; d < ids.size() && d < xs.size() && d < ys.size(); ++d) {
        // Tested before the cast below, since converting NaN or an infinity to an integer is
        // undefined.
        if (!std::isfinite(ids[d]) || !std::isfinite(xs[d]) || !std::isfinite(ys[d])) continue;
        addPoint(static_cast<long>(ids[d]), record.number, centreInPixels(xs[d], ys[d], scaledCentres, size_));
    }
}

void Tracks::addTracked(long frame, const std::vector<BlobVerdict>& verdicts, const std::vector<hostkit::ScreenBlob>& screen) {
    for (size_t d = 0; d < verdicts.size() && d < screen.size(); ++d) {
        // Track 0 stands for a blob without a track. Verdicts and screen blobs belong together by
        // index.
        if (verdicts[d].track == 0) continue;
        const cv::Point2d at = hostkit::centrePixels(screen[d], size_.width, size_.height);
        if (std::isfinite(at.x) && std::isfinite(at.y)) addPoint(verdicts[d].track, frame, at);
    }
}

// Extends the identifier's latest track or starts a new one, so a Track is a run of consecutive
// frames without a jump, and one identifier may own several.
void Tracks::addPoint(long id, long frame, const cv::Point2d& at) {
    const auto open = open_.find(id);
    if (open != open_.end()) {
        // open_ holds an index and not a pointer, so it stays right when tracks_ grows and moves
        // its elements.
        Track& track = tracks_[open->second];
        // With the last point at frame 10, one at frame 11 can extend the track. One at frame 12
        // starts a new track without counting as a jump, and so does a second point with the same
        // identifier in frame 11.
        if (track.lastFrame + 1 == frame) {
            if (!jump_.isJump(track.centres.back(), at)) {
                track.centres.push_back(at);
                track.lastFrame = frame;
                return;
            }
            // A jump is counted and then falls through, so the far point begins a track of its own
            // and no line is drawn across the gap.
            ++jumps_;
        }
    }
    tracks_.push_back({id, frame, frame, {at}});
    // Replaces any earlier index, so the older track of this identifier is closed for good.
    open_[id] = tracks_.size() - 1;
}

// Unlike frames() of a single track, this spans all pieces of an identifier, gaps included: pieces
// at frames 5-9 and 20-24 give 20, not 10.
std::vector<long> Tracks::lifetimes() const {
    std::map<long, std::pair<long, long>> span;
    for (const Track& t : tracks_) {
        // try_emplace leaves an existing span alone and reports it through `made`; the span is
        // then widened to take in this piece.
        auto [at, made] = span.try_emplace(t.id, t.firstFrame, t.lastFrame);
        if (!made) {
            at->second.first = std::min(at->second.first, t.firstFrame);
            at->second.second = std::max(at->second.second, t.lastFrame);
        }
    }
    std::vector<long> frames;
    for (const auto& [id, s] : span) frames.push_back(s.second - s.first + 1);
    return frames;
}

// The pointers lead into tracks_, so they must not be kept across a later add. The stable sort
// puts the track that began first ahead among equals.
std::vector<const Track*> Tracks::longest(size_t count) const {
    std::vector<const Track*> order;
    for (const auto& t : tracks_) order.push_back(&t);
    std::stable_sort(order.begin(), order.end(), [](const Track* a, const Track* b) { return a->frames() > b->frames(); });
    if (order.size() > count) order.resize(count);
    return order;
}

cv::Mat Tracks::draw(const cv::Mat& lastFrame, long minFrames) const {
    // The frame dimmed, so that tracks show on its white areas too.
    cv::Mat canvas = lastFrame.empty() ? cv::Mat(cv::Mat::zeros(size_, CV_8UC3)) : cv::Mat(lastFrame * 0.45);
    const double labelScale = std::clamp(size_.height / 1000.0, 0.35, 0.6);
    // The longest, at most kMostDrawn of them, in the order they began.
    std::vector<const Track*> chosen;
    for (const auto& track : tracks_)
        if (track.frames() >= minFrames) chosen.push_back(&track);
    // Taken before the list is cut, so the legend can say how many tracks were long enough and not
    // just how many are drawn.
    const long longEnough = static_cast<long>(chosen.size());
    if (chosen.size() > kMostDrawn) {
        std::stable_sort(chosen.begin(), chosen.end(), [](const Track* a, const Track* b) { return a->frames() > b->frames(); });
        chosen.resize(kMostDrawn);
        // Sorting by address restores the order in tracks_, which is the order in which the tracks
        // began.
        std::sort(chosen.begin(), chosen.end());
    }
    const long drawn = static_cast<long>(chosen.size());
    std::vector<cv::Point> points;
    for (const Track* chosenTrack : chosen) {
        const Track& track = *chosenTrack;
        const cv::Scalar colour = colourFor(track.id);
        // One polyline, a point per pixel it passes: a blob that stays put adds nothing to draw.
        points.clear();
        for (const cv::Point2d& c : track.centres)
            if (points.empty() || pixel(c) != points.back()) points.push_back(pixel(c));
        // A blob that never left its pixel has a single point and gets no line, but still its dot
        // and label.
        if (points.size() > 1) cv::polylines(canvas, points, false, colour, 2, cv::LINE_AA);
        const cv::Point end = pixel(track.centres.back());
        cv::circle(canvas, end, 4, colour, cv::FILLED, cv::LINE_AA);
        // Beside the end, kept inside the frame.
        const std::string label = std::to_string(track.id);
        int baseline = 0;
        const cv::Size text = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, labelScale, 1, &baseline);
        // In a frame 640 wide, a label 20 wide for a track ending at x = 638 moves from 644 back
        // to 620. The inner max keeps the upper limit from falling below the lower one in a tiny
        // frame, which std::clamp doesn't allow.
        const cv::Point at(std::clamp(end.x + 6, 0, std::max(0, size_.width - text.width)),
                           std::clamp(end.y - 6, text.height, std::max(text.height, size_.height - baseline)));
        outlinedText(canvas, label, at, labelScale, colour);
    }
    // Counts only the tracks under minFrames; those cut by kMostDrawn show up in the "longest of"
    // wording instead.
    const long shorter = static_cast<long>(tracks_.size()) - longEnough;
    const std::string which = drawn < longEnough ? "the " + std::to_string(drawn) + " longest of " + counted(longEnough, "track")
                                                 : counted(drawn, "track");
    return withLegend(canvas, {which + " of at least " + counted(minFrames, "frame") + ", labelled by " + label_ + " at their ends",
                    counted(shorter, "shorter track") + " not drawn",
                    counted(jumps_, "jump") + " over " + std::to_string(std::lround(jump_.limitPixels())) + " px (1/10 of the diagonal) " +
                        (jumps_ == 1 ? "starts a new track" : "start new tracks")});
}

}  // namespace velsark::host
