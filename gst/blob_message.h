// What the element tells the pipeline about one frame: the velsark-blobs element message (the
// frame's times, the parameters it ran on and every spread) and a region-of-interest meta per blob.
// The fields are listed in docs/media-hosts.md.
#pragma once

#include "mediakit.h"

#include <gst/gst.h>

namespace velsark::gst {

constexpr const char* kMessageName = "velsark-blobs";
constexpr const char* kParametersName = "velsark-parameters";
constexpr const char* kRegionType = "velsark-blob";

struct FrameTimes {
    GstClockTime timestamp = GST_CLOCK_TIME_NONE;  // the buffer's presentation time
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    GstClockTime runningTime = GST_CLOCK_TIME_NONE;
    GstClockTime streamTime = GST_CLOCK_TIME_NONE;
};

// The outlines of a frame: those its finder found and those it took, at most "Max Countours".
struct Outlines {
    size_t found = 0, taken = 0;
};

// The message's structure; the caller owns it.
GstStructure* blobsStructure(const mediakit::Spreads& spreads, Outlines outlines, const mediakit::Settings& settings,
                             const FrameTimes& times, guint64 frame, uint32_t width, uint32_t height);

// One GstVideoRegionOfInterestMeta per blob on a writable buffer: the box of its outline points in
// the picture's pixels (top-down), its ID as the meta's id and its values as a velsark-blob param.
void addBlobRegions(GstBuffer* buffer, const mediakit::Spreads& spreads, uint32_t width, uint32_t height);

}  // namespace velsark::gst
