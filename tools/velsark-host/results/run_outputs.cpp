// The run's files side by side: each frame goes to every writer in turn, and the end completes them.
#include "run_outputs.h"

#include "output_file.h"
#include "report/report.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <string_view>

namespace velsark::host {

// Feeds each processed frame to the statistics first and then, while recording lasts, to the frame
// writer and the lines writer. In real time a lack of room in either writer ends the recording for
// good, but the statistics go on counting, so they may cover more frames than the files. finish()
// comes after the last frame: it completes both writers, draws the tracks gathered by the
// statistics into tracks.png and returns the list of files.
RunStatistics::RunStatistics(const std::vector<std::string>& names, cv::Size size)
    : columns_(names), tracks_(columns_, size), hostTracks_(columns_, size, "track") {}

void RunStatistics::frameDone(const ProcessedFrame& frame) {
    const FrameRecord& record = frame.record;
    tracks_.add(record, frame.scaledValues);
    const size_t blobs = columns_.blobCount(record);
    // One staged frame is enough to set this for the rest of the run, and with it the choice of
    // tracks that tracks.png draws.
    tracked_ = tracked_ || frame.staged;
    hostTracks_.addTracked(record.number, frame.verdicts, frame.screen);
    // Without the host's stages every blob counts as selected: 5 blobs give 5, while a staged
    // frame with 5 verdicts of which 3 are selected gives 3.
    size_t selected = blobs;
    if (frame.staged) selected = static_cast<size_t>(std::count_if(frame.verdicts.begin(), frame.verdicts.end(), [](const BlobVerdict& v) { return v.selected; }));
    // A negative id column means the plugin puts out no identifiers, so an empty list is passed
    // instead of indexing the outputs.
    statistics_.addFrame(blobs, columns_.id >= 0 ? record.outputs[columns_.id] : std::vector<float>{}, frame.pluginSeconds);
    statistics_.addStages(selected, frame.tracks.size(), frame.prepareSeconds, frame.trackSeconds);
}

// Members are initialised in the order the class declares them, so the folder and shown name must
// stay declared ahead of the two writers built from them.
RunOutputs::RunOutputs(const ResultsFolder& results, FramesOutput frames, FramesOf of, long minTrackFrames, const std::vector<std::string>& names,
                       cv::Size size, hostkit::BitDepth depth, double fps, DecoderMessages& messages, bool realtime)
    : folder_(results.temporary()),
      shown_(results.out().string()),
      size_(size),
      depth_(depth),
      of_(of),
      realtime_(realtime),
      frames_(makeFrameWriter(frames, folder_, shown_, size, fps, &messages)),
      lines_(folder_, shown_, names),
      statistics_(names, size),
      minTrackFrames_(minTrackFrames) {}

std::shared_ptr<hostkit::HostFrame> RunOutputs::hostFrameAfter(std::shared_ptr<hostkit::HostFrame> last) {
    // The last frame can be loaded again only when the writer was not handed it: no frames are
    // wanted, recording has stopped, or the writer gets separate prepared pictures. Otherwise the
    // writer may still be reading it. On the first call there may be no last frame, and one is
    // made.
    if ((!frames_->wantsFrames() || !recording() || of_ == FramesOf::kPrepared) && last) return last;
    return freeFrame();
}

std::shared_ptr<hostkit::HostFrame> RunOutputs::freeFrame() {
    if (auto free = frames_->recycled()) return free;
    return std::make_shared<hostkit::HostFrame>(static_cast<uint32_t>(size_.width), static_cast<uint32_t>(size_.height), depth_);
}

bool RunOutputs::wantsInput(std::chrono::steady_clock::time_point) {
    // Counted on every call, whatever the answer, so calls 0, 16, 32 and so on ask for the input.
    const bool forTracks = asked_++ % kInputEvery == 0;
    return forTracks || (of_ == FramesOf::kPrepared && frames_->wantsFrames() && recording());
}

// The picture the plugin was shown, in a host frame of the writer's own: the loop's frame holds
// what the plugin returned.
std::shared_ptr<hostkit::HostFrame> RunOutputs::preparedFrame(const ProcessedFrame& frame) {
    std::shared_ptr<hostkit::HostFrame> picture = freeFrame();
    if (frame.prepared) picture->load(*frame.prepared);
    return picture;
}

// Both writers take the frame or neither does, so that the files always hold the same frames. Only
// this thread queues, so room seen here is still there a moment later.
void RunOutputs::frameDone(const ProcessedFrame& frame) {
    statistics_.frameDone(frame);
    // A deep copy, since the picture must last until finish(). When the plugin was shown the input
    // itself nothing is kept, and finish() draws over the last returned frame.
    if (frame.input != nullptr && frame.prepared != nullptr && frame.prepared != frame.input) frame.input->copyTo(lastInput_);
    if (!recording()) return;
    // Formatted before the room checks, because the lines writer is asked about the exact number
    // of bytes.
    FrameLines lines = lines_.blank();
    lines.assign(frame);
    const bool video = frames_->wantsFrames();
    if (realtime_) {
        if (video && !frames_->hasRoom()) return stopRecording(frame.record.number, "the video's encoder fell behind");
        if (!lines_.hasRoom(lines.bytes())) return stopRecording(frame.record.number, "the disk fell behind the spreads and blobs");
    }
    if (video) frames_->write(of_ == FramesOf::kPrepared ? preparedFrame(frame) : frame.returned);
    lines_.offer(std::move(lines), true);
    ++recorded_;
}

void RunOutputs::stopRecording(long frame, std::string why) {
    // A frame number of zero or more turns recording() off, and nothing sets it back, so the files
    // end without gaps. The message below reads stop_.why because why has been moved from.
    stop_ = {frame, std::move(why)};
    warn("recording stopped at frame " + std::to_string(frame) + ": " + stop_.why +
         "; the live outputs go on, and the results will hold the frames before it");
}

std::vector<std::string> RunOutputs::finish(const hostkit::HostFrame& last) {
    frames_->finish();
    lines_.finish();
    std::vector<unsigned char> png;
    const cv::Mat under = lastInput_.empty() ? last.picture() : lastInput_;
    if (!cv::imencode(".png", statistics_.drawnTracks().draw(under, minTrackFrames_), png))
        throw HostError("cannot encode " + shown_ + "/tracks.png");
    writeWholeFile(folder_ / "tracks.png", shown_ + "/tracks.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    std::vector<std::string> files = frames_->files();
    // The manifest is listed although it does not exist yet: the caller writes it last, with this
    // list in it.
    files.insert(files.end(), {SpreadsWriter::kFileName, BlobsWriter::kFileName, "tracks.png", kManifestName});
    return files;
}

}  // namespace velsark::host
