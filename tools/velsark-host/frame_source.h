// Where frames come from: a video file, one image, a folder or glob of images, or the built-in scene.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vhost {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next top-down 8-bit BGR frame, false at the end. Every frame has the first frame's size.
    virtual bool next(cv::Mat& frame) = 0;
    virtual cv::Size size() const = 0;
    // Frames in the whole input, when the input knows it.
    virtual std::optional<long> total() const = 0;
    virtual double framesPerSecond() const = 0;
    virtual std::string describe() const = 0;
};

// An empty input selects the built-in scene of sceneFrames frames. Throws HostError when the input is
// missing, unreadable or holds no frame.
std::unique_ptr<FrameSource> openFrameSource(const std::string& input, long sceneFrames);

}  // namespace vhost
