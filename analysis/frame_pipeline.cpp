// processFrame24: the stages of one frame, in order, under the instance lock.
#include "stages.h"

#include <mutex>

namespace velsark {

void measureFrame(PluginInstance& instance, void* frame, const FrameSettings& settings) {
    const FrameGeometry geometry = wrapHostFrame(instance, frame);
    // A frame without pixels has nothing to binarise, and OpenCV's threshold leaks on such images.
    if (geometry.W > 0.0f && geometry.H > 0.0f) binariseFrame(instance, settings);
    extractContours(instance, settings, geometry);
    sizeOutputs(instance);
    drawAndMeasureBlobs(instance, settings, geometry);
}

void trackBlobs(PluginInstance& instance, const FrameSettings& settings) {
    assignIdentities(instance, settings);
    continueOrientations(instance);
    publishIds(instance);
    shiftHistory(instance);
    instance.firstFrame = false;
}

void resetToEmptyFrame(PluginInstance& instance) noexcept {
    for (OutputSpread& spread : instance.outputs) {
        spread.count = 0;
        spread.values.clear();
    }
    instance.totalPoints = 0;
    instance.blobCount = 0;
    instance.prevBlobCount = 0;
    instance.contourCount = 0;
    instance.contourCursor = nullptr;
    instance.contourListHead = nullptr;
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

void runStages(PluginInstance& instance, void* frame) {
    const FrameSettings settings = readSettings(instance);
    measureFrame(instance, frame, settings);
    trackBlobs(instance, settings);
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

}  // namespace

uint32_t processFrame24(PluginInstance& instance, void* frame) { return runFrame(instance, frame); }

// A 32-bit instance's frame header has four channels; every stage is the same.
uint32_t processFrame32(PluginInstance& instance, void* frame) { return runFrame(instance, frame); }

}  // namespace velsark
