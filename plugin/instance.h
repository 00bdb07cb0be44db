// Plugin instances as the host sees them: creation and release, identifiers, parameter slots, the
// lock and the output spreads.
#pragma once

#include "velsark_analysis.h"
#include "velsark_fill.h"

#include <cstdint>
#include <memory>

namespace velsark {

// Creates an instance for the frame format and answers its identifier, or FF_FAIL when the bit depth
// is not 0, 1 or 2 or a resource cannot be made (nothing of the refused instance remains).
uint32_t instantiate(const VideoInfoStruct& format);
// Takes the identifier out of use at once; identifiers that are 0 or not live do nothing. The record
// itself goes when no call runs on it and its lock is free, so this never waits for a frame.
void deinstantiate(uint32_t id);

// A call's hold on a live record: keep it for the whole call.
using InstanceRef = std::shared_ptr<PluginInstance>;
// Null when the identifier is not live. The lookup does not serialise calls on other instances.
InstanceRef findInstance(uint32_t id);

// The slot's value as text in this thread's own field for that instance and slot (see the public
// header's Threads paragraph); `id` is the instance's identifier.
const char* parameterDisplay(uint32_t id, const PluginInstance& instance, uint32_t index);
void setParameter(PluginInstance& instance, uint32_t index, float value);
float parameterValue(const PluginInstance& instance, uint32_t index);

// Takes the lock of a live instance for a nonzero byte; releases it for zero, also after deinstantiate,
// when the calling thread holds it. False, and nothing changes, when the identifier is not live (a
// take) or the calling thread does not hold the lock (a release).
bool lockInstance(uint32_t id, uint8_t take);

}  // namespace velsark
