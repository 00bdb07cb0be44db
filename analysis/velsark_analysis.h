// The blob pipeline: the per-instance record and processFrame24, which turns one host frame into the
// black-and-white picture and the ten output spreads.
//
// The record lives here rather than with the host interface because every stage works on its fields;
// the host owns its lifecycle (creation, identifiers, teardown) and its parameter and lock operations.
//
// Threads: each instance is driven by one frame at a time under its own recursive lock, which the host
// may also take to read the spreads between frames. Parameter values are single atomic words, written
// without the lock; a frame reads each of them once, at its start under the lock, and uses those
// values throughout. Instances share nothing mutable.
#pragma once

#include "velsark_fill.h"

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velsark {

enum ParameterIndex : uint32_t {
    kThreshold = 0,
    kInvert = 1,
    kCleanse = 2,
    kShowContours = 3,
    kThickness = 4,
    kScaledValues = 5,
    kUniqueId = 6,
    kMaxContours = 7,
    kParameterCount = 8,
};

enum OutputIndex : uint32_t {
    kContoursX = 0,
    kContoursY = 1,
    kContoursBinSize = 2,
    kCentreX = 3,
    kCentreY = 4,
    kWidth = 5,
    kHeight = 6,
    kOrientation = 7,
    kArea = 8,
    kId = 9,
    kOutputCount = 10,
};

// A parameter's value. Its display text (code 7) is not kept here but by each thread that asks for
// it (plugin/instance.cpp), since the host reads the text after the call has returned.
struct ParameterSlot {
    std::atomic<float> value{0.0f};
};

struct OutputSpread {
    int32_t count = 0;
    std::vector<float> values;
};

struct BlobPoint {
    float x;
    float y;
};

// A recursive mutex that knows its owner, so that a release from a thread that does not hold it can
// be refused instead of being undefined behaviour.
class InstanceLock {
public:
    void lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        ++depth_;
    }
    // Returns false, and changes nothing, when the calling thread does not hold the lock.
    bool unlock() {
        if (holdsOfCaller() == 0) return false;
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
        return true;
    }
    // How many times the calling thread holds the lock; 0 when it does not. Only the owner ever sees
    // its own identity in owner_, so depth_ is read here by its owner alone.
    int holdsOfCaller() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() ? depth_ : 0;
    }

private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // touched only by the owner
};

// The buffers a frame works in (the bit picture, the contours' points, the cleaning rows), private to
// the pipeline: made by the first frame and kept, grown only when a later frame needs more.
struct FrameWork;
struct FrameWorkRelease {
    void operator()(FrameWork* work) const noexcept;
};

struct PluginInstance {
    ParameterSlot params[kParameterCount];
    OutputSpread outputs[kOutputCount];
    uint32_t frameWidth = 0;
    uint32_t frameHeight = 0;
    uint32_t bitDepth = FF_DEPTH_24;  // a VideoInfoStruct code
    InstanceLock lock;
    std::unique_ptr<FrameWork, FrameWorkRelease> work;
    std::vector<BlobPoint> prevCentroids;
    std::vector<BlobPoint> currCentroids;
    bool firstFrame = true;
    int32_t totalPoints = 0;
    int32_t blobCount = 0;
    int32_t prevBlobCount = 0;
    int32_t contourCount = 0;   // the outlines the last frame took: at most "Max Countours" of them
    int32_t contoursFound = 0;  // the outlines the last frame's finder found, before the cap
    std::vector<float> orientationValue;
    std::vector<float> prevRawOrientation;
    std::vector<float> prevTurns;
    std::vector<float> rawOrientation;
    std::vector<float> turns;
    std::vector<int32_t> prevIds;
    std::vector<int32_t> currIds;
    std::vector<int32_t> matchIndex;
    int32_t maxId = 0;
    std::vector<CvMoments> moments;
};

// Whether frames of this size and bit depth fit the stages: OpenCV, which draws the contours into the
// frame, keeps an image's byte size in an int and silently wraps larger ones, so hosts refuse such
// sizes before they make an instance.
bool frameSizeFits(uint32_t width, uint32_t height, uint32_t bitDepth);

// Processes one host frame in place under the instance lock and fills the spreads. The 24-bit form
// takes blue-green-red pixels, the 32-bit form blue-green-red-alpha; rows bottom first, each row at
// the FreeFrame stride (3 or 4 bytes a pixel, rounded up to a multiple of 4). Always returns 0.
uint32_t processFrame24(PluginInstance& instance, void* frame);
uint32_t processFrame32(PluginInstance& instance, void* frame);

// The same frame through row pointers, for hosts whose frames are stored top row first or at a stride
// of their own, with no copy. `source` points at the row the pipeline takes first (the bottom row of
// the picture) and `sourceStride` is the signed byte distance to the next one; likewise `target`,
// which receives the returned picture: it may equal source (with the same stride) for in-place work,
// else its rows must not overlap the source's. Pixels are 3 or 4 bytes as the instance's bit depth
// says, frameWidth of them a row, frameHeight rows. Same lock, settings snapshot and stages as
// processFrame24/32, which are its in-place, positive-stride case. With "Show Contours" on and a
// negative target stride, the picture is drawn in one bottom-first scratch copy and copied to target
// once; everything else reads and writes the rows where they are. Always returns 0.
uint32_t processFrameRows(PluginInstance& instance, const uint8_t* source, ptrdiff_t sourceStride, uint8_t* target,
                          ptrdiff_t targetStride);

// Nearest-first identity matching of this frame's blob centres to the previous frame's. Writes the
// current identifiers and, per current blob, the index of its previous partner or -1; hands out new
// identifiers above the previous ones (above maxId too when unique is nonzero). Returns 1.
int matchBlobs(const BlobPoint* previous, const BlobPoint* current, int32_t previousCount, int32_t currentCount,
               const int32_t* previousIds, int32_t* currentIds, int32_t* matchIndex, int32_t& maxId, int32_t unique);

}  // namespace velsark
