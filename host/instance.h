// Plugin instances as the host sees them: creation and release, identifiers, parameter slots, the
// lock and the output spreads.
#pragma once

#include "velsark_analysis.h"
#include "velsark_fill.h"

#include <cstdint>

namespace velsark {

// Creates an instance for the frame format and answers its identifier, or FF_FAIL when the bit depth
// is not 0, 1 or 2 or a resource cannot be made (nothing of the refused instance remains).
uint32_t instantiate(const VideoInfoStruct& format);
// Identifiers that are 0 or not live do nothing.
void deinstantiate(uint32_t id);
// Null when the identifier is not live. The lookup does not serialise calls on other instances.
PluginInstance* findInstance(uint32_t id);

const char* parameterDisplay(PluginInstance& instance, uint32_t index);
void setParameter(PluginInstance& instance, uint32_t index, float value);
float parameterValue(const PluginInstance& instance, uint32_t index);

// Takes the lock for a nonzero byte, releases it for zero. False when a release comes from a thread
// that does not hold the lock; nothing changes then.
bool lockInstance(PluginInstance& instance, uint8_t take);

}  // namespace velsark
