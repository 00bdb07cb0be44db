// Selection, then the tracker on the selected blobs, then the screen.
#include "track_stage.h"

namespace velsark::host {
namespace {

ScreenMap mapFor(const TrackOptions& options, cv::Size frame) {
    return options.screenCorners ? ScreenMap(*options.screenCorners, frame) : ScreenMap(frame);
}

}  // namespace

TrackStage::TrackStage(const TrackOptions& options, cv::Size frame, double framePeriod)
    : selection_(options.selection), tracker_(options.tracker, frame, framePeriod), map_(mapFor(options, frame)) {}

void TrackStage::process(const std::vector<StageBlob>& blobs, double timestamp) {
    verdicts_.assign(blobs.size(), BlobVerdict{});
    detections_.clear();
    detectionBlob_.clear();
    for (size_t b = 0; b < blobs.size(); ++b) {
        // A rejected blob keeps its default verdict and never reaches the tracker, so a track that
        // was following it counts as unseen.
        if (!isSelected(selection_, blobs[b].area, blobs[b].hole)) continue;
        verdicts_[b].selected = true;
        detections_.push_back({blobs[b].centre, blobs[b].area});
        // Detections are numbered without the rejected blobs: if blob 1 of 0 to 3 is rejected,
        // this holds 0, 2, 3, and detection 1 is blob 2.
        detectionBlob_.push_back(static_cast<int>(b));
    }
    // Runs even with no detections, so that missing tracks still expire.
    tracker_.update(detections_, timestamp);
    const std::vector<long>& trackOf = tracker_.trackOfDetection();
    // Stays 0 for a selected blob whose track is still tentative.
    for (size_t d = 0; d < detections_.size(); ++d) verdicts_[detectionBlob_[d]].track = trackOf[d];

    alive_.clear();
    // Copied, because the index is rewritten below; -1 marks a track without its own blob, unseen
    // or sharing a group's.
    for (TrackView view : tracker_.alive()) {
        ScreenTrack t;
        if (view.detection >= 0) view.detection = detectionBlob_[view.detection];  // the blob's index, as the plugin lists it
        t.track = view;
        t.screen = map_.toScreen(view.position);
        t.screenVelocity = map_.velocityToScreen(view.position, view.velocity);
        t.onScreen = map_.onScreen(view.position);
        alive_.push_back(t);
    }
}

}  // namespace velsark::host
