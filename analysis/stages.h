// The stages of processFrame24, in the order in which a frame runs them.
#pragma once

#include "velsark_analysis.h"

namespace velsark {

// Values of one frame that every later stage reads.
struct FrameGeometry {
    float W;  // frame width in pixels
    float H;  // frame height in pixels
};

// Points the frame header at the host's pixels and reads W and H.
FrameGeometry wrapHostFrame(PluginInstance& instance, void* frame);
// Gray, threshold, invert, cleanse into grayImage; the black-and-white picture back into the frame.
void binariseFrame(PluginInstance& instance);

// A float setting as a 32-bit integer: truncated toward zero, saturated at the range, NaN as 0.
int32_t truncateSetting(double value);

}  // namespace velsark
