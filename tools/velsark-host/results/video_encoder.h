// An MP4 video written through FFmpeg's libraries, every step's status checked: H.264 where the
// frame sides are even, MPEG-4 part 2 otherwise.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace velsark::host {

class DecoderMessages;

class VideoEncoder {
public:
    // Throws HostError when no encoder can be opened or the file cannot be made. `messages`, when
    // given, is told to leave the encoder's own log lines out of the decoders' count.
    VideoEncoder(const std::filesystem::path& file, std::string shownName, cv::Size size, double framesPerSecond,
                 DecoderMessages* messages = nullptr);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    enum class Rows { kTopFirst, kBottomFirst };
    // One 8-bit BGR or BGRA frame of the video's size, its rows in the given order; HostError with
    // the reason on failure.
    void write(const cv::Mat& frame, Rows rows = Rows::kTopFirst);
    // Flushes the encoder and completes the file.
    void finish();
    long frames() const { return frames_; }
    const char* codecName() const;

private:
    struct Av;
    // Hands a frame (null: the end) to the encoder and every packet it has ready to the muxer.
    void send(void* frame);
    [[noreturn]] void fail(const std::string& what, int code) const;
    std::unique_ptr<Av> av_;
    std::string shownName_;
    long frames_ = 0;
};

}  // namespace velsark::host
