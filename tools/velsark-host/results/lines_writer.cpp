// The queue is a deque of frames under one lock; the thread takes one frame at a time, writes it
// outside the lock and hands its vectors back for reuse. The first failure stops the thread, and the
// analysis thread sees it at its next offer() or at finish().
#include "lines_writer.h"

#include "report/report.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace velsark::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSpareFrames = 8;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds each frame's writing is slowed by while the run goes on, for tests of a disk that falls
// behind (VELSARK_HOST_WRITER_DELAY, at most 10).
double writerDelay() {
    const char* text = std::getenv("VELSARK_HOST_WRITER_DELAY");
    if (text == nullptr) return 0.0;
    const double seconds = std::strtod(text, nullptr);
    return std::isfinite(seconds) && seconds > 0.0 ? std::min(seconds, 10.0) : 0.0;
}

}  // namespace

size_t FrameLines::bytes() const {
    size_t total = sizeof(FrameLines) + record.source.size();
    for (const auto& values : record.outputs) total += values.size() * sizeof(float);
    for (const auto& c : changes) total += sizeof(AppliedChange) + c.name.size() + c.display.size() + c.by.size();
    return total + screen.size() * sizeof(hostkit::ScreenBlob) + verdicts.size() * sizeof(BlobVerdict);
}

void FrameLines::assign(const ProcessedFrame& frame) {
    const FrameRecord& from = frame.record;
    record.number = from.number;
    record.timestamp = from.timestamp;
    record.source = from.source;
    record.outputs.resize(from.outputs.size());
    for (size_t k = 0; k < from.outputs.size(); ++k) record.outputs[k].assign(from.outputs[k].begin(), from.outputs[k].end());
    changes.assign(frame.changes.begin(), frame.changes.end());
    screen.assign(frame.screen.begin(), frame.screen.end());
    verdicts.assign(frame.verdicts.begin(), frame.verdicts.end());
}

LinesWriter::LinesWriter(const std::filesystem::path& folder, const std::string& shownFolder, const std::vector<std::string>& names)
    : spreads_(folder, shownFolder, names),
      columns_(names),
      blobs_(folder, shownFolder, columns_),
      delaySeconds_(writerDelay()),
      worker_([this] { work(); }) {}

LinesWriter::~LinesWriter() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        discard_ = ending_ = true;
        queue_.clear();
    }
    work_.notify_one();
    if (worker_.joinable()) worker_.join();
}

FrameLines LinesWriter::blank() {
    std::lock_guard<std::mutex> hold(lock_);
    if (spare_.empty()) return {};
    FrameLines lines = std::move(spare_.back());
    spare_.pop_back();
    return lines;
}

// A frame larger than the whole bound still goes into an empty queue, or it could never be written.
bool LinesWriter::fits(size_t bytes) const {
    return queue_.empty() || (queue_.size() < kQueueFrames && queuedBytes_ + bytes <= kQueueBytes);
}

bool LinesWriter::hasRoom(size_t bytes) const {
    std::lock_guard<std::mutex> hold(lock_);
    return fits(bytes) || failure_;
}

bool LinesWriter::offer(FrameLines lines, bool wait) {
    const size_t bytes = lines.bytes();
    std::unique_lock<std::mutex> hold(lock_);
    if (wait) {
        const auto start = Clock::now();
        room_.wait(hold, [&] { return fits(bytes) || failure_; });
        wait_ += secondsSince(start);
    }
    if (failure_) std::rethrow_exception(failure_);
    if (!fits(bytes)) return false;
    queue_.push_back(std::move(lines));
    queuedBytes_ += bytes;
    work_.notify_one();
    return true;
}

void LinesWriter::finish() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ending_ = true;
    }
    work_.notify_one();
    if (worker_.joinable()) worker_.join();
    if (failure_) std::rethrow_exception(failure_);
    spreads_.finish();
    blobs_.finish();
}

// The test hook's disk is slow while the run goes on; what is left at the end is written at once.
void LinesWriter::slowDown() {
    std::unique_lock<std::mutex> hold(lock_);
    work_.wait_for(hold, std::chrono::duration<double>(delaySeconds_), [this] { return ending_; });
}

void LinesWriter::work() {
    try {
        for (;;) {
            FrameLines lines;
            {
                std::unique_lock<std::mutex> hold(lock_);
                work_.wait(hold, [&] { return !queue_.empty() || ending_; });
                if (queue_.empty() || discard_) return;
                lines = std::move(queue_.front());
                queue_.pop_front();
            }
            spreads_.write(lines.record, lines.changes);
            blobs_.write(lines.record, columns_.holes(lines.record), lines.screen, lines.verdicts);
            if (delaySeconds_ > 0.0) slowDown();
            // The room is given back once the frame is written, so that the bound covers what waits for the disk.
            std::lock_guard<std::mutex> hold(lock_);
            queuedBytes_ -= lines.bytes();
            if (spare_.size() < kSpareFrames) spare_.push_back(std::move(lines));
            room_.notify_one();
        }
    } catch (...) {
        std::lock_guard<std::mutex> hold(lock_);
        failure_ = std::current_exception();
        queue_.clear();
        queuedBytes_ = 0;
        room_.notify_all();
    }
}

}  // namespace velsark::host
