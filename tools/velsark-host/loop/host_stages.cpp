// The host's stages for one run, their settings by name, and a frame size that changes.
#include "host_stages.h"

#include "report/report.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace velsark::host {
namespace {

// The ranges are the command-line options' own (prepare_options.cpp, track_options.cpp).
const std::vector<HostSettingInfo> kTable = {
    {HostSetting::kBlur, "velsark-host/blur", "--blur", "continuous", 0.0, 50.0, 0.0, "Gaussian sigma in pixels before the threshold (0: off)"},
    {HostSetting::kHighpass, "velsark-host/highpass", "--highpass", "whole", 0.0, 1000.0, 1.0,
     "radius in pixels of the mean subtracted (0: off)"},
    {HostSetting::kAmplify, "velsark-host/amplify", "--amplify", "continuous", 0.0, 255.0, 0.0, "gain after the high-pass, above 0 (1: off)"},
    {HostSetting::kLearnRate, "velsark-host/learn-rate", "--learn-rate", "continuous", 0.0, 0.99, 0.0,
     "adaptive background: share of the model renewed per second"},
    {HostSetting::kMinArea, "velsark-host/min-area", "--min-area", "continuous", 0.0, 1e9, 0.0, "smallest blob selected, in pixels"},
    {HostSetting::kMaxArea, "velsark-host/max-area", "--max-area", "continuous", 0.0, 1e9, 0.0,
     "largest blob selected, in pixels (the frame's area or more: no limit)"},
    {HostSetting::kHoles, "velsark-host/holes", "--holes", "switch", 0.0, 1.0, 1.0, "1: the borders of holes are selected, 0: they are not"},
    {HostSetting::kBackground, kBackgroundSettingName, "--background", "state", 0.0, 0.0, 0.0,
     "the background's state (off, learning, ready), read only; its value counts the relearns; /velsark/relearn learns it again"},
};

std::string sizeText(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

std::string number(double v) { return hostkit::floatText(static_cast<float>(v)); }

hostkit::ParameterValue valueText(const HostSettingInfo& s, double value, std::string display) {
    return {s.name, static_cast<float>(value), std::move(display)};
}

}  // namespace

const std::vector<HostSettingInfo>& hostSettingTable() { return kTable; }

const HostSettingInfo* findHostSetting(std::string_view name) {
    for (const HostSettingInfo& s : kTable)
        if (name == s.name) return &s;
    return nullptr;
}

// The start settings are taken here, before apply() can change anything. Members are initialised
// in the order the class declares them, so preparation_ has to be declared ahead of startPrepare_,
// which reads it.
HostStages::HostStages(const PrepareOptions& prepare, const TrackOptions& track)
    : preparation_(prepare), track_(track), startPrepare_(preparation_.settings()), startTrack_(describe(track)) {}

void HostStages::begin(cv::Size frame, double framePeriod) {
    size_ = frame;
    framePeriod_ = framePeriod;
    preparation_.checkSize(frame);
    // Both checks against the frame size come before the stage is built. Settings the stage itself
    // rejects arrive as invalid_argument and are turned into the same usage error, so the caller
    // handles one kind of exception.
    if (const std::string problem = checkAgainstFrame(track_, frame); !problem.empty()) throw HostError(problem, kExitUsage);
    try {
        stage_.emplace(track_, frame, framePeriod);
    } catch (const std::invalid_argument& error) {
        throw HostError(error.what(), kExitUsage);
    }
}

// The result may be the input itself, scaled_ or an image of the preparation, so it holds only
// while the input lives and until the next call. The same goes for atRunSize_, which points at the
// input or at scaled_.
const cv::Mat& HostStages::prepare(const cv::Mat& input, double seconds, long frameNumber) {
    const cv::Mat* frame = &input;
    const bool resized = input.size() != size_;
    // The comparison is with the previous input, not with the run's size, so a lasting change is
    // reported once. In a 640x480 run, the inputs 640x480, 320x240, 320x240, 640x480 count two
    // changes and two scaled frames. The first input has no predecessor and is never a change.
    if (lastInputSize_ && input.size() != *lastInputSize_) {
        // The plugin's instance, the result files and the corners are made for the run's size: the
        // frame is scaled to it. What was learnt of the scene belongs to the old picture.
        ++sizeChanges_.changes;
        if (sizeChanges_.firstFrame < 0) sizeChanges_.firstFrame = frameNumber;
        const bool background = preparation_.options().mode() != BackgroundMode::kNone;
        // This calls the preparation directly and not relearn() of this class, so relearns_, the
        // background setting's value, does not count it. It comes before prepare() below, so the
        // new size's first frame is no longer compared with the old background.
        if (background) preparation_.relearn();
        warnings_.push_back("frame " + std::to_string(frameNumber) + " is " + sizeText(input.size()) + " after " + sizeText(*lastInputSize_) +
                            (resized ? ": it is scaled to the run's " + sizeText(size_) + " (the size of its first frame)"
                                     : ": the run's own size again, as its first frame") +
                            (background ? ", and the background is dropped and learnt again" : ""));
    }
    lastInputSize_ = input.size();
    if (resized) {
        // The frame is stretched to the run's size whatever its proportions; no border is added.
        cv::resize(input, scaled_, size_, 0, 0, cv::INTER_AREA);
        frame = &scaled_;
        ++sizeChanges_.scaled;
    }
    atRunSize_ = frame;
    const cv::Mat& shown = preparation_.prepare(*frame, seconds);
    relearnPending_ = false;
    // The comparison is of addresses: when the preparation hands back the very image it was given,
    // nothing was done to it.
    preparing_ = &shown != frame;
    for (std::string& w : preparation_.takeWarnings()) warnings_.push_back(std::move(w));
    return shown;
}

void HostStages::track(const FrameRecord& record, const BlobColumns& columns, const std::vector<hostkit::ScreenBlob>& screen, double timestamp) {
    if (!stage_) throw std::logic_error("host stages: track() before begin()");
    const double w = size_.width, h = size_.height;
    std::vector<std::optional<bool>> holes;
    // The outlines are walked only when holes are to be left out. Otherwise the list stays empty
    // and every blob below gets none as its hole flag.
    if (track_.selection.holes == Holes::kExclude) holes = columns.holes(record);
    blobs_.resize(screen.size());
    for (size_t d = 0; d < screen.size(); ++d) {
        const hostkit::ScreenBlob& s = screen[d];
        // The area comes as a share of the frame and leaves in pixels, the unit of the area
        // limits: 0.01 of 640x480 is 3072. The list of holes can be shorter than the list of
        // blobs, hence the test of d.
        blobs_[d] = {hostkit::centrePixels(s, size_.width, size_.height), s.area * w * h, d < holes.size() ? holes[d] : std::nullopt};
    }
    // Verdicts and living tracks are read only after this call, since they are its results for the
    // present frame. A track number of 0 in a verdict means the blob belongs to no track.
    stage_->process(blobs_, timestamp);
    ++tracking_.frames;
    tracking_.blobs += screen.size();
    for (const BlobVerdict& v : stage_->verdicts()) {
        tracking_.selected += v.selected;
        tracking_.tracked += v.track != 0;
    }
    tracking_.mostAlive = std::max(tracking_.mostAlive, stage_->alive().size());
    for (const ScreenTrack& t : stage_->alive()) tracking_.confirmed = std::max(tracking_.confirmed, t.track.id);
}

// Before begin() there is no stage, and a static empty list stands in so that the returned
// reference stays valid.
const std::vector<BlobVerdict>& HostStages::verdicts() const {
    static const std::vector<BlobVerdict> none;
    return stage_ ? stage_->verdicts() : none;
}

const std::vector<ScreenTrack>& HostStages::tracks() const {
    static const std::vector<ScreenTrack> none;
    return stage_ ? stage_->alive() : none;
}

std::vector<std::string> HostStages::takeWarnings() {
    std::vector<std::string> taken;
    taken.swap(warnings_);
    return taken;
}

std::string HostStages::relearnRefusal() const {
    if (preparation_.options().mode() == BackgroundMode::kNone)
        return "the run has no background to learn again (it runs with --background none)";
    return {};
}

// An empty string means the value is accepted. Non-finite values go first, so the comparisons
// below never meet NaN. Cases that break still go through the common range check at the end; the
// gain returns early because its lower bound is excluded, so 0 is refused although the table's
// minimum is 0.
std::string HostStages::refusal(const HostSettingInfo& s, double value) const {
    const std::string name = s.name;
    const std::string got = ", got " + number(value);
    if (!std::isfinite(value)) return name + ": expects a finite number";
    switch (s.setting) {
        case HostSetting::kBackground: return name + " is read only: learn the background again with /velsark/relearn";
        case HostSetting::kLearnRate:
            if (preparation_.options().mode() != BackgroundMode::kAdaptive)
                return name + ": the run's background is " + backgroundModeName(preparation_.options().mode()) + ", not adaptive";
            break;
        case HostSetting::kAmplify:
            if (!(value > 0.0 && value <= s.max)) return name + ": expects a gain above 0 and at most 255" + got;
            return {};
        case HostSetting::kHighpass:
        case HostSetting::kHoles:
            if (value != std::floor(value)) return name + ": expects a whole number" + got;
            break;
        default: break;
    }
    if (value < s.min || value > s.max) return name + ": expects " + number(s.min) + " to " + number(s.max) + got;
    return {};
}

// No range is tested here, so the value must already have passed refusal(); the cast of the
// high-pass radius to int relies on that. The result is read back through valueOf() and shows what
// is now in force.
hostkit::ParameterValue HostStages::apply(const HostSettingInfo& s, double value) {
    switch (s.setting) {
        case HostSetting::kBlur: preparation_.setBlur(value); break;
        case HostSetting::kHighpass: preparation_.setHighpass(static_cast<int>(value)); break;
        case HostSetting::kAmplify: preparation_.setAmplify(value); break;
        case HostSetting::kLearnRate: preparation_.setLearnRate(value); break;
        case HostSetting::kMinArea: track_.selection.minArea = value; break;
        // For a 640x480 run, 307200 becomes infinity and 307199 stays a limit. While size_ is
        // still empty the value is kept as given.
        case HostSetting::kMaxArea:
            // No blob is larger than the frame: a limit at its area or above is none.
            track_.selection.maxArea = size_.area() > 0 && value >= static_cast<double>(size_.area()) ? std::numeric_limits<double>::infinity() : value;
            break;
        case HostSetting::kHoles: track_.selection.holes = value != 0.0 ? Holes::kInclude : Holes::kExclude; break;
        case HostSetting::kBackground: break;
    }
    // Before begin() the change rests in track_, from which begin() builds the stage.
    if (stage_) stage_->setSelection(track_.selection);
    return valueOf(s);
}

// Whether the run has a background at all is for relearnRefusal() to say beforehand. The pending
// flag makes the state read "learning" until the next prepare(). The background entry must stay
// last in kTable, as it is fetched by position.
hostkit::ParameterValue HostStages::relearn() {
    preparation_.relearn();
    ++relearns_;
    relearnPending_ = true;
    return valueOf(kTable.back());
}

hostkit::ParameterValue HostStages::valueOf(const HostSettingInfo& s) const {
    const PrepareOptions& p = preparation_.options();
    const SelectionSettings& sel = track_.selection;
    // Passing nullptr as the word for zero makes 0 show as "0 px", for settings where 0 does not
    // mean off.
    const auto pixels = [](double v, const char* zero) { return v == 0.0 && zero ? std::string(zero) : number(v) + " px"; };
    switch (s.setting) {
        case HostSetting::kBlur: return valueText(s, p.blurSigma, pixels(p.blurSigma, "off"));
        case HostSetting::kHighpass: return valueText(s, p.highpassRadius, pixels(p.highpassRadius, "off"));
        case HostSetting::kAmplify: return valueText(s, p.amplifyGain, p.amplifyGain == 1.0 ? "off" : "x" + number(p.amplifyGain));
        case HostSetting::kLearnRate:
            if (p.mode() != BackgroundMode::kAdaptive) return valueText(s, 0.0, "unused (no adaptive background)");
            return valueText(s, p.learnRateOrDefault(), number(p.learnRateOrDefault()) + " a second");
        case HostSetting::kMinArea: return valueText(s, sel.minArea, pixels(sel.minArea, nullptr));
        case HostSetting::kMaxArea:
            // Infinity is reported as the frame's area, a finite number that apply() turns back
            // into no limit when it is sent again.
            if (!std::isfinite(sel.maxArea)) return valueText(s, size_.area(), "no limit");
            return valueText(s, sel.maxArea, pixels(sel.maxArea, nullptr));
        case HostSetting::kHoles: return valueText(s, sel.holes == Holes::kInclude ? 1.0 : 0.0, sel.holes == Holes::kInclude ? "include" : "exclude");
        case HostSetting::kBackground:
            return valueText(s, static_cast<double>(relearns_), relearnPending_ ? "learning" : prepareStateName(preparation_.state()));
    }
    return valueText(s, 0.0, "");
}

std::vector<hostkit::ParameterValue> HostStages::values() const {
    std::vector<hostkit::ParameterValue> all;
    all.reserve(kTable.size());
    for (const HostSettingInfo& s : kTable) all.push_back(valueOf(s));
    return all;
}

std::string HostStages::cornersOption() const { return track_.screenCorners ? screenCornersOption(*track_.screenCorners) : std::string(); }

}  // namespace velsark::host
