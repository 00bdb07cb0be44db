// processFrame24: the stages of one frame, in order, under the instance lock.
#include "stages.h"

#include <mutex>

namespace velsark {
namespace {

void runStages(PluginInstance& instance, void* frame) {
    const FrameGeometry geometry = wrapHostFrame(instance, frame);
    // A frame without pixels has nothing to binarise, and OpenCV's threshold leaks on such images.
    if (geometry.W > 0.0f && geometry.H > 0.0f) binariseFrame(instance);
    extractContours(instance, geometry);
    sizeOutputs(instance);
    saveIdentities(instance);
    drawAndMeasureBlobs(instance, geometry);
    matchIdentities(instance);
    continueOrientations(instance);
    saveFrameState(instance);
    instance.firstFrame = false;
}

uint32_t runFrame(PluginInstance& instance, void* frame) {
    std::lock_guard<InstanceLock> hold(instance.lock);
    try {
        runStages(instance, frame);
    } catch (...) {
        // Only memory for this frame's arrays can fail here (OpenCV's calls are guarded).
        resetToEmptyFrame(instance);
    }
    return 0;
}

template <class T>
void empty(std::vector<T>& values) noexcept {
    values.clear();
}

}  // namespace

void resetToEmptyFrame(PluginInstance& instance) noexcept {
    for (OutputSpread& spread : instance.outputs) {
        spread.count = 0;
        empty(spread.values);
    }
    instance.totalPoints = 0;
    instance.blobCount = 0;
    instance.contourCount = 0;
    instance.contourCursor = nullptr;
    instance.contourListHead = nullptr;
    empty(instance.moments);
    empty(instance.currCentroids);
    empty(instance.currIds);
    empty(instance.matchIndex);
    empty(instance.orientationValue);
    empty(instance.rawOrientation);
    empty(instance.turns);
    empty(instance.prevRawOrientation);
    empty(instance.prevTurns);
}

uint32_t processFrame24(PluginInstance& instance, void* frame) { return runFrame(instance, frame); }

// A 32-bit instance's frame header has four channels; every stage is the same.
uint32_t processFrame32(PluginInstance& instance, void* frame) { return runFrame(instance, frame); }

}  // namespace velsark
