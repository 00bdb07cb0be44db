// The tracker's frame, step by step as its header lists them.
#include "tracker.h"

#include <algorithm>
#include <array>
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
// The candidates a track may take: the nearest this many within its gate. Its own object is one of
// the nearest few to where it was expected; the cap keeps a crowd denser than the gate (specks, a
// test pattern, a gate widened by dropped frames) from making every track a candidate for hundreds
// of blobs.
constexpr size_t kNearestCandidates = 16;
// A frame whose gates hold on average more than this many times kNearestCandidates is crowded.
constexpr double kCrowdedGate = 4.0;

bool holdsBoth(double blobArea, double holderArea, double joinerArea) {
    return blobArea >= kGroupAreaShare * (holderArea + joinerArea) && joinerArea >= kGroupSizeRatio * holderArea &&
           holderArea >= kGroupSizeRatio * joinerArea;
}

bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }

void checkSettings(const TrackerSettings& s, cv::Size frame, double framePeriod) {
    // Up to 2 diagonals, as --max-jump always took: beyond one, the gate holds the whole frame.
    if (!(positiveFinite(s.maxJump) && s.maxJump <= 2.0))
        throw std::invalid_argument("tracker: the gate must be above 0 and at most 2 frame diagonals");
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

Tracker::Tracker(const TrackerSettings& settings, cv::Size frame, double framePeriod) : settings_(settings), framePeriod_(framePeriod) {
    checkSettings(settings, frame, framePeriod);
    const double diagonal = std::hypot(double(frame.width), double(frame.height));
    gate_ = settings.maxJump * diagonal;
    // Cells half a gate wide, so that a gate's square of cells is about twice its circle; but never
    // so small that the grid outgrows the frame's blobs.
    cell_ = std::max(gate_ / 2, diagonal / 128.0);
    inverseCell_ = 1.0 / cell_;
    gridColumns_ = static_cast<int>(std::ceil(frame.width / cell_)) + 1;
    gridRows_ = static_cast<int>(std::ceil(frame.height / cell_)) + 1;
}

void Tracker::update(const std::vector<Detection>& detections, double timestamp) {
    double now = timestamp;
    if (lastTime_ && !(std::isfinite(now) && now > *lastTime_)) now = *lastTime_ + framePeriod_;
    if (!lastTime_ && !std::isfinite(now)) now = 0.0;
    const double previous = lastTime_.value_or(now - framePeriod_);
    lastTime_ = now;

    predict(now, now - previous);
    buildGrid(detections);
    holder_.assign(detections.size(), -1);
    assignStage(confirmed_, 0);
    findGroups(detections, previous);
    assignStage(tentative_, static_cast<int>(confirmed_.size()));

    for (Track& t : confirmed_) {
        if (t.group >= 0) {
            coastInGroup(t, detections[t.group], now);
        } else if (t.detection >= 0) {
            updateTrack(t, detections[t.detection].centre, now);
            t.area += kAreaWeight * (detections[t.detection].area - t.area);
        }
    }
    for (Track& t : tentative_) {
        if (t.detection < 0) continue;
        updateTrack(t, detections[t.detection].centre, now);
        t.area += kAreaWeight * (detections[t.detection].area - t.area);
    }
    // A tentative track must be seen in consecutive frames.
    tentative_.erase(std::remove_if(tentative_.begin(), tentative_.end(), [](const Track& t) { return t.detection < 0; }),
                     tentative_.end());
    for (size_t d = 0; d < detections.size(); ++d) {
        // A centre that is no number is nowhere: it starts nothing.
        if (holder_[d] >= 0 || !std::isfinite(detections[d].centre.x) || !std::isfinite(detections[d].centre.y)) continue;
        startTrack(detections[d], static_cast<int>(d), now);
    }
    // Confirmed in the order they were started, each taking the next identity.
    for (Track& t : tentative_) {
        if (t.hits < settings_.confirmFrames) continue;
        t.id = nextId_++;
        confirmed_.push_back(std::move(t));
    }
    tentative_.erase(std::remove_if(tentative_.begin(), tentative_.end(), [](const Track& t) { return t.id != 0; }), tentative_.end());
    forgetExpired(now);
    publish(detections.size());
}

void Tracker::startTrack(const Detection& detection, int index, double now) {
    Track born;
    born.hits = 1;
    born.lastSeen = now;
    born.measured = born.smoothed = detection.centre;
    born.velocity = {0.0, 0.0};
    if (settings_.smoothing) {
        born.filter.emplace(*settings_.smoothing);
        born.filter->filter(born.measured, framePeriod_);
    }
    born.detection = index;
    born.area = detection.area;
    tentative_.push_back(std::move(born));
}

// A track missing from this frame has been missing for the time since it was last seen: at 10 frames
// a second, 0.5 s lets it miss 5 frames and still come back in the 6th.
void Tracker::forgetExpired(double now) {
    const double keep = settings_.keepSeconds + kTimeSlack;
    confirmed_.erase(std::remove_if(confirmed_.begin(), confirmed_.end(), [&](const Track& t) { return now - t.lastSeen > keep; }),
                     confirmed_.end());
}

// The gate widens with the time since the previous frame, never narrower than one interval's.
void Tracker::predict(double now, double step) {
    const double radius = gate_ * std::max(1.0, step / framePeriod_);
    for (std::vector<Track>* stage : {&confirmed_, &tentative_})
        for (Track& t : *stage) {
            t.predicted = t.measured + t.velocity * (now - t.lastSeen);
            t.radius = radius;
            t.detection = t.group = -1;
        }
}

// Detections sorted into cells by counting, their centres copied in cell order so that a gate's
// cells are read straight through.
void Tracker::buildGrid(const std::vector<Detection>& detections) {
    const size_t cells = static_cast<size_t>(gridColumns_) * static_cast<size_t>(gridRows_);
    cellStart_.assign(cells + 1, 0);
    cellFill_.resize(detections.size());
    const auto clampIndex = [](double v, int count) {
        if (!(v >= 0)) return 0;  // NaN too
        return v >= count - 1 ? count - 1 : static_cast<int>(v);
    };
    for (size_t d = 0; d < detections.size(); ++d) {
        const int cx = clampIndex(detections[d].centre.x * inverseCell_, gridColumns_);
        const int cy = clampIndex(detections[d].centre.y * inverseCell_, gridRows_);
        cellFill_[d] = cy * gridColumns_ + cx;
        ++cellStart_[static_cast<size_t>(cellFill_[d]) + 1];
    }
    for (size_t c = 0; c < cells; ++c) cellStart_[c + 1] += cellStart_[c];
    slots_.resize(detections.size());
    for (size_t d = 0; d < detections.size(); ++d) {
        const int cell = cellFill_[d];
        // cellStart_[cell] counts up as its cell fills and is set back below.
        slots_[static_cast<size_t>(cellStart_[cell]++)] = {detections[d].centre, static_cast<int>(d)};
    }
    for (size_t c = cells; c > 0; --c) cellStart_[c] = cellStart_[c - 1];
    cellStart_[0] = 0;
}

template <class Visit>
void Tracker::forEachNear(const cv::Point2d& centre, double radius, Visit&& visit) const {
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y)) return;
    // Blobs outside the frame sit in its border cells, so a range beyond the frame is cut back to them.
    const auto cellIndex = [this](double v, int count) {
        const double index = v * inverseCell_;
        return index < 0 ? 0 : index >= count - 1 ? count - 1 : static_cast<int>(index);
    };
    const int x0 = cellIndex(centre.x - radius, gridColumns_), x1 = cellIndex(centre.x + radius, gridColumns_);
    const int y0 = cellIndex(centre.y - radius, gridRows_), y1 = cellIndex(centre.y + radius, gridRows_);
    // The cells of one grid row are one run of slots.
    for (int row = y0 * gridColumns_; row <= y1 * gridColumns_; row += gridColumns_) visit(cellStart_[row + x0], cellStart_[row + x1 + 1]);
}

// A track's candidates: the blobs within its gate, the nearest kNearestCandidates of them when there
// are more. The cells are read in rings around the prediction's cell, nearest ring first, and the
// reading stops at the first ring that cannot hold a blob nearer than the farthest kept, so that a
// crowd denser than the gate costs a few rings instead of the gate's whole area.
size_t Tracker::nearestCandidates(const Track& t, bool first, size_t pairs) {
    const double r2 = t.radius * t.radius;
    const cv::Point2d& p = t.predicted;
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return pairs;
    // The ring's lower bound on a blob's distance counts from the prediction taken into the frame's
    // cells (blobs outside the frame sit in its border cells), less how far it was moved there.
    const auto cellIndex = [this](double v, int count) {
        const double index = v * inverseCell_;
        return index < 0 ? 0 : index >= count - 1 ? count - 1 : static_cast<int>(index);
    };
    const int cx = cellIndex(p.x, gridColumns_), cy = cellIndex(p.y, gridRows_);
    const double inside = std::hypot(std::clamp(p.x, cx * cell_, (cx + 1) * cell_) - p.x, std::clamp(p.y, cy * cell_, (cy + 1) * cell_) - p.y);
    const int rings = static_cast<int>(std::ceil(t.radius * inverseCell_)) + 1;
    size_t kept = 0;
    double limit = r2;
    const auto visitRun = [&](int row, int x0, int x1) {
        const int base = row * gridColumns_;
        for (int k = cellStart_[base + x0]; k < cellStart_[base + x1 + 1]; ++k) {
            const Slot& s = slots_[static_cast<size_t>(k)];
            const double dx = s.centre.x - p.x, dy = s.centre.y - p.y;
            const double d2 = dx * dx + dy * dy;
            if (!(d2 <= limit) || (kept == kNearestCandidates && d2 == limit) || (!first && holder_[s.detection] >= 0)) continue;
            size_t at = kept < kNearestCandidates ? kept++ : kNearestCandidates - 1;
            for (; at > 0 && nearest_[at - 1].first > d2; --at) nearest_[at] = nearest_[at - 1];
            nearest_[at] = {d2, s.detection};
            if (kept == kNearestCandidates) limit = nearest_[kNearestCandidates - 1].first;
        }
    };
    for (int ring = 0; ring <= rings; ++ring) {
        const double nearestInRing = std::max(0.0, (ring - 1) * cell_ - inside);
        if (nearestInRing * nearestInRing > limit) break;
        const int x0 = std::max(0, cx - ring), x1 = std::min(gridColumns_ - 1, cx + ring);
        const int y0 = cy - ring, y1 = cy + ring;
        if (y0 >= 0) visitRun(y0, x0, x1);
        if (ring > 0 && y1 < gridRows_) visitRun(y1, x0, x1);
        if (ring == 0) continue;
        for (int y = std::max(0, y0 + 1); y <= std::min(gridRows_ - 1, y1 - 1); ++y) {
            if (cx - ring >= 0) visitRun(y, cx - ring, cx - ring);
            if (cx + ring < gridColumns_) visitRun(y, cx + ring, cx + ring);
        }
    }
    if (pairColumn_.size() < pairs + kept) {
        pairColumn_.resize(2 * (pairs + kept));
        pairCost_.resize(pairColumn_.size());
    }
    for (size_t k = 0; k < kept; ++k, ++pairs) {
        pairCost_[pairs] = nearest_[k].first;
        pairColumn_[pairs] = nearest_[k].second;
    }
    return pairs;
}

// Every slot of the cells a gate touches, written without a branch, the count moving on only for
// those within it (and free, after the first stage); answers the new count of pairs.
size_t Tracker::gatedCandidates(const Track& t, bool first, size_t pairs) {
    const double r2 = t.radius * t.radius;
    forEachNear(t.predicted, t.radius, [&](int from, int to) {
        // Room for every slot of the run.
        if (pairColumn_.size() < pairs + static_cast<size_t>(to - from)) {
            pairColumn_.resize(2 * (pairs + static_cast<size_t>(to - from)));
            pairCost_.resize(pairColumn_.size());
        }
        for (int k = from; k < to; ++k) {
            const Slot& s = slots_[static_cast<size_t>(k)];
            const double dx = s.centre.x - t.predicted.x, dy = s.centre.y - t.predicted.y;
            const double d2 = dx * dx + dy * dy;
            pairColumn_[pairs] = s.detection;
            pairCost_[pairs] = d2;
            pairs += (d2 <= r2) & (first || holder_[s.detection] < 0);
        }
    });
    return pairs;
}

void Tracker::assignStage(std::vector<Track>& stage, int firstHolder) {
    if (stage.empty() || slots_.empty()) return;
    const bool first = firstHolder == 0;  // nothing is held yet
    rowStart_.assign(1, 0);
    missCosts_.clear();
    // A gate that holds many times the candidates kept, on average, is read ring by ring, nearest
    // first; otherwise reading all of it without a branch is faster.
    const double area = static_cast<double>(gridColumns_ - 1) * (gridRows_ - 1) * cell_ * cell_;
    const double radius = stage.front().radius;
    const bool crowded = static_cast<double>(slots_.size()) * kPi * radius * radius > kCrowdedGate * static_cast<double>(kNearestCandidates) * area;
    size_t pairs = 0;
    for (const Track& t : stage) {
        missCosts_.push_back(t.radius * t.radius);
        const size_t from = pairs;
        pairs = crowded ? nearestCandidates(t, first, pairs) : keepNearest(from, gatedCandidates(t, first, pairs));
        rowStart_.push_back(static_cast<int>(pairs));
    }
    const std::vector<int>& choice = solver_.solve({static_cast<int>(stage.size()), static_cast<int>(holder_.size()), rowStart_.data(),
                                                    pairColumn_.data(), pairCost_.data(), missCosts_.data()});
    for (size_t row = 0; row < stage.size(); ++row) {
        if (choice[row] < 0) continue;
        stage[row].detection = choice[row];
        holder_[choice[row]] = firstHolder + static_cast<int>(row);
    }
}

// Of one track's pairs, from `first` to `end`, the kNearestCandidates cheapest when there are more
// than kCrowdedGate times as many (a gate widened by frames left out); answers the new end.
size_t Tracker::keepNearest(size_t first, size_t end) {
    if (static_cast<double>(end - first) <= kCrowdedGate * static_cast<double>(kNearestCandidates)) return end;
    selection_.clear();
    for (size_t k = first; k < end; ++k) selection_.push_back({pairCost_[k], pairColumn_[k]});
    std::nth_element(selection_.begin(), selection_.begin() + kNearestCandidates, selection_.end());
    for (size_t k = 0; k < kNearestCandidates; ++k) {
        pairCost_[first + k] = selection_[k].first;
        pairColumn_[first + k] = selection_[k].second;
    }
    return first + kNearestCandidates;
}

Tracker::Track& Tracker::holderOf(int detection) {
    const int h = holder_[detection];
    return h < static_cast<int>(confirmed_.size()) ? confirmed_[h] : tentative_[h - confirmed_.size()];
}

// Two objects that meet make one blob: the optimal assignment gives it to one track and the other
// would go unseen. An unseen confirmed track whose prediction falls within its gate of a blob taken
// by another confirmed track, when that blob's area has grown to hold both, joins it in a group. In
// a group neither track is moved by the blob's centre, which lies between the objects: each goes on
// along its own prediction, kept within the blob, and stays alive while the group lasts.
void Tracker::findGroups(const std::vector<Detection>& detections, double previousTime) {
    const int confirmedCount = static_cast<int>(confirmed_.size());
    for (Track& t : confirmed_) {
        // Only a track seen in the frame before (on its own or in a group) can be in a group now.
        if (t.detection >= 0 || t.lastSeen < previousTime) continue;
        int best = -1;
        double bestDistance = t.radius * t.radius;
        forEachNear(t.predicted, t.radius, [&](int from, int to) {
            for (int k = from; k < to; ++k) {
                const Slot& s = slots_[static_cast<size_t>(k)];
                const int holder = holder_[s.detection];
                if (holder < 0 || holder >= confirmedCount) continue;
                const cv::Point2d offset = s.centre - t.predicted;
                const double d2 = offset.x * offset.x + offset.y * offset.y;
                if (d2 > bestDistance || (d2 == bestDistance && best >= 0 && s.detection > best)) continue;
                if (!holdsBoth(detections[s.detection].area, confirmed_[holder].area, t.area)) continue;
                best = s.detection;
                bestDistance = d2;
            }
        });
        if (best < 0) continue;
        t.group = best;
        confirmed_[holder_[best]].group = best;
    }
    // The blob keeps the identity that held it in the frame before, so that the members of a group
    // do not take turns at it.
    for (int i = 0; i < confirmedCount; ++i) {
        Track& t = confirmed_[i];
        if (t.group < 0 || t.detection >= 0 || !t.heldGroup) continue;
        Track& holder = confirmed_[holder_[t.group]];
        if (holder.heldGroup) continue;
        holder.detection = -1;
        t.detection = t.group;
        holder_[t.group] = i;
    }
    for (Track& t : confirmed_) t.heldGroup = t.group >= 0 && t.detection >= 0;
}

void Tracker::coastInGroup(Track& t, const Detection& group, double now) {
    cv::Point2d position = t.predicted;
    const double reach = std::sqrt(std::max(group.area, 0.0) / kPi);
    const cv::Point2d fromCentre = position - group.centre;
    const double away = std::sqrt(fromCentre.x * fromCentre.x + fromCentre.y * fromCentre.y);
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
    trackOf_.assign(detectionCount, 0);
    for (const Track& t : confirmed_) {
        alive_.push_back({t.id, t.smoothed, t.velocity, t.detection, t.group >= 0, t.lastSeen});
        if (t.detection >= 0) trackOf_[static_cast<size_t>(t.detection)] = t.id;
    }
}

}  // namespace velsark::host
