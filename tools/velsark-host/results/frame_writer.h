// Where the returned frames go: one video file, numbered PNG files, or nowhere. A frame is handed
// over as the host buffer the plugin processed it in, and encoded on a thread of its own behind a
// bounded queue (kQueueFrames frames, at most kQueueBytes of pixels), so that encoding overlaps the
// plugin's work and no frame is copied on the way.
#pragma once

#include "hostkit.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velsark::host {

class DecoderMessages;

enum class FramesOutput { kVideo, kPng, kNone };
// Which picture they show (--frames-of): the one the plugin returned, or the one it was shown (the
// preparation's, before its threshold).
enum class FramesOf { kReturned, kPrepared };

class FrameWriter {
public:
    static constexpr size_t kQueueFrames = 32;
    static constexpr size_t kQueueBytes = size_t(128) << 20;

    virtual ~FrameWriter() = default;
    // Whether write() wants frames at all.
    virtual bool wantsFrames() const = 0;
    // Whether write() would take a frame now without waiting for room.
    virtual bool hasRoom() const { return true; }
    // Takes the processed host frame, waiting for room; the caller leaves it alone until recycled()
    // gives it back. Throws HostError when an earlier frame failed to encode or write.
    virtual void write(std::shared_ptr<hostkit::HostFrame> frame) = 0;
    // A host frame that the writer is done with, for the next frame; null when none is free.
    virtual std::shared_ptr<hostkit::HostFrame> recycled() { return nullptr; }
    // Waits for every frame and completes the output; HostError on failure.
    virtual void finish() = 0;
    // The file or folder written, relative to the results folder; empty when nothing.
    virtual std::string fileName() const = 0;
    // Every file written, relative to the results folder (frames/000000.png, ... for PNGs).
    virtual std::vector<std::string> files() const = 0;
    // Seconds the encoding thread spent on frames, and the main thread waited for room in the queue.
    virtual double encodeSeconds() const = 0;
    virtual double waitSeconds() const = 0;
};

// `folder` is where the files are made, `shownFolder` its name in messages. Frames have `size` and
// 3 (BGR) or 4 (BGRA) bytes a pixel, rows bottom first as the host holds them.
std::unique_ptr<FrameWriter> makeFrameWriter(FramesOutput kind, const std::filesystem::path& folder, const std::string& shownFolder,
                                             cv::Size size, double framesPerSecond, DecoderMessages* messages);

// A host frame's rows as a picture: bottom row first, as stored.
cv::Mat storedRows(hostkit::HostFrame& frame);

}  // namespace velsark::host
