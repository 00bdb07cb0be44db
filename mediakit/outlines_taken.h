// mediakit's one look behind the plugin's public interface (outlines_taken.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velsark::mediakit {

// The outlines the last frame of a live plugin instance took from the finder's list: its blobs and
// the outlines that enclose no area, at most "Max Countours" of them. 0 for an identifier that is
// not live. Call it under the instance's lock, as the spreads are read.
size_t outlinesTaken(uint32_t instanceId);

}  // namespace velsark::mediakit
