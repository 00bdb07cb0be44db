// processFrame24/32 and processFrameRows: the stages of one frame, in order, under the instance lock.
#include "frame_work.h"
#include "stages.h"

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace velsark {

// Defined where frame_work.h has made FrameWork complete, since default_delete cannot delete a
// type that is only declared.
void FrameWorkRelease::operator()(FrameWork* work) const noexcept { std::default_delete<FrameWork>()(work); }

FrameWork& frameWork(PluginInstance& instance) {
    // Created on first use. If the allocation throws, instance.work is still null, so the next
    // call tries again.
    if (instance.work == nullptr) instance.work.reset(std::make_unique<FrameWork>().release());
    return *instance.work;
}

bool frameSizeFits(uint32_t width, uint32_t height, uint32_t bitDepth) {
    // This also keeps the later casts of width and height to int exact.
    if (width > INT_MAX || height > INT_MAX) return false;
    const uint64_t stride = ffRowStride(width, bitDepth == FF_DEPTH_32 ? 4 : 3);
    // The stride is tested first, so the product of two values below 2^31 stays below 2^62 and
    // cannot wrap in 64 bits.
    return stride <= INT_MAX && stride * height <= INT_MAX;
}

FrameRows hostFrameRows(const PluginInstance& instance, void* frame) {
    const int channels = instance.bitDepth == FF_DEPTH_32 ? 4 : 3;
    const auto stride = static_cast<ptrdiff_t>(ffRowStride(instance.frameWidth, static_cast<uint32_t>(channels)));
    auto* pixels = static_cast<uint8_t*>(frame);
    // Source and target are the same pixels: the host's frame is worked on in place.
    return {pixels, stride, pixels, stride, static_cast<int>(instance.frameWidth), static_cast<int>(instance.frameHeight),
            channels};
}

void measureFrame(PluginInstance& instance, const FrameRows& rows, const FrameSettings& settings) {
    const FrameGeometry geometry{static_cast<float>(rows.width), static_cast<float>(rows.height)};
    binariseFrame(instance, settings, rows);
    // Reads the picture that binariseFrame left in the instance's FrameWork and sets the blob
    // count, which is not known before this point.
    extractContours(instance, settings, geometry);
    sizeOutputs(instance);
    drawAndMeasureBlobs(instance, settings, geometry, rows);
}

// The order matters: identities are matched against the previous arrays, which shiftHistory then
// overwrites. Shifted first, the frame would be matched against itself.
void trackBlobs(PluginInstance& instance, const FrameSettings& settings) {
    assignIdentities(instance, settings);
    continueOrientations(instance);
    publishIds(instance);
    shiftHistory(instance);
    instance.firstFrame = false;
}

// Only clears, so it needs no memory and can run after an allocation has failed. maxId and
// firstFrame stay: once past the first frame, the next frame's blobs match nothing and all get new
// identifiers. With maxId 7, three blobs get 8, 9, 10 if identifiers are unique, else 1, 2, 3.
void resetToEmptyFrame(PluginInstance& instance) noexcept {
    for (OutputSpread& spread : instance.outputs) {
        spread.count = 0;
        spread.values.clear();
    }
    instance.totalPoints = 0;
    instance.blobCount = 0;
    // Goes to zero together with the previous arrays, because matchBlobs reads that many entries
    // through bare pointers.
    instance.prevBlobCount = 0;
    instance.contourCount = 0;
    instance.contoursFound = 0;
    instance.moments.clear();
    instance.currCentroids.clear();
    instance.currIds.clear();
    instance.matchIndex.clear();
    instance.orientationValue.clear();
    instance.rawOrientation.clear();
    instance.turns.clear();
    instance.prevCentroids.clear();
    instance.prevIds.clear();
    instance.prevRawOrientation.clear();
    instance.prevTurns.clear();
}

namespace {

// OpenCV draws only on rows of positive stride. Contours shown on a target of negative stride are
// drawn in a bottom-first copy, which the picture goes to instead and which goes to the target once
// all is drawn.
struct DrawingRows {
    FrameRows rows;
    bool copyBack;
};

DrawingRows drawingRows(PluginInstance& instance, const FrameRows& rows, const FrameSettings& settings) {
    if (!settings.showContours || rows.targetStride >= 0 || rows.width <= 0 || rows.height <= 0) return {rows, false};
    std::vector<uint8_t>& copy = frameWork(instance).drawing;
    const size_t rowBytes = static_cast<size_t>(rows.width) * static_cast<size_t>(rows.channels);
    copy.resize(rowBytes * static_cast<size_t>(rows.height));
    FrameRows drawn = rows;
    // Points into the instance's own buffer, which must not be resized until copyRows has run. The
    // source rows stay the caller's.
    drawn.target = copy.data();
    drawn.targetStride = static_cast<ptrdiff_t>(rowBytes);
    return {drawn, true};
}

void copyRows(const FrameRows& from, const FrameRows& to) {
    const size_t rowBytes = static_cast<size_t>(from.width) * static_cast<size_t>(from.channels);
    // Rows are paired by number, not by address, so strides of opposite sign are no obstacle, and
    // bytes past a row's pixels are left alone.
    for (int y = 0; y < from.height; ++y) std::memcpy(to.targetRow(y), from.targetRow(y), rowBytes);
}

void runStages(PluginInstance& instance, const FrameRows& rows) {
    // Read once, so that all stages of the frame work with the same settings.
    const FrameSettings settings = readSettings(instance);
    const DrawingRows drawing = drawingRows(instance, rows, settings);
    measureFrame(instance, drawing.rows, settings);
    // Done before tracking, so the target has its picture even if trackBlobs throws.
    if (drawing.copyBack) copyRows(drawing.rows, rows);
    trackBlobs(instance, settings);
}

uint32_t runFrame(PluginInstance& instance, const FrameRows& rows) {
    // Held until the function returns, so the reset after a failure is covered too.
    std::lock_guard<InstanceLock> hold(instance.lock);
    try {
        runStages(instance, rows);
    } catch (...) {
        // Only memory for this frame's arrays can fail here (OpenCV's calls are guarded).
        resetToEmptyFrame(instance);
    }
    // The answer is 0 after a failure as well; the caller sees that frame as one without blobs.
    return 0;
}

}  // namespace

uint32_t processFrameRows(PluginInstance& instance, const uint8_t* source, ptrdiff_t sourceStride, uint8_t* target,
                          ptrdiff_t targetStride) {
    const int channels = instance.bitDepth == FF_DEPTH_32 ? 4 : 3;
    const FrameRows rows{source, sourceStride, target, targetStride, static_cast<int>(instance.frameWidth),
                         static_cast<int>(instance.frameHeight), channels};
    return runFrame(instance, rows);
}

// The channel count comes from the instance's bitDepth, not from which entry point is called.
uint32_t processFrame24(PluginInstance& instance, void* frame) { return runFrame(instance, hostFrameRows(instance, frame)); }

// A 32-bit instance's rows have four channels; every stage is the same.
uint32_t processFrame32(PluginInstance& instance, void* frame) { return runFrame(instance, hostFrameRows(instance, frame)); }

}  // namespace velsark
