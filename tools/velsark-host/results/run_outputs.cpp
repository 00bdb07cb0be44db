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
                       cv::Size size, hostkit::BitDepth depth, double fps, DecoderMessages& messages)
    : folder_(results.temporary()),
      shown_(results.out().string()),
      size_(size),
      depth_(depth),
      frames_(makeFrameWriter(frames, folder_, shown_, size, fps, &messages)),
      spreads_(folder_, shown_, names),
      columns_(names),
      blobs_(folder_, shown_, columns_),
      statistics_(names, size),
      minTrackFrames_(minTrackFrames) {}

std::shared_ptr<hostkit::HostFrame> RunOutputs::hostFrameAfter(std::shared_ptr<hostkit::HostFrame> last) {
    if (!frames_->wantsFrames() && last) return last;
    if (auto free = frames_->recycled()) return free;
    return std::make_shared<hostkit::HostFrame>(static_cast<uint32_t>(size_.width), static_cast<uint32_t>(size_.height), depth_);
}

void RunOutputs::frameDone(const ProcessedFrame& frame) {
    const FrameRecord& record = frame.record;
    if (frames_->wantsFrames()) frames_->write(frame.returned);
    spreads_.write(record, frame.changes);
    blobs_.write(record, columns_.holes(record), frame.screen);
    statistics_.frameDone(frame);
}

std::vector<std::string> RunOutputs::finish(const hostkit::HostFrame& last) {
    frames_->finish();
    spreads_.finish();
    blobs_.finish();
    std::vector<unsigned char> png;
    if (!cv::imencode(".png", statistics_.tracks().draw(last.picture(), minTrackFrames_), png))
        throw HostError("cannot encode " + shown_ + "/tracks.png");
    writeWholeFile(folder_ / "tracks.png", shown_ + "/tracks.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    std::vector<std::string> files;
    if (!frames_->fileName().empty()) files.push_back(frames_->fileName());
    files.insert(files.end(), {SpreadsWriter::kFileName, BlobsWriter::kFileName, "tracks.png", kManifestName});
    return files;
}

}  // namespace velsark::host
