// The velsark-blobs message and the blobs' region metas, built from one frame's spreads. Field
// names are quarks made once, since a frame sets thousands of values.
#include "blob_message.h"

#include "parameter_hints.h"

#include <gst/video/gstvideometa.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace velsark::gst {
namespace {

// The outputs by name, found once in the plugin's table, and every field's quark.
struct Fields {
    size_t contoursX = mediakit::outputIndex("Contours X"), contoursY = mediakit::outputIndex("Contours Y"),
           binSize = mediakit::outputIndex("Contours BinSize"), x = mediakit::outputIndex("X"), y = mediakit::outputIndex("Y"),
           width = mediakit::outputIndex("Width"), height = mediakit::outputIndex("Height"),
           orientation = mediakit::outputIndex("Orientation"), area = mediakit::outputIndex("Area"), id = mediakit::outputIndex("ID");
    size_t maxContours = mediakit::parameterIndex("Max Countours");
    std::vector<GQuark> outputs = quarks(mediakit::outputNames()), parameters = quarks(mediakit::parameterNames());
    GQuark message = g_quark_from_static_string(kMessageName), parameterSet = g_quark_from_static_string(kParametersName),
           region = g_quark_from_static_string(kRegionType);
    GQuark frame = q("frame"), timestamp = q("timestamp"), duration = q("duration"), runningTime = q("running-time"),
           streamTime = q("stream-time"), frameWidth = q("frame-width"), frameHeight = q("frame-height"), blobs = q("blobs"),
           outlines = q("outlines"), maxCountours = q("max-countours"), capped = q("outlines-capped"), parametersField = q("parameters");
    GQuark regionId = q("id"), regionX = q("x"), regionY = q("y"), regionWidth = q("width"), regionHeight = q("height"),
           regionOrientation = q("orientation"), regionArea = q("area"), regionPoints = q("points");

    static GQuark q(const char* name) { return g_quark_from_static_string(name); }
    static std::vector<GQuark> quarks(const std::vector<std::string>& pluginNames) {
        std::vector<GQuark> all;
        for (const auto& n : pluginNames) all.push_back(g_quark_from_string(mediakit::fieldName(n).c_str()));
        return all;
    }
};

const Fields& fields() {
    static const Fields made;
    return made;
}

// Per blob: a GstValueArray of floats, which gst-launch-1.0 -m prints and Python reads as a list.
void takeFloatArray(GstStructure* structure, GQuark field, const std::vector<float>& values) {
    GValue array = G_VALUE_INIT;
    gst_value_array_init(&array, guint(values.size()));
    for (float v : values) {
        GValue item = G_VALUE_INIT;
        g_value_init(&item, G_TYPE_FLOAT);
        g_value_set_float(&item, v);
        gst_value_array_append_and_take_value(&array, &item);
    }
    gst_structure_id_take_value(structure, field, &array);
}

// Outline coordinates, about fifteen times as many as blobs: GBytes of 32-bit floats in the
// machine's byte order, a copy of the spread, where a GstValueArray would cost 35 ns a value.
void takeFloatBytes(GstStructure* structure, GQuark field, const std::vector<float>& values) {
    GValue bytes = G_VALUE_INIT;
    g_value_init(&bytes, G_TYPE_BYTES);
    g_value_take_boxed(&bytes, g_bytes_new(values.data(), values.size() * sizeof(float)));
    gst_structure_id_take_value(structure, field, &bytes);
}

// IDs are whole numbers as floats; one that is not (never from the plugin) goes as -1.
gint idNumber(float id) { return id >= -2147483648.0f && id < 2147483648.0f ? gint(id) : -1; }

size_t pointCount(float binSize, size_t left) {
    if (!(binSize > 0)) return 0;
    return binSize >= float(left) ? left : size_t(binSize);
}

// A contour coordinate (x/W - 0.5) back to its pixel column or row, clamped to the frame; a NaN (never
// from the plugin) as 0. It never decreases as the coordinate grows.
long pixelOf(float coordinate, uint32_t size) {
    const double pixel = std::round((double(coordinate) + 0.5) * double(size));
    if (!(pixel >= 0)) return 0;
    return pixel > double(size - 1) ? long(size) - 1 : long(pixel);
}

// The first and last pixel that a blob's coordinates map to. Since pixelOf never decreases, they are
// the pixels of the smallest and the largest coordinate, so only two of them are converted; a NaN,
// which the comparisons pass over, maps to 0, the first pixel.
struct PixelSpan {
    long first, last;
};
PixelSpan pixelSpanOf(const float* coordinates, size_t count, uint32_t size) {
    float low = INFINITY, high = -INFINITY;
    bool nan = false;
    for (size_t k = 0; k < count; ++k) {
        const float c = coordinates[k];
        nan |= c != c;
        low = c < low ? c : low;
        high = c > high ? c : high;
    }
    return {nan ? 0 : pixelOf(low, size), pixelOf(high, size)};
}

}  // namespace

GstStructure* blobsStructure(const mediakit::Spreads& spreads, Outlines outlines, const mediakit::Settings& settings,
                             const FrameTimes& times, guint64 frame, uint32_t width, uint32_t height) {
    const Fields& f = fields();
    const size_t blobs = spreads[f.x].size();
    const double cap = mediakit::verdict(f.maxContours, settings[f.maxContours]).number;  // the plugin's cap, a 32-bit integer
    GstStructure* s = gst_structure_new_id(f.message, f.frame, G_TYPE_UINT64, frame, f.timestamp, G_TYPE_UINT64, guint64(times.timestamp),
                                           f.duration, G_TYPE_UINT64, guint64(times.duration), f.runningTime, G_TYPE_UINT64,
                                           guint64(times.runningTime), f.streamTime, G_TYPE_UINT64, guint64(times.streamTime), f.frameWidth,
                                           G_TYPE_INT, gint(width), f.frameHeight, G_TYPE_INT, gint(height), f.blobs, G_TYPE_UINT,
                                           guint(blobs), f.outlines, G_TYPE_UINT, guint(outlines.taken), f.maxCountours, G_TYPE_INT,
                                           gint(cap), f.capped, G_TYPE_BOOLEAN, gboolean(outlines.found > outlines.taken), nullptr);

    GstStructure* parameters = gst_structure_new_id_empty(f.parameterSet);
    for (size_t i = 0; i < mediakit::kParameters; ++i)
        gst_structure_id_set(parameters, f.parameters[i], G_TYPE_FLOAT, settings[i], nullptr);
    GValue nested = G_VALUE_INIT;
    g_value_init(&nested, GST_TYPE_STRUCTURE);
    g_value_take_boxed(&nested, parameters);
    gst_structure_id_take_value(s, f.parametersField, &nested);

    for (size_t k = 0; k < mediakit::kOutputs; ++k) {
        if (k == f.contoursX || k == f.contoursY) takeFloatBytes(s, f.outputs[k], spreads[k]);
        else takeFloatArray(s, f.outputs[k], spreads[k]);
    }
    return s;
}

void addBlobRegions(GstBuffer* buffer, const mediakit::Spreads& spreads, uint32_t width, uint32_t height) {
    const Fields& f = fields();
    const auto &px = spreads[f.contoursX], &py = spreads[f.contoursY], &bins = spreads[f.binSize];
    const size_t blobs = std::min({spreads[f.x].size(), spreads[f.y].size(), spreads[f.width].size(), spreads[f.height].size(),
                                   spreads[f.orientation].size(), spreads[f.area].size(), spreads[f.id].size()});
    const size_t points = std::min(px.size(), py.size());
    size_t first = 0;
    for (size_t d = 0; d < blobs && width > 0 && height > 0; ++d) {
        const size_t count = d < bins.size() ? pointCount(bins[d], points - first) : 0;
        if (count == 0) continue;
        const PixelSpan columns = pixelSpanOf(&px[first], count, width), rows = pixelSpanOf(&py[first], count, height);
        first += count;
        // The plugin counts rows from the bottom.
        const long left = columns.first, right = columns.last, top = long(height) - 1 - rows.last, bottom = long(height) - 1 - rows.first;
        const gint id = idNumber(spreads[f.id][d]);
        GstVideoRegionOfInterestMeta* meta = gst_buffer_add_video_region_of_interest_meta_id(
            buffer, f.region, guint(left), guint(top), guint(right - left + 1), guint(bottom - top + 1));
        if (meta == nullptr) continue;
        meta->id = id;
        gst_video_region_of_interest_meta_add_param(
            meta, gst_structure_new_id(f.region, f.regionId, G_TYPE_INT, id, f.regionX, G_TYPE_FLOAT, spreads[f.x][d], f.regionY,
                                       G_TYPE_FLOAT, spreads[f.y][d], f.regionWidth, G_TYPE_FLOAT, spreads[f.width][d], f.regionHeight,
                                       G_TYPE_FLOAT, spreads[f.height][d], f.regionOrientation, G_TYPE_FLOAT, spreads[f.orientation][d],
                                       f.regionArea, G_TYPE_FLOAT, spreads[f.area][d], f.regionPoints, G_TYPE_UINT, guint(count), nullptr));
    }
}

}  // namespace velsark::gst
