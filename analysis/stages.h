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

// The frame's pixels as the stages address them: row y of the picture (y = 0 the row the pipeline
// takes first) at source + y * sourceStride, and its returned row at target + y * targetStride.
struct FrameRows {
    const uint8_t* source;
    ptrdiff_t sourceStride;
    uint8_t* target;
    ptrdiff_t targetStride;
    int width, height;
    int channels;  // 3 or 4
    const uint8_t* sourceRow(int y) const { return source + y * sourceStride; }
    uint8_t* targetRow(int y) const { return target + y * targetStride; }
};

// A FreeFrame frame of the instance's format, processed in place: rows bottom first, each at the
// stride of 3 or 4 bytes a pixel rounded up to a multiple of 4.
FrameRows hostFrameRows(const PluginInstance& instance, void* frame);

// The frame on its own: the black-and-white picture, its contours and every blob measured into the
// spreads. Nothing here depends on earlier frames.
void measureFrame(PluginInstance& instance, const FrameRows& rows, const FrameSettings& settings);
// Across frames: identifiers, orientation continuity, "ID", and this frame kept as the previous one
// for the next; the first frame is done after it.
void trackBlobs(PluginInstance& instance, const FrameSettings& settings);
// Leaves the state of a frame without blobs, after a frame was cut short (memory ran out).
void resetToEmptyFrame(PluginInstance& instance) noexcept;

// The frame's working buffers, made on first use.
FrameWork& frameWork(PluginInstance& instance);

// measureFrame's stages.
// Gray, threshold, invert and cleanse into the work picture; the black-and-white picture written to
// the target rows.
void binariseFrame(PluginInstance& instance, const FrameSettings& settings, const FrameRows& rows);
// Finds and caps the contours of the work picture, takes their moments, counts blobs and points.
void extractContours(PluginInstance& instance, const FrameSettings& settings, FrameGeometry geometry);
// Sizes the ten spreads and the per-blob arrays to this frame's counts.
void sizeOutputs(PluginInstance& instance);
// Every blob in list order: drawn into the target rows when contours are shown, then measured into
// the spreads.
void drawAndMeasureBlobs(PluginInstance& instance, const FrameSettings& settings, FrameGeometry geometry,
                         const FrameRows& rows);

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

// Draws one contour into rows of positive stride: red for an outer border, green for a hole border.
void drawBlobContour(FrameWork& work, const FrameRows& rows, const CvPoint* points, int count, bool hole,
                     int32_t thickness);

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
