// Where the returned frames go: one video file, numbered PNG files, or nowhere. Frames are encoded
// on a thread of their own behind a short queue, so that encoding overlaps the plugin's work.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace vhost {

class DecoderMessages;

enum class FramesOutput { kVideo, kPng, kNone };

class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    // Takes the frame (it is not copied; the caller leaves it alone). Throws HostError when an
    // earlier frame failed to encode or write.
    virtual void write(cv::Mat frame) = 0;
    // Waits for every frame and completes the output; HostError on failure.
    virtual void finish() = 0;
    // Whether write() wants frames at all.
    virtual bool wantsFrames() const = 0;
    // The file or folder written, relative to the results folder; empty when nothing.
    virtual std::string fileName() const = 0;
    // Seconds the encoding thread spent on frames, and the main thread waited for room in the queue.
    virtual double encodeSeconds() const = 0;
    virtual double waitSeconds() const = 0;
};

// `folder` is where the files are made, `shownFolder` its name in messages.
std::unique_ptr<FrameWriter> makeFrameWriter(FramesOutput kind, const std::filesystem::path& folder, const std::string& shownFolder,
                                             cv::Size size, double framesPerSecond, DecoderMessages* messages);

}  // namespace vhost
