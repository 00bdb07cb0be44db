// Messages of the decoders, kept off the terminal and counted: FFmpeg's through its log callback,
// those that image decoders print on stderr by capturing file descriptor 2 while an image decodes.
#pragma once

#include <functional>
#include <string>

namespace velsark::host {

class DecoderMessages {
public:
    // Installs the FFmpeg log callback for the life of the object (one at a time).
    DecoderMessages();
    ~DecoderMessages();
    DecoderMessages(const DecoderMessages&) = delete;
    DecoderMessages& operator=(const DecoderMessages&) = delete;

    // Takes FFmpeg's log again: OpenCV installs its own callback when it opens a video with
    // OPENCV_FFMPEG_LOGLEVEL or OPENCV_FFMPEG_DEBUG set.
    void takeFFmpegLog();
    // Runs `decode` with stderr captured, and counts the lines it printed.
    void captureStderr(const std::function<void()>& decode);
    // FFmpeg messages from this context (an encoder's) are not the decoders' and are not counted.
    void ignoreContext(const void* context);

    long count() const;
    // The first message, without its line break; empty when none came.
    std::string first() const;
    // The latest message, without its line break: why an input that just failed to open failed.
    std::string latest() const;
};

}  // namespace velsark::host
