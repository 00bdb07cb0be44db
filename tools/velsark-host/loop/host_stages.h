// The host's own stages around the plugin, for one run: before it, the preparation of the picture it
// thresholds (prepare/); after it, the selection of its blobs, the tracker and the calibration to the
// screen (track/). The run loop calls them on its analysis thread, once a frame. Some of their
// settings change while the run goes on, through the run's one queue of changes (control's
// /velsark/set, the console), by names of 17 characters or more: a FreeFrame parameter's name is a
// field of 16 bytes, so no plugin's parameter can have one of them.
#pragma once

#include "frame_record.h"
#include "hostkit.h"
#include "prepare/prepare.h"
#include "track/track.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velsark::host {

enum class HostSetting { kBlur, kHighpass, kAmplify, kLearnRate, kMinArea, kMaxArea, kHoles, kBackground };

// One of the host's settings as the queue, the control port and the console know it. A control
// built from it runs from min to max in steps of step (0: any value); "switch" is 0 or 1.
struct HostSettingInfo {
    HostSetting setting;
    const char* name;    // "velsark-host/blur"
    const char* option;  // "--blur": the command-line option that sets its value at the start
    const char* kind;    // "continuous", "whole", "switch", or "state" (read only)
    double min, max, step;
    const char* meaning;
};

// Every setting, in the order the values list them. The last, velsark-host/background, is the
// background's state, read only: its value counts the relearns asked for, its text is "off",
// "learning" or "ready"; /velsark/relearn changes it.
const std::vector<HostSettingInfo>& hostSettingTable();
const HostSettingInfo* findHostSetting(std::string_view name);
inline constexpr const char* kBackgroundSettingName = "velsark-host/background";

// Counts over the run, for the summary and run.json.
struct TrackingStatistics {
    long frames = 0;
    uint64_t blobs = 0, selected = 0, tracked = 0;  // blobs published, of them selected, of those with a track
    size_t mostAlive = 0;                           // confirmed tracks alive at once, at most
    long confirmed = 0;                             // identities handed out
};

struct SizeChangeStatistics {
    long changes = 0;    // frames whose size differed from the frame before
    long scaled = 0;     // frames scaled to the run's size
    long firstFrame = -1;
};

class HostStages {
public:
    // Reads the mask and the background image and checks how the options combine: HostError with
    // one line (exit status 2) when they cannot work.
    HostStages(const PrepareOptions& prepare, const TrackOptions& track);
    HostStages(const HostStages&) = delete;
    HostStages& operator=(const HostStages&) = delete;

    // The run's frame size (its first frame's, which the plugin's instance has) and the input's
    // frame interval in seconds. A mask, a background image or corners that do not fit the size
    // are refused here: HostError, one line, exit status 2.
    void begin(cv::Size frame, double framePeriod);
    cv::Size frameSize() const { return size_; }

    // ---- Analysis thread, once a frame

    // The picture the plugin is shown for this input frame (top-down BGR): the input itself while
    // the preparation has nothing to do. A frame of another size than the run's is scaled to the
    // run's size first, and the background is dropped and learnt again, with a warning.
    const cv::Mat& prepare(const cv::Mat& input, double seconds, long frameNumber);
    // Whether the last prepare() made a picture of its own (prepared() holds it).
    bool preparing() const { return preparing_; }
    // The last input frame at the run's size: the frame itself, or scaled to it (valid as long as
    // the frame given to prepare()).
    const cv::Mat& atRunSize() const { return *atRunSize_; }
    const cv::Mat& prepared() const { return preparation_.prepared(); }

    // Selection, tracker and screen on a processed frame's blobs (their on-screen geometry).
    void track(const FrameRecord& record, const BlobColumns& columns, const std::vector<hostkit::ScreenBlob>& screen, double timestamp);
    // Per blob of the last frame, in the plugin's order: selected, and the track it continues.
    const std::vector<BlobVerdict>& verdicts() const;
    // The confirmed tracks alive after the last frame, by identity, with their screen places.
    const std::vector<ScreenTrack>& tracks() const;

    // Warnings since the last call, one line each.
    std::vector<std::string> takeWarnings();

    // ---- Live settings

    // Any thread: "" or why the value cannot be taken, one line that names the setting.
    std::string refusal(const HostSettingInfo& setting, double value) const;
    // Any thread: "" or why the run cannot relearn (it has no background).
    std::string relearnRefusal() const;
    // Analysis thread, between two frames: takes a value refusal() let pass; answers the value and
    // text in effect.
    hostkit::ParameterValue apply(const HostSettingInfo& setting, double value);
    // Analysis thread: the background learnt again from the next frame on; answers the background's
    // state as velsark-host/background.
    hostkit::ParameterValue relearn();
    // Analysis thread: every setting's value and text in effect, in the table's order.
    std::vector<hostkit::ParameterValue> values() const;

    // ---- What the run says about them
    // The settings as the run started with them (changes while running are recorded with their
    // frames, and values() has them as they stand).
    const PrepareSettings& prepareSettings() const { return startPrepare_; }
    const TrackRunSettings& trackSettings() const { return startTrack_; }
    const PrepareStatistics& prepareStatistics() const { return preparation_.statistics(); }
    PrepareState prepareState() const { return preparation_.state(); }
    const TrackingStatistics& trackingStatistics() const { return tracking_; }
    const SizeChangeStatistics& sizeChanges() const { return sizeChanges_; }
    long relearns() const { return relearns_; }
    // The calibration in use, and the option that gives it ("" without corners).
    const std::optional<ScreenCorners>& corners() const { return track_.screenCorners; }
    std::string cornersOption() const;

private:
    hostkit::ParameterValue valueOf(const HostSettingInfo& setting) const;

    Preparation preparation_;
    TrackOptions track_;  // the selection as it stands
    PrepareSettings startPrepare_;
    TrackRunSettings startTrack_;
    cv::Size size_;
    double framePeriod_ = 0.0;
    std::optional<TrackStage> stage_;
    std::vector<StageBlob> blobs_;
    cv::Mat scaled_;
    const cv::Mat* atRunSize_ = &scaled_;
    std::optional<cv::Size> lastInputSize_;
    bool preparing_ = false;
    long relearns_ = 0;
    bool relearnPending_ = false;  // asked for, to start at the next frame
    TrackingStatistics tracking_;
    SizeChangeStatistics sizeChanges_;
    std::vector<std::string> warnings_;
};

}  // namespace velsark::host
