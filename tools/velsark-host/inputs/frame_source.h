// Where frames come from: a video file, one image, a folder or glob of images, the built-in scene or
// the walkers scene, a V4L2 camera or a stream that FFmpeg opens (udp://, rtsp://, http://, tcp://,
// ...). A video, a camera or a stream whose frames change size hands them on at their new size.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velsark::host {

class DecoderMessages;

struct SourceFrame {
    cv::Mat picture;                   // top-down 8-bit BGR, of the source's size
    std::optional<double> ownSeconds;  // the frame's time on the input's own clock, when it has one;
                                       // for a camera or a stream, the time it was captured
    std::optional<double> streamSeconds;  // a stream's presentation time for it, when it has one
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
    virtual const char* kind() const = 0;  // "video", "images", "scene", "camera" or "stream"
    virtual std::string path() const { return {}; }
    virtual long failedReads() const { return 0; }
    virtual long skippedImages() const { return 0; }
    // A camera or a stream: frames come at the sender's pace and are stamped when captured.
    virtual bool live() const { return false; }
    // Starts again from the first frame (--loop); false for an input that cannot.
    virtual bool rewind() { return false; }
    // next() answered false because no frame came within the read timeout: the stream stopped.
    virtual bool stalled() const { return false; }
};

struct SourceRequest {
    std::string input;   // empty: the built-in scene
    long sceneFrames;    // frames of the built-in scene, or of the scene the input names
    DecoderMessages* messages;
    // Files never read as input (the run's own results): left out of folders and globs, refused when
    // named on their own.
    std::function<bool(const std::filesystem::path&)> excluded;
    double openTimeout = 5.0;  // seconds to open a camera or a stream and get its first frame
    double readTimeout = 5.0;  // seconds a camera or a stream may take for a frame before it counts as stopped
};

// What --input names: "camera:N", a path to a device, or a URL ("scheme://..."); "scene:NAME", a
// scene drawn by the host.
bool namesCamera(const std::string& input);
bool namesStream(const std::string& input);
bool namesScene(const std::string& input);
inline constexpr const char* kScenePrefix = "scene:";
inline constexpr const char* kWalkersScene = "scene:walkers";
// Frames of the scene an input names (the built-in scene's for any other input).
long sceneLength(const std::string& input);

// Throws HostError when the input is missing, unreadable or holds no usable frame, or is a file that
// `excluded` names (a usage error); for a camera or a stream, also when it is not one or gives no
// frame within the open timeout.
std::unique_ptr<FrameSource> openFrameSource(const SourceRequest& request);

// File names in natural order: runs of digits compare by their value, so frame2 comes before frame10.
bool naturalLess(const std::string& a, const std::string& b);

}  // namespace velsark::host
