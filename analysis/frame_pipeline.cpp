// processFrame24: the stages of one frame, in order, under the instance lock.
#include "stages.h"

#include <mutex>

namespace velsark {
namespace {

uint32_t runFrame(PluginInstance& instance, void* frame) {
    std::lock_guard<InstanceLock> hold(instance.lock);
    const FrameGeometry geometry = wrapHostFrame(instance, frame);
    (void)geometry;
    binariseFrame(instance);
    instance.firstFrame = false;
    return 0;
}

}  // namespace

uint32_t processFrame24(PluginInstance& instance, void* frame) { return runFrame(instance, frame); }

// A 32-bit instance's frame header has four channels; every stage is the same.
uint32_t processFrame32(PluginInstance& instance, void* frame) { return runFrame(instance, frame); }

}  // namespace velsark
