// The run's files side by side: each frame goes to every writer in turn, and the end completes them.
#include "run_outputs.h"

#include "output_file.h"
#include "report/report.h"

#include <opencv2/imgcodecs.hpp>

#include <string_view>

namespace velsark::host {

RunStatistics::RunStatistics(const std::vector<std::string>& names, cv::Size size) : columns_(names), tracks_(columns_, size) {}

void RunStatistics::frameDone(const ProcessedFrame& frame) {
    const FrameRecord& record = frame.record;
    tracks_.add(record, frame.scaledValues);
    statistics_.addFrame(columns_.blobCount(record), columns_.id >= 0 ? record.outputs[columns_.id] : std::vector<float>{},
                         frame.pluginSeconds);
}

RunOutputs::RunOutputs(const ResultsFolder& results, FramesOutput frames, long minTrackFrames, const std::vector<std::string>& names,
                       cv::Size size, hostkit::BitDepth depth, double fps, DecoderMessages& messages, bool realtime)
    : folder_(results.temporary()),
      shown_(results.out().string()),
      size_(size),
      depth_(depth),
      realtime_(realtime),
      frames_(makeFrameWriter(frames, folder_, shown_, size, fps, &messages)),
      lines_(folder_, shown_, names),
      statistics_(names, size),
      minTrackFrames_(minTrackFrames) {}

std::shared_ptr<hostkit::HostFrame> RunOutputs::hostFrameAfter(std::shared_ptr<hostkit::HostFrame> last) {
    if ((!frames_->wantsFrames() || !recording()) && last) return last;
    if (auto free = frames_->recycled()) return free;
    return std::make_shared<hostkit::HostFrame>(static_cast<uint32_t>(size_.width), static_cast<uint32_t>(size_.height), depth_);
}

// Both writers take the frame or neither does, so that the files always hold the same frames. Only
// this thread queues, so room seen here is still there a moment later.
void RunOutputs::frameDone(const ProcessedFrame& frame) {
    statistics_.frameDone(frame);
    if (!recording()) return;
    FrameLines lines = lines_.blank();
    lines.assign(frame);
    const bool video = frames_->wantsFrames();
    if (realtime_) {
        if (video && !frames_->hasRoom()) return stopRecording(frame.record.number, "the video's encoder fell behind");
        if (!lines_.hasRoom(lines.bytes())) return stopRecording(frame.record.number, "the disk fell behind the spreads and blobs");
    }
    if (video) frames_->write(frame.returned);
    lines_.offer(std::move(lines), true);
    ++recorded_;
}

void RunOutputs::stopRecording(long frame, std::string why) {
    stop_ = {frame, std::move(why)};
    warn("recording stopped at frame " + std::to_string(frame) + ": " + stop_.why +
         "; the live outputs go on, and the results will hold the frames before it");
}

std::vector<std::string> RunOutputs::finish(const hostkit::HostFrame& last) {
    frames_->finish();
    lines_.finish();
    std::vector<unsigned char> png;
    if (!cv::imencode(".png", statistics_.tracks().draw(last.picture(), minTrackFrames_), png))
        throw HostError("cannot encode " + shown_ + "/tracks.png");
    writeWholeFile(folder_ / "tracks.png", shown_ + "/tracks.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    std::vector<std::string> files = frames_->files();
    files.insert(files.end(), {SpreadsWriter::kFileName, BlobsWriter::kFileName, "tracks.png", kManifestName});
    return files;
}

}  // namespace velsark::host
