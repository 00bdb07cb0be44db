// What the host does with each frame's blobs between the plugin and the live outputs: the
// selection's verdict on every blob, the tracker on the selected ones, and each live track's place
// on the screen. One object a run, on the analysis thread.
#pragma once

#include "track/screen_map.h"
#include "track/selection.h"
#include "track/track_options.h"
#include "track/tracker.h"

#include <opencv2/core/types.hpp>

#include <optional>
#include <vector>

namespace velsark::host {

// One blob as the plugin published it, in the host's units.
struct StageBlob {
    cv::Point2d centre;        // frame pixels, column and row from the top
    double area = 0.0;         // pixels
    std::optional<bool> hole;  // whether its outline is a hole's border; none: unknown
};

struct BlobVerdict {
    bool selected = false;
    long track = 0;  // the confirmed track it continues; 0: none
};

// A confirmed track after a frame, also on the screen.
struct ScreenTrack {
    TrackView track;             // its detection is the blob's place in the plugin's list, -1 for none
    cv::Point2d screen;          // 0 to 1 from the screen's top left
    cv::Point2d screenVelocity;  // screen units per second
    bool onScreen = false;       // inside the calibrated quadrilateral: only these are sent
};

class TrackStage {
public:
    // The options as parsed, their corners already checked against this frame size (checkAgainstFrame;
    // throws std::invalid_argument otherwise). framePeriod: seconds per frame at the input's rate.
    TrackStage(const TrackOptions& options, cv::Size frame, double framePeriod);

    void process(const std::vector<StageBlob>& blobs, double timestamp);

    // Per blob of the last frame, in the plugin's order.
    const std::vector<BlobVerdict>& verdicts() const { return verdicts_; }
    // The confirmed tracks alive (seen within --keep), by identity; TUIO's alive list is those on screen.
    const std::vector<ScreenTrack>& alive() const { return alive_; }
    const ScreenMap& screenMap() const { return map_; }
    // Between two frames: the selection from the next frame on.
    const SelectionSettings& selection() const { return selection_; }
    void setSelection(const SelectionSettings& selection) { selection_ = selection; }

private:
    SelectionSettings selection_;
    Tracker tracker_;
    ScreenMap map_;
    std::vector<Detection> detections_;
    std::vector<int> detectionBlob_;
    std::vector<BlobVerdict> verdicts_;
    std::vector<ScreenTrack> alive_;
};

}  // namespace velsark::host
