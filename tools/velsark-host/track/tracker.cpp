// The tracker's frame, step by step as its header lists them.
#include "tracker.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velsark::host {
namespace {

constexpr double kPi = 3.14159265358979323846;
// A track unseen for exactly keepSeconds is still kept, whatever the rounding of the timestamps.
constexpr double kTimeSlack = 1e-6;
// A blob holds two tracks' objects when its area is at least this share of their two areas, and
// each of the two is at least kGroupSizeRatio of the other (a fragment is no object).
constexpr double kGroupAreaShare = 0.75;
constexpr double kGroupSizeRatio = 0.25;
// A track's own area follows its blobs with this weight for the newest.
constexpr double kAreaWeight = 0.3;

bool holdsBoth(double blobArea, double holderArea, double joinerArea) {
    return blobArea >= kGroupAreaShare * (holderArea + joinerArea) && joinerArea >= kGroupSizeRatio * holderArea &&
           holderArea >= kGroupSizeRatio * joinerArea;
}

bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }

void checkSettings(const TrackerSettings& s, cv::Size frame, double framePeriod) {
    if (!(positiveFinite(s.maxJump) && s.maxJump <= 1.0))
        throw std::invalid_argument("tracker: the gate must be above 0 and at most 1 frame diagonal");
    if (!(std::isfinite(s.keepSeconds) && s.keepSeconds >= 0)) throw std::invalid_argument("tracker: keep must be 0 seconds or more");
    if (s.confirmFrames < 1) throw std::invalid_argument("tracker: confirmation takes at least 1 frame");
    if (s.smoothing) {
        const OneEuroSettings& f = *s.smoothing;
        if (!positiveFinite(f.minCutoff) || !positiveFinite(f.derivativeCutoff) || !(std::isfinite(f.beta) && f.beta >= 0))
            throw std::invalid_argument("tracker: smoothing needs cutoffs above 0 and a beta of 0 or more");
    }
    if (frame.width <= 0 || frame.height <= 0) throw std::invalid_argument("tracker: the frame has no pixels");
    if (!positiveFinite(framePeriod)) throw std::invalid_argument("tracker: the frame interval must be above 0 seconds");
}

}  // namespace

Tracker::Tracker(const TrackerSettings& settings, cv::Size frame, double framePeriod)
    : settings_(settings), frame_(frame), framePeriod_(framePeriod) {
    checkSettings(settings, frame, framePeriod);
    const double diagonal = std::hypot(double(frame.width), double(frame.height));
    gate_ = settings.maxJump * diagonal;
    // Cells one gate wide, but never so small that the grid outgrows the frame's detections.
    cell_ = std::max(gate_, diagonal / 128.0);
    gridColumns_ = static_cast<int>(std::ceil(frame.width / cell_)) + 1;
    gridRows_ = static_cast<int>(std::ceil(frame.height / cell_)) + 1;
}

size_t Tracker::tentativeCount() const {
    return static_cast<size_t>(std::count_if(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.id == 0; }));
}

void Tracker::update(const std::vector<Detection>& detections, double timestamp) {
    double now = timestamp;
    if (lastTime_ && !(std::isfinite(now) && now > *lastTime_)) now = *lastTime_ + framePeriod_;
    if (!lastTime_ && !std::isfinite(now)) now = 0.0;
    const std::optional<double> previousTime = lastTime_;
    lastTime_ = now;

    const double step = previousTime ? now - *previousTime : framePeriod_;
    predict(now, step);
    buildGrid(detections);
    std::vector<int> taken(detections.size(), -1);  // detection -> track index
    for (Track& t : tracks_) t.detection = t.group = -1;
    assignStage(true, detections, taken);
    findGroups(detections, taken, previousTime ? *previousTime : now);
    assignStage(false, detections, taken);

    for (Track& t : tracks_) {
        if (t.group >= 0) {
            coastInGroup(t, detections[t.group], now);
        } else if (t.detection >= 0) {
            updateTrack(t, detections[t.detection].centre, now);
            t.area += kAreaWeight * (detections[t.detection].area - t.area);
        }
    }
    // A tentative track must be seen in consecutive frames.
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.id == 0 && t.detection < 0; }),
                  tracks_.end());
    for (size_t d = 0; d < detections.size(); ++d) {
        // A centre that is no number is nowhere: it starts nothing.
        if (taken[d] >= 0 || !std::isfinite(detections[d].centre.x) || !std::isfinite(detections[d].centre.y)) continue;
        Track born;
        born.hits = 1;
        born.lastSeen = now;
        born.measured = born.smoothed = detections[d].centre;
        born.velocity = {0.0, 0.0};
        if (settings_.smoothing) {
            born.filter.emplace(*settings_.smoothing);
            born.filter->filter(born.measured, framePeriod_);
        }
        born.detection = static_cast<int>(d);
        born.area = detections[d].area;
        tracks_.push_back(std::move(born));
    }
    for (Track& t : tracks_)
        if (t.id == 0 && t.hits >= settings_.confirmFrames) t.id = nextId_++;
    forgetExpired(now);
    publish(detections.size());
}

// A track missing from this frame has been missing for the time since it was last seen: at 10 frames
// a second, 0.5 s lets it miss 5 frames and still come back in the 6th.
void Tracker::forgetExpired(double now) {
    const double keep = settings_.keepSeconds + kTimeSlack;
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(), [&](const Track& t) { return now - t.lastSeen > keep; }), tracks_.end());
}

void Tracker::predict(double now, double step) {
    const double radius = gate_ * std::max(1.0, step / framePeriod_);
    for (Track& t : tracks_) {
        t.predicted = t.measured + t.velocity * (now - t.lastSeen);
        t.radius = radius;
    }
}

// Detections sorted into cells by counting: cellStart_[c] .. cellStart_[c + 1] in cellDetections_.
void Tracker::buildGrid(const std::vector<Detection>& detections) {
    const size_t cells = static_cast<size_t>(gridColumns_) * static_cast<size_t>(gridRows_);
    cellStart_.assign(cells + 1, 0);
    cellOf_.resize(detections.size());
    const auto clampIndex = [](double v, int count) {
        if (!(v >= 0)) return 0;  // NaN too
        return v >= count - 1 ? count - 1 : static_cast<int>(v);
    };
    for (size_t d = 0; d < detections.size(); ++d) {
        const int cx = clampIndex(detections[d].centre.x / cell_, gridColumns_);
        const int cy = clampIndex(detections[d].centre.y / cell_, gridRows_);
        cellOf_[d] = cy * gridColumns_ + cx;
        ++cellStart_[static_cast<size_t>(cellOf_[d]) + 1];
    }
    for (size_t c = 0; c < cells; ++c) cellStart_[c + 1] += cellStart_[c];
    cellDetections_.resize(detections.size());
    std::vector<int> fill(cellStart_.begin(), cellStart_.end() - 1);
    for (size_t d = 0; d < detections.size(); ++d) cellDetections_[static_cast<size_t>(fill[cellOf_[d]]++)] = static_cast<int>(d);
}

template <class Visit>
void Tracker::forEachNear(const cv::Point2d& centre, double radius, Visit&& visit) const {
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y)) return;
    // Blobs outside the frame sit in its border cells, so a range beyond the frame is cut back to them.
    const auto cellIndex = [this](double v, int count) {
        const double index = std::floor(v / cell_);
        return index < 0 ? 0 : index > count - 1 ? count - 1 : static_cast<int>(index);
    };
    const int x0 = cellIndex(centre.x - radius, gridColumns_), x1 = cellIndex(centre.x + radius, gridColumns_);
    const int y0 = cellIndex(centre.y - radius, gridRows_), y1 = cellIndex(centre.y + radius, gridRows_);
    for (int cy = y0; cy <= y1; ++cy)
        for (int cx = x0; cx <= x1; ++cx) {
            const int cell = cy * gridColumns_ + cx;
            for (int k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) visit(cellDetections_[k]);
        }
}

void Tracker::assignStage(bool confirmed, const std::vector<Detection>& detections, std::vector<int>& taken) {
    stageTracks_.clear();
    for (size_t i = 0; i < tracks_.size(); ++i)
        if ((tracks_[i].id != 0) == confirmed) stageTracks_.push_back(static_cast<int>(i));
    if (stageTracks_.empty() || detections.empty()) return;
    candidates_.clear();
    missCosts_.clear();
    // Leaving a track unmatched costs more than all the pairs of the stage could together, so the
    // optimum continues as many tracks as the gate allows, and among those ways the closest.
    double largestGate = 0;
    for (const int i : stageTracks_) largestGate = std::max(largestGate, tracks_[i].radius);
    const double miss = (static_cast<double>(stageTracks_.size()) + 1.0) * largestGate * largestGate;
    for (size_t row = 0; row < stageTracks_.size(); ++row) {
        const Track& t = tracks_[stageTracks_[row]];
        const double r2 = t.radius * t.radius;
        missCosts_.push_back(miss);
        forEachNear(t.predicted, t.radius, [&](int d) {
            if (taken[d] >= 0) return;
            const cv::Point2d offset = detections[d].centre - t.predicted;
            const double d2 = offset.dot(offset);
            if (d2 <= r2) candidates_.push_back({static_cast<int>(row), d, d2});
        });
    }
    if (candidates_.empty()) return;
    const std::vector<int>& choice =
        solver_.solve(static_cast<int>(stageTracks_.size()), static_cast<int>(detections.size()), candidates_, missCosts_);
    for (size_t row = 0; row < stageTracks_.size(); ++row) {
        if (choice[row] < 0) continue;
        tracks_[stageTracks_[row]].detection = choice[row];
        taken[choice[row]] = stageTracks_[row];
    }
}

// Two objects that meet make one blob: the optimal assignment gives it to one track and the other
// would go unseen. An unseen confirmed track whose prediction falls within its gate of a blob taken
// by another confirmed track, when that blob's area has grown to hold both, joins it in a group. In
// a group neither track is moved by the blob's centre, which lies between the objects: each goes on
// along its own prediction, kept within the blob, and stays alive while the group lasts.
void Tracker::findGroups(const std::vector<Detection>& detections, std::vector<int>& taken, double previousTime) {
    for (Track& t : tracks_) {
        // Only a track seen in the frame before (on its own or in a group) can be in a group now.
        if (t.id == 0 || t.detection >= 0 || t.lastSeen < previousTime) continue;
        int best = -1;
        double bestDistance = t.radius * t.radius;
        forEachNear(t.predicted, t.radius, [&](int k) {
            const int holder = taken[k];
            if (holder < 0 || tracks_[holder].id == 0) return;
            const cv::Point2d offset = detections[k].centre - t.predicted;
            const double d2 = offset.dot(offset);
            if (d2 > bestDistance || (d2 == bestDistance && best >= 0 && k > best)) return;
            if (!holdsBoth(detections[k].area, tracks_[holder].area, t.area)) return;
            best = k;
            bestDistance = d2;
        });
        if (best < 0) continue;
        t.group = best;
        tracks_[taken[best]].group = best;
    }
    // The blob keeps the identity that held it in the frame before, so that the members of a group
    // do not take turns at it.
    for (size_t i = 0; i < tracks_.size(); ++i) {
        Track& t = tracks_[i];
        if (t.group < 0 || t.detection >= 0 || !t.heldGroup) continue;
        Track& holder = tracks_[taken[t.group]];
        if (holder.heldGroup) continue;
        holder.detection = -1;
        t.detection = t.group;
        taken[t.group] = static_cast<int>(i);
    }
    for (Track& t : tracks_) t.heldGroup = t.group >= 0 && t.detection >= 0;
}

void Tracker::coastInGroup(Track& t, const Detection& group, double now) {
    cv::Point2d position = t.predicted;
    const double reach = std::sqrt(std::max(group.area, 0.0) / kPi);
    const cv::Point2d fromCentre = position - group.centre;
    const double away = std::hypot(fromCentre.x, fromCentre.y);
    if (away > reach) position = group.centre + fromCentre * (reach / away);
    updateTrack(t, position, now);
}

void Tracker::updateTrack(Track& t, const cv::Point2d& centre, double now) {
    const double elapsed = now - t.lastSeen;
    const cv::Point2d smoothed = t.filter ? t.filter->filter(centre, elapsed) : centre;
    t.velocity = (smoothed - t.smoothed) * (1.0 / elapsed);
    t.smoothed = smoothed;
    t.measured = centre;
    t.lastSeen = now;
    if (t.id == 0) ++t.hits;
}

void Tracker::publish(size_t detectionCount) {
    alive_.clear();
    for (const Track& t : tracks_)
        if (t.id != 0) alive_.push_back({t.id, t.smoothed, t.velocity, t.detection, t.group >= 0, t.lastSeen});
    std::sort(alive_.begin(), alive_.end(), [](const TrackView& a, const TrackView& b) { return a.id < b.id; });
    trackOf_.assign(detectionCount, 0);
    for (const TrackView& v : alive_)
        if (v.detection >= 0) trackOf_[static_cast<size_t>(v.detection)] = v.id;
}

}  // namespace velsark::host
