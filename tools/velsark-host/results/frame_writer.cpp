// The frame writers. Each encoder runs on a worker thread fed by a bounded queue of host frames,
// which go back to the main loop once encoded; the first failure stops the worker, and the main
// thread sees it at its next write or at finish.
#include "frame_writer.h"

#include "output_file.h"
#include "report/report.h"
#include "video_encoder.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace velsark::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What a worker does with each frame (its rows bottom first) and at the end.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Runs on the worker thread. The Mat only borrows the host frame's pixels, and the main loop
    // may get that frame back once put() has returned, so a sink must not keep the Mat.
    virtual void put(const cv::Mat& storedRows) = 0;
    // Called once after the last frame, also on the worker; skipped when a frame failed or the
    // writer is destroyed without finish().
    virtual void close() = 0;
    virtual std::vector<std::string> files() const = 0;  // as FrameWriter::files
};

size_t frameBytes(const hostkit::HostFrame& frame) { return static_cast<size_t>(frame.stride()) * frame.height(); }

// lock_ guards what the two threads share: the queue, the frames for reuse, the byte count, the
// flags, the failure and the encoding time. wait_ belongs to the calling thread alone.
class BackgroundWriter : public FrameWriter {
public:
    BackgroundWriter(std::unique_ptr<FrameSink> sink, std::string fileName)
        : sink_(std::move(sink)), fileName_(std::move(fileName)), worker_([this] { work(); }) {}
    // Without finish() the run failed: the frames still queued and the file's completion are dropped.
    ~BackgroundWriter() override {
        {
            // Both changes are made under one lock, so the worker sees them together: a frame
            // already in put() is finished, no further one is started, and close() is skipped.
            std::lock_guard<std::mutex> hold(lock_);
            discard_ = true;
            queue_.clear();
        }
        stopWorker();
    }

    bool wantsFrames() const override { return true; }
    bool hasRoom() const override {
        std::lock_guard<std::mutex> hold(lock_);
        // A failure counts as room, so that the caller goes on to write(), which throws it,
        // instead of holding back for a queue that is no longer emptied.
        return fits() || failure_;
    }
    void write(std::shared_ptr<hostkit::HostFrame> frame) override {
        const auto start = Clock::now();
        std::unique_lock<std::mutex> hold(lock_);
        // An empty queue takes a frame of any size. Otherwise the tighter bound decides: a 1920 by
        // 1080 frame of 4 bytes a pixel without row padding has 8,294,400 bytes, so 16 of them,
        // the one being encoded included, fit in the 134,217,728 of kQueueBytes, well before
        // kQueueFrames is reached.
        roomOrFailure_.wait(hold, [&] { return fits() || failure_; });
        wait_ += secondsSince(start);
        if (failure_) std::rethrow_exception(failure_);
        // Counted while `frame` still points at it; the push below leaves the pointer null.
        queuedBytes_ += frameBytes(*frame);
        queue_.push_back(std::move(frame));
        frameOrEnd_.notify_one();
    }
    std::shared_ptr<hostkit::HostFrame> recycled() override {
        std::lock_guard<std::mutex> hold(lock_);
        if (done_.empty()) return nullptr;
        auto frame = std::move(done_.back());
        done_.pop_back();
        return frame;
    }
    void finish() override {
        stopWorker();
        // Read without the lock, because the worker has been joined and can no longer change it.
        if (failure_) std::rethrow_exception(failure_);
    }
    std::string fileName() const override { return fileName_; }
    // Takes no lock, while PngSink's count grows on the worker, so ask only after finish() has
    // joined it.
    std::vector<std::string> files() const override { return sink_->files(); }
    double encodeSeconds() const override {
        std::lock_guard<std::mutex> hold(lock_);
        return encode_;
    }
    double waitSeconds() const override { return wait_; }

private:
    // Lock held. Room for one more frame; every frame is the same size.
    bool fits() const { return queue_.empty() || (queue_.size() < kQueueFrames && queuedBytes_ + frameBytes(*queue_.front()) <= kQueueBytes); }
    bool discarding() {
        std::lock_guard<std::mutex> hold(lock_);
        return discard_;
    }
    void stopWorker() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Set under the lock, or the worker could test its condition just before the change
            // and then sleep through the notification.
            ending_ = true;
        }
        frameOrEnd_.notify_one();
        // After finish() the destructor comes here a second time, and joining a joined thread
        // would throw.
        if (worker_.joinable()) worker_.join();
    }
    void work() {
        // An exception leaving the thread's function would end the process, so it is kept in
        // failure_ for the calling thread.
        try {
            for (;;) {
                std::shared_ptr<hostkit::HostFrame> frame;
                {
                    std::unique_lock<std::mutex> hold(lock_);
                    frameOrEnd_.wait(hold, [&] { return !queue_.empty() || ending_; });
                    // Tests the queue and not ending_, so that frames queued before finish() are
                    // still encoded.
                    if (queue_.empty()) break;
                    frame = std::move(queue_.front());
                    queue_.pop_front();
                }
                const auto start = Clock::now();
                // Done without the lock, so that write() and recycled() are not held up by the
                // encoding.
                sink_->put(storedRows(*frame));
                std::lock_guard<std::mutex> hold(lock_);
                encode_ += secondsSince(start);
                // The room is given back only now, since the pixels stay in memory while they are
                // encoded. The size must be read before the next line moves the frame away.
                queuedBytes_ -= frameBytes(*frame);
                if (done_.size() < kQueueFrames) done_.push_back(std::move(frame));
                roomOrFailure_.notify_one();
            }
            if (discarding()) return;
            const auto start = Clock::now();
            sink_->close();
            std::lock_guard<std::mutex> hold(lock_);
            encode_ += secondsSince(start);
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock_);
            failure_ = std::current_exception();
            queue_.clear();
            queuedBytes_ = 0;
            roomOrFailure_.notify_all();
        }
    }

    std::unique_ptr<FrameSink> sink_;
    std::string fileName_;
    mutable std::mutex lock_;
    std::condition_variable frameOrEnd_, roomOrFailure_;
    std::deque<std::shared_ptr<hostkit::HostFrame>> queue_;
    std::vector<std::shared_ptr<hostkit::HostFrame>> done_;  // frames encoded, for reuse
    size_t queuedBytes_ = 0;  // of the frames queued and the one being encoded
    bool ending_ = false, discard_ = false;
    std::exception_ptr failure_;
    double encode_ = 0.0, wait_ = 0.0;
    std::thread worker_;  // last: starts once everything above is made
};

class VideoSink : public FrameSink {
public:
    VideoSink(const fs::path& file, const std::string& shown, cv::Size size, double fps, DecoderMessages* messages)
        : encoder_(file, shown, size, fps, messages) {}
    void put(const cv::Mat& storedRows) override { encoder_.write(storedRows, VideoEncoder::Rows::kBottomFirst); }
    void close() override { encoder_.finish(); }
    std::vector<std::string> files() const override { return {"frames.mp4"}; }

private:
    VideoEncoder encoder_;
};

class PngSink : public FrameSink {
public:
    PngSink(const fs::path& folder, std::string shownFolder) : folder_(folder), shown_(std::move(shownFolder)) {
        // An existing folder is an error too, so no older pictures get mixed in. This runs before
        // the worker is started, so the error leaves makeFrameWriter directly.
        if (::mkdir(folder_.c_str(), 0777) != 0) throw HostError(withReason("cannot create " + shown_, errno));
    }
    void put(const cv::Mat& storedRows) override {
        // Turns the rows top first in a picture of its own, leaving the host's buffer as it was; a
        // fourth channel is then dropped.
        cv::flip(storedRows, picture_, 0);
        if (picture_.channels() == 4) cv::cvtColor(picture_, picture_, cv::COLOR_BGRA2BGR);
        if (!cv::imencode(".png", picture_, bytes_)) throw HostError("cannot encode frame " + std::to_string(frames_) + " as PNG");
        // The number is used up before the file is written, so files() also names a picture whose
        // writing failed.
        const std::string name = frameName(frames_++);
        writeWholeFile(folder_ / name, shown_ + "/" + name,
                       std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
    }
    void close() override {}
    std::vector<std::string> files() const override {
        std::vector<std::string> names;
        names.reserve(static_cast<size_t>(frames_));
        for (long n = 0; n < frames_; ++n) names.push_back("frames/" + frameName(n));
        return names;
    }

private:
    static std::string frameName(long n) {
        // Six digits at least: 7 gives 000007.png and 1000000 gives 1000000.png. Even the longest
        // 64-bit number fits the buffer.
        char name[32];
        std::snprintf(name, sizeof name, "%06ld.png", n);
        return name;
    }
    fs::path folder_;
    std::string shown_;
    cv::Mat picture_;
    std::vector<unsigned char> bytes_;
    long frames_ = 0;
};

class NoWriter : public FrameWriter {
public:
    bool wantsFrames() const override { return false; }
    void write(std::shared_ptr<hostkit::HostFrame>) override {}
    void finish() override {}
    std::string fileName() const override { return {}; }
    std::vector<std::string> files() const override { return {}; }
    double encodeSeconds() const override { return 0.0; }
    double waitSeconds() const override { return 0.0; }
};

}  // namespace

// Copies no pixels: the picture is valid only as long as the frame's buffer. The stride is passed
// on so that padding at the end of a row is skipped.
cv::Mat storedRows(hostkit::HostFrame& frame) {
    return cv::Mat(static_cast<int>(frame.height()), static_cast<int>(frame.width()),
                   frame.depth() == FF_DEPTH_32 ? CV_8UC4 : CV_8UC3, frame.pixels(), frame.stride());
}

// The size, rate and messages matter only for video. The sink is made before its BackgroundWriter,
// so no thread is left running when that fails.
std::unique_ptr<FrameWriter> makeFrameWriter(FramesOutput kind, const fs::path& folder, const std::string& shownFolder, cv::Size size,
                                             double framesPerSecond, DecoderMessages* messages) {
    switch (kind) {
        case FramesOutput::kVideo:
            return std::make_unique<BackgroundWriter>(
                std::make_unique<VideoSink>(folder / "frames.mp4", shownFolder + "/frames.mp4", size, framesPerSecond, messages), "frames.mp4");
        case FramesOutput::kPng:
            return std::make_unique<BackgroundWriter>(std::make_unique<PngSink>(folder / "frames", shownFolder + "/frames"), "frames");
        case FramesOutput::kNone: break;
    }
    return std::make_unique<NoWriter>();
}

}  // namespace velsark::host
