// Where the returned frames go: one video file, numbered PNG files, or nowhere.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace vhost {

enum class FramesOutput { kVideo, kPng, kNone };

class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    virtual void write(const cv::Mat& frame) = 0;
    // Makes the output final; until then an interrupted run leaves nothing under the final name.
    virtual void finish() = 0;
    // What was written, for the summary; empty when nothing.
    virtual std::string describe() const = 0;
};

std::unique_ptr<FrameWriter> makeFrameWriter(FramesOutput kind, const std::filesystem::path& folder, cv::Size size,
                                             double framesPerSecond);

}  // namespace vhost
