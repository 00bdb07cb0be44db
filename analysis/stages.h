// The stages of processFrame24, in the order in which a frame runs them.
#pragma once

#include "velsark_analysis.h"

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Empties the storage, finds and caps the contours, takes their moments, counts blobs and points.
void extractContours(PluginInstance& instance, FrameGeometry geometry);
// Sizes the ten spreads and the per-blob arrays to this frame's counts.
void sizeOutputs(PluginInstance& instance);
// Saves the previous frame's centres and identifiers; numbers the first frame's blobs 0, 1, 2, ...
void saveIdentities(PluginInstance& instance);
// Every blob in list order: drawn when contours are shown, then measured into the spreads.
void drawAndMeasureBlobs(PluginInstance& instance, FrameGeometry geometry);
// Matches this frame's blobs to the previous frame's (not on the first frame).
void matchIdentities(PluginInstance& instance);
// Carries each blob's half-turn correction along its match and fills "Orientation".
void continueOrientations(PluginInstance& instance);
// Fills "ID" and keeps this frame's raw orientations and corrections for the next frame.
void saveFrameState(PluginInstance& instance);
// Leaves the state of a frame without blobs, after a frame was cut short (memory ran out).
void resetToEmptyFrame(PluginInstance& instance) noexcept;

// Line thickness from the "Thickness" setting; -1 (filled) when it comes to 0 or less.
int32_t contourThickness(float setting);
// Draws one contour into the frame: red for an outer border, green for a hole border.
void drawBlobContour(PluginInstance& instance, CvSeq* contour, int32_t thickness);

// The values of one blob's measuring that do not depend on its points.
struct BlobMeasure {
    float x, y;           // "X", "Y"
    float width, height;  // "Width", "Height"
    float area;           // "Area"
    float rawOrientation; // major axis direction in turns
};
// Measures a blob from its moment record; aspect is the float W / H.
BlobMeasure measureMoments(const CvMoments& moments, FrameGeometry geometry, float aspect, bool scaled);

// A float setting as a 32-bit integer: truncated toward zero, saturated at the range, NaN as 0.
int32_t truncateSetting(double value);

}  // namespace velsark
