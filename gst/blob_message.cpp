// The velsark-blobs message and the blobs' region metas, built from one frame's spreads.
#include "blob_message.h"

#include "parameter_hints.h"

#include <gst/video/gstvideometa.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace velsarkgst {
namespace {

// The outputs by name, found once in the plugin's table.
struct Outputs {
    size_t contoursX = mediakit::outputIndex("Contours X"), contoursY = mediakit::outputIndex("Contours Y"),
           binSize = mediakit::outputIndex("Contours BinSize"), x = mediakit::outputIndex("X"), y = mediakit::outputIndex("Y"),
           width = mediakit::outputIndex("Width"), height = mediakit::outputIndex("Height"),
           orientation = mediakit::outputIndex("Orientation"), area = mediakit::outputIndex("Area"), id = mediakit::outputIndex("ID");
    size_t maxContours = mediakit::parameterIndex("Max Countours");
};

const Outputs& outputs() {
    static const Outputs found;
    return found;
}

std::vector<std::string> fieldNames(const std::vector<std::string>& pluginNames) {
    std::vector<std::string> names;
    for (const auto& n : pluginNames) names.push_back(mediakit::fieldName(n));
    return names;
}

const std::vector<std::string>& parameterFields() {
    static const std::vector<std::string> names = fieldNames(mediakit::parameterNames());
    return names;
}

const std::vector<std::string>& outputFields() {
    static const std::vector<std::string> names = fieldNames(mediakit::outputNames());
    return names;
}

void takeFloatArray(GstStructure* structure, const char* field, const std::vector<float>& values) {
    GValue array = G_VALUE_INIT;
    gst_value_array_init(&array, guint(values.size()));
    for (float v : values) {
        GValue item = G_VALUE_INIT;
        g_value_init(&item, G_TYPE_FLOAT);
        g_value_set_float(&item, v);
        gst_value_array_append_and_take_value(&array, &item);
    }
    gst_structure_take_value(structure, field, &array);
}

void setTime(GstStructure* structure, const char* field, GstClockTime time) {
    gst_structure_set(structure, field, G_TYPE_UINT64, guint64(time), nullptr);
}

// IDs are whole numbers as floats; one that is not (never from the plugin) goes as -1.
gint idNumber(float id) { return id >= -2147483648.0f && id < 2147483648.0f ? gint(id) : -1; }

size_t pointCount(float binSize, size_t left) {
    if (!(binSize > 0)) return 0;
    return binSize >= float(left) ? left : size_t(binSize);
}

// A contour coordinate (x/W - 0.5) back to its pixel column or row, clamped to the frame.
long pixelOf(float coordinate, uint32_t size) {
    const double pixel = std::round((double(coordinate) + 0.5) * double(size));
    if (!(pixel >= 0)) return 0;
    return pixel > double(size - 1) ? long(size) - 1 : long(pixel);
}

}  // namespace

GstStructure* blobsStructure(const mediakit::Spreads& spreads, size_t outlines, const mediakit::Settings& settings,
                             const FrameTimes& times, guint64 frame, uint32_t width, uint32_t height) {
    const Outputs& o = outputs();
    const size_t blobs = spreads[o.x].size();
    const int64_t cap = mediakit::contourCap(settings[o.maxContours]);
    GstStructure* s = gst_structure_new(kMessageName, "frame", G_TYPE_UINT64, frame, nullptr);
    setTime(s, "timestamp", times.timestamp);
    setTime(s, "duration", times.duration);
    setTime(s, "running-time", times.runningTime);
    setTime(s, "stream-time", times.streamTime);
    gst_structure_set(s, "frame-width", G_TYPE_INT, gint(width), "frame-height", G_TYPE_INT, gint(height), "blobs", G_TYPE_UINT,
                      guint(blobs), "outlines", G_TYPE_UINT, guint(outlines), "max-countours", G_TYPE_INT, gint(cap),
                      "outlines-capped", G_TYPE_BOOLEAN, gboolean(int64_t(outlines) >= cap), nullptr);

    GstStructure* parameters = gst_structure_new_empty(kParametersName);
    for (size_t i = 0; i < mediakit::kParameters; ++i)
        gst_structure_set(parameters, parameterFields()[i].c_str(), G_TYPE_FLOAT, settings[i], nullptr);
    GValue nested = G_VALUE_INIT;
    g_value_init(&nested, GST_TYPE_STRUCTURE);
    g_value_take_boxed(&nested, parameters);
    gst_structure_take_value(s, "parameters", &nested);
    for (size_t k = 0; k < mediakit::kOutputs; ++k) takeFloatArray(s, outputFields()[k].c_str(), spreads[k]);
    return s;
}

void addBlobRegions(GstBuffer* buffer, const mediakit::Spreads& spreads, uint32_t width, uint32_t height) {
    const Outputs& o = outputs();
    const auto &px = spreads[o.contoursX], &py = spreads[o.contoursY], &bins = spreads[o.binSize];
    const size_t blobs = std::min({spreads[o.x].size(), spreads[o.y].size(), spreads[o.width].size(), spreads[o.height].size(),
                                   spreads[o.orientation].size(), spreads[o.area].size(), spreads[o.id].size()});
    const size_t points = std::min(px.size(), py.size());
    size_t first = 0;
    for (size_t d = 0; d < blobs && width > 0 && height > 0; ++d) {
        const size_t count = d < bins.size() ? pointCount(bins[d], points - first) : 0;
        if (count == 0) continue;
        long left = long(width), right = -1, top = long(height), bottom = -1;
        for (size_t k = first; k < first + count; ++k) {
            const long column = pixelOf(px[k], width);
            const long row = long(height) - 1 - pixelOf(py[k], height);  // the plugin counts rows from the bottom
            left = std::min(left, column);
            right = std::max(right, column);
            top = std::min(top, row);
            bottom = std::max(bottom, row);
        }
        first += count;
        const gint id = idNumber(spreads[o.id][d]);
        GstVideoRegionOfInterestMeta* meta = gst_buffer_add_video_region_of_interest_meta(
            buffer, kRegionType, guint(left), guint(top), guint(right - left + 1), guint(bottom - top + 1));
        if (meta == nullptr) continue;
        meta->id = id;
        gst_video_region_of_interest_meta_add_param(
            meta, gst_structure_new(kRegionType, "id", G_TYPE_INT, id, "x", G_TYPE_FLOAT, spreads[o.x][d], "y", G_TYPE_FLOAT,
                                    spreads[o.y][d], "width", G_TYPE_FLOAT, spreads[o.width][d], "height", G_TYPE_FLOAT,
                                    spreads[o.height][d], "orientation", G_TYPE_FLOAT, spreads[o.orientation][d], "area",
                                    G_TYPE_FLOAT, spreads[o.area][d], "points", G_TYPE_UINT, guint(count), nullptr));
    }
}

}  // namespace velsarkgst
