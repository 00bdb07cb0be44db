// The stages of processFrame24, in the order in which a frame runs them.
#pragma once

#include "velsark_analysis.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velsark {

// The eight parameters as one frame uses them. Taken once, at the start of the frame and under the
// instance lock, so that a value set meanwhile changes the next frame and never a part of this one.
struct FrameSettings {
    double thresholdLevel;  // gray values above it become white
    bool invert;
    bool cleanse;
    bool showContours;
    int32_t thickness;      // contour line thickness in pixels; -1 draws the contour filled
    bool scaledValues;      // moments on frame-scaled coordinates instead of pixels
    int32_t uniqueIds;      // nonzero: new identifiers never come back
    int32_t maxContours;    // the most contours taken from the frame
};

// Each parameter by its own rule: "Invert", "Cleanse" and "Show Contours" are on above 0, "Scaled
// Values" when not 0; "Unique ID" and "Max Countours" truncated toward zero; "Threshold" and
// "Thickness" as fractions of 255.
FrameSettings readSettings(const PluginInstance& instance);

// Values of one frame that every later stage reads.
struct FrameGeometry {
    float W;  // frame width in pixels
    float H;  // frame height in pixels
};

// The frame on its own: the black-and-white picture, its contours and every blob measured into the
// spreads. Nothing here depends on earlier frames.
void measureFrame(PluginInstance& instance, void* frame, const FrameSettings& settings);
// Across frames: identifiers, orientation continuity, "ID", and this frame kept as the previous one
// for the next; the first frame is done after it.
void trackBlobs(PluginInstance& instance, const FrameSettings& settings);
// Leaves the state of a frame without blobs, after a frame was cut short (memory ran out).
void resetToEmptyFrame(PluginInstance& instance) noexcept;

// measureFrame's stages.
// Points the frame header at the host's pixels and reads W and H.
FrameGeometry wrapHostFrame(PluginInstance& instance, void* frame);
// Gray, threshold, invert, cleanse into grayImage; the black-and-white picture back into the frame.
void binariseFrame(PluginInstance& instance, const FrameSettings& settings);
// Empties the storage, finds and caps the contours, takes their moments, counts blobs and points.
void extractContours(PluginInstance& instance, const FrameSettings& settings, FrameGeometry geometry);
// Sizes the ten spreads and the per-blob arrays to this frame's counts.
void sizeOutputs(PluginInstance& instance);
// Every blob in list order: drawn when contours are shown, then measured into the spreads.
void drawAndMeasureBlobs(PluginInstance& instance, const FrameSettings& settings, FrameGeometry geometry);

// trackBlobs' stages.
// Numbers the first frame's blobs 0, 1, 2, ...; later frames match their blobs to the previous ones.
void assignIdentities(PluginInstance& instance, const FrameSettings& settings);
// Carries each blob's half-turn correction along its match and fills "Orientation".
void continueOrientations(PluginInstance& instance);
// Fills "ID" from this frame's identifiers.
void publishIds(PluginInstance& instance);
// This frame's count, centres, identifiers, raw orientations and corrections become the previous
// frame's, all at once.
void shiftHistory(PluginInstance& instance);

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

}  // namespace velsark
