// What a run leaves behind, fed frame by frame by the run loop: the result files (the returned
// frames, spreads.jsonl, blobs.csv, tracks.png) written into the results folder's temporary folder
// and finished together at the end, and the statistics the summary needs, which a run without files
// gathers too. The manifest is written last, by the caller, once the run's facts are known.
//
// The files are written on threads of their own behind bounded queues (LinesWriter, FrameWriter).
// In line, the loop waits for room, so every frame is written. In real time it never waits: when a
// queue is full the recording stops at that frame, the files keep every frame before it, and the run
// with its live outputs goes on (RecordingStop says so).
#pragma once

#include "frame_writer.h"
#include "lines_writer.h"
#include "loop/loop.h"
#include "results_folder.h"
#include "summary.h"
#include "tracks.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velsark::host {

// Blobs and identifiers per frame, the plugin's identifier tracks and the host tracker's tracks.
class RunStatistics : public FrameConsumer {
public:
    RunStatistics(const std::vector<std::string>& outputNames, cv::Size size);
    void frameDone(const ProcessedFrame& frame) override;
    const FrameStatistics& statistics() const { return statistics_; }
    const Tracks& tracks() const { return tracks_; }
    const Tracks& hostTracks() const { return hostTracks_; }
    // Whether the host's stages judged the blobs (the tracker ran).
    bool tracked() const { return tracked_; }
    // What tracks.png draws: the tracker's tracks when it ran, else the plugin's IDs.
    const Tracks& drawnTracks() const { return tracked_ ? hostTracks_ : tracks_; }

private:
    BlobColumns columns_;
    Tracks tracks_, hostTracks_;
    FrameStatistics statistics_;
    bool tracked_ = false;
};

// Where the recording stopped in real time, because the files' writers fell behind.
struct RecordingStop {
    long frame = -1;  // the first frame not recorded; -1 while every frame is
    std::string why;
};

// The frame files go into `results`, which must outlive the object. HostError when a file cannot be
// made or written. `realtime`: never wait for the writers; stop recording instead.
class RunOutputs : public FrameConsumer {
public:
    RunOutputs(const ResultsFolder& results, FramesOutput frames, FramesOf of, long minTrackFrames, const std::vector<std::string>& outputNames,
               cv::Size size, hostkit::BitDepth depth, double framesPerSecond, DecoderMessages& messages, bool realtime);

    // A host frame to load the next input frame into: one the frame writer is done with, a new one
    // while it holds them all, or the last one again when it keeps none.
    std::shared_ptr<hostkit::HostFrame> hostFrameAfter(std::shared_ptr<hostkit::HostFrame> last);
    // With --frames-of prepared, the input for a frame whose picture the preparation left as it was;
    // and every kInputEvery frames the camera's picture, for tracks.png when the plugin was shown a
    // prepared one (its returned frames are the preparation's gray, not the scene).
    bool wantsInput(std::chrono::steady_clock::time_point now) override;
    static constexpr long kInputEvery = 16;
    void frameDone(const ProcessedFrame& frame) override;
    // Completes every file, tracks.png drawn over the last frame (over the latest input picture kept,
    // at most kInputEvery frames old, when the plugin was shown prepared pictures); answers the names
    // of the files the folder will hold, the manifest's among them, relative to the folder.
    std::vector<std::string> finish(const hostkit::HostFrame& last);

    const RunStatistics& statistics() const { return statistics_; }
    double encodeSeconds() const { return frames_->encodeSeconds(); }
    // Seconds the loop waited for room: for the encoder, and for the lines' writer.
    double waitSeconds() const { return frames_->waitSeconds(); }
    double linesWaitSeconds() const { return lines_.waitSeconds(); }
    // Frames in the files.
    long recorded() const { return recorded_; }
    const RecordingStop& recordingStop() const { return stop_; }

private:
    bool recording() const { return stop_.frame < 0; }
    std::shared_ptr<hostkit::HostFrame> freeFrame();
    std::shared_ptr<hostkit::HostFrame> preparedFrame(const ProcessedFrame& frame);
    void stopRecording(long frame, std::string why);

    std::filesystem::path folder_;
    std::string shown_;
    cv::Size size_;
    hostkit::BitDepth depth_;
    FramesOf of_;
    bool realtime_;
    std::unique_ptr<FrameWriter> frames_;
    LinesWriter lines_;
    RunStatistics statistics_;
    long minTrackFrames_;
    long recorded_ = 0;
    RecordingStop stop_;
    long asked_ = 0;     // wantsInput() calls
    cv::Mat lastInput_;  // the latest input picture of a prepared frame, top-down BGR
};

}  // namespace velsark::host
