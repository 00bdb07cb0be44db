// Where frames come from: a video file, one image, a folder or glob of images, or the built-in scene.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vhost {

class DecoderMessages;

struct SourceFrame {
    cv::Mat picture;                   // top-down 8-bit BGR, of the source's size
    std::optional<double> ownSeconds;  // the frame's time on the input's own clock, when it has one
    std::string source;                // the image file it came from; empty for a video or the scene
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next frame, false at the end. A read that fails before the announced end is retried, and
    // images that cannot be used are skipped; both are counted.
    virtual bool next(SourceFrame& frame) = 0;
    virtual cv::Size size() const = 0;
    // Frames the input says it holds, when it says.
    virtual std::optional<long> announced() const = 0;
    virtual double framesPerSecond() const = 0;
    virtual bool hasOwnClock() const { return false; }
    virtual std::string describe() const = 0;
    virtual const char* kind() const = 0;  // "video", "images" or "scene"
    virtual std::string path() const { return {}; }
    virtual long failedReads() const { return 0; }
    virtual long skippedImages() const { return 0; }
};

struct SourceRequest {
    std::string input;   // empty: the built-in scene
    long sceneFrames;    // frames of the built-in scene
    DecoderMessages* messages;
    // Files never read as input (the run's own results).
    std::function<bool(const std::filesystem::path&)> excluded;
};

// Throws HostError when the input is missing, unreadable or holds no usable frame.
std::unique_ptr<FrameSource> openFrameSource(const SourceRequest& request);

// File names in natural order: runs of digits compare by their value, so frame2 comes before frame10.
bool naturalLess(const std::string& a, const std::string& b);

}  // namespace vhost
