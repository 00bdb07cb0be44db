// Tracks: each identifier's centres over consecutive frames, cut where the centre jumps further than
// the jump measure allows; the identifier is the plugin's ID, or the host tracker's track. And
// tracks.png, the last returned frame with the tracks of at least a given length drawn on it,
// labelled at their ends, with a legend under it.
#pragma once

#include "hostkit.h"
#include "loop/loop.h"

#include <opencv2/core.hpp>

#include <map>
#include <vector>

namespace velsark::host {

struct Track {
    long id = 0;
    long firstFrame = 0, lastFrame = 0;
    std::vector<cv::Point2d> centres;  // top-down pixels, one a frame
    long frames() const { return static_cast<long>(centres.size()); }
};

class Tracks {
public:
    // label: what the identifiers are, as the legend names them ("ID", "track").
    Tracks(const BlobColumns& columns, cv::Size frameSize, std::string label = "ID");
    // The plugin's IDs at its published centres. scaledCentres: its "Scaled Values" was on.
    void add(const FrameRecord& record, bool scaledCentres);
    // The host's tracks: every blob that continues one, at its on-screen centre.
    void addTracked(long frame, const std::vector<BlobVerdict>& verdicts, const std::vector<hostkit::ScreenBlob>& screen);

    const std::vector<Track>& all() const { return tracks_; }
    // Steps of an identifier from one frame to the next that were longer than the jump measure.
    long jumps() const { return jumps_; }
    const hostkit::JumpMeasure& jumpMeasure() const { return jump_; }
    cv::Size frameSize() const { return size_; }
    // The longest tracks, longest first (the earlier of two equal ones first).
    std::vector<const Track*> longest(size_t count) const;

    // The picture of tracks.png: tracks of at least minFrames frames over the last frame, dimmed,
    // with a legend in a band under it; of more than kMostDrawn, the longest, so that drawing takes
    // a bounded time at the end of a long run.
    static constexpr size_t kMostDrawn = 1000;
    cv::Mat draw(const cv::Mat& lastFrame, long minFrames) const;

    // Per identifier, the frames from its first appearance to its last (gaps included).
    std::vector<long> lifetimes() const;
    const std::string& label() const { return label_; }

private:
    void addPoint(long id, long frame, const cv::Point2d& at);

    BlobColumns columns_;
    cv::Size size_;
    std::string label_;
    hostkit::JumpMeasure jump_;
    std::vector<Track> tracks_;
    std::map<long, size_t> open_;  // identifier -> its latest track
    long jumps_ = 0;
};

}  // namespace velsark::host
