// The velsarkfill element: a GstVideoFilter around one mediakit::Filter.
#include "gstvelsarkfill.h"

#include "blob_message.h"
#include "mediakit.h"
#include "parameter_hints.h"

#include <gst/video/video.h>

#include <exception>
#include <memory>
#include <new>

GST_DEBUG_CATEGORY_STATIC(velsark_fill_debug);
#define GST_CAT_DEFAULT velsark_fill_debug

using namespace velsark;  // mediakit::, gst::, guide::

namespace {

// What a frame takes from the properties: the plugin's parameters and what the element publishes.
struct FrameConfig {
    mediakit::Settings settings{};
    bool postMessages = true;
    bool regionMetas = true;
};

// The element's C++ side, constructed in instance_init and destroyed in finalize.
struct State {
    // Under the object lock.
    FrameConfig pending;  // the properties as set, one by one
    FrameConfig active;   // what frames take: `pending` as of the last finished set of properties
    // On the streaming thread only (and in set_info, start, stop and flush, which it does not overlap).
    std::unique_ptr<mediakit::Filter> filter;
    uint32_t width = 0, height = 0;
    mediakit::PixelFormat format = mediakit::PixelFormat::kBgra;
    guint64 frames = 0;
};

constexpr guint kFirstParameterProperty = 1;
constexpr guint kPostMessagesProperty = kFirstParameterProperty + mediakit::kParameters;
constexpr guint kRegionMetasProperty = kPostMessagesProperty + 1;

bool isParameterProperty(guint id) { return id >= kFirstParameterProperty && id < kFirstParameterProperty + mediakit::kParameters; }

}  // namespace

struct _GstVelsarkFill {
    GstVideoFilter parent;
    State state;
};

G_DEFINE_TYPE(GstVelsarkFill, gst_velsark_fill, GST_TYPE_VIDEO_FILTER)

namespace {

#define VELSARK_FORMATS "{ BGR, BGRx, BGRA }"

State& stateOf(gpointer object) { return GST_VELSARK_FILL(object)->state; }

// A value the plugin reads otherwise than it looks (a switch at 0.5, a count of 2.5) is taken as it
// is, as the plugin would take it, and said in the debug log, as velsark-host's --set says it.
void logOddValue(GObject* object, size_t index, float value) {
    if (const auto warning = guide::valueWarning(*mediakit::parameterHints()[index].row, value))
        GST_WARNING_OBJECT(object, "%s", warning->c_str());
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    if (isParameterProperty(id)) logOddValue(object, id - kFirstParameterProperty, g_value_get_float(value));
    GST_OBJECT_LOCK(object);
    FrameConfig& c = stateOf(object).pending;
    if (isParameterProperty(id)) c.settings[id - kFirstParameterProperty] = g_value_get_float(value);
    else if (id == kPostMessagesProperty) c.postMessages = g_value_get_boolean(value);
    else if (id == kRegionMetasProperty) c.regionMetas = g_value_get_boolean(value);
    else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    GST_OBJECT_UNLOCK(object);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    GST_OBJECT_LOCK(object);
    const FrameConfig& c = stateOf(object).pending;
    if (isParameterProperty(id)) g_value_set_float(value, c.settings[id - kFirstParameterProperty]);
    else if (id == kPostMessagesProperty) g_value_set_boolean(value, c.postMessages);
    else if (id == kRegionMetasProperty) g_value_set_boolean(value, c.regionMetas);
    else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    GST_OBJECT_UNLOCK(object);
}

// GObject calls this once at the end of every g_object_set (and at g_object_thaw_notify) with the
// properties it changed: the moment a set of properties is complete, so it becomes the frames' set.
void dispatchPropertiesChanged(GObject* object, guint count, GParamSpec** pspecs) {
    GST_OBJECT_LOCK(object);
    State& s = stateOf(object);
    s.active = s.pending;
    GST_OBJECT_UNLOCK(object);
    G_OBJECT_CLASS(gst_velsark_fill_parent_class)->dispatch_properties_changed(object, count, pspecs);
}

void finalize(GObject* object) {
    stateOf(object).~State();
    G_OBJECT_CLASS(gst_velsark_fill_parent_class)->finalize(object);
}

// Identities and orientations restart with a new instance: after a flush the frames no longer follow
// the previous ones.
void dropFilter(State& s) { s.filter.reset(); }

gboolean start(GstBaseTransform* transform) {
    State& s = stateOf(transform);
    dropFilter(s);
    s.frames = 0;
    return TRUE;
}

gboolean stop(GstBaseTransform* transform) {
    dropFilter(stateOf(transform));
    return TRUE;
}

gboolean sinkEvent(GstBaseTransform* transform, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) dropFilter(stateOf(transform));
    return GST_BASE_TRANSFORM_CLASS(gst_velsark_fill_parent_class)->sink_event(transform, event);
}

// Properties bound to a controller take their values for the buffer's stream time, as one set.
void beforeTransform(GstBaseTransform* transform, GstBuffer* buffer) {
    const GstClockTime timestamp = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(timestamp) || transform->segment.format != GST_FORMAT_TIME) return;
    const GstClockTime streamTime = gst_segment_to_stream_time(&transform->segment, GST_FORMAT_TIME, timestamp);
    if (GST_CLOCK_TIME_IS_VALID(streamTime)) gst_object_sync_values(GST_OBJECT(transform), streamTime);
}

gboolean setInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*, GstVideoInfo*) {
    State& s = stateOf(filter);
    // Bytes a pixel, not components: BGRx has three components in four bytes.
    const gint pixelStride = GST_VIDEO_INFO_COMP_PSTRIDE(in, 0);
    if (pixelStride != 3 && pixelStride != 4) {
        GST_ELEMENT_ERROR(filter, CORE, NEGOTIATION, (nullptr), ("%d bytes a pixel is neither BGR nor BGRx/BGRA", pixelStride));
        return FALSE;
    }
    s.width = guint(GST_VIDEO_INFO_WIDTH(in));
    s.height = guint(GST_VIDEO_INFO_HEIGHT(in));
    s.format = pixelStride == 3 ? mediakit::PixelFormat::kBgr : mediakit::PixelFormat::kBgra;
    dropFilter(s);
    try {
        s.filter = std::make_unique<mediakit::Filter>(s.width, s.height, s.format);
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(filter, CORE, NEGOTIATION, ("Cannot run the plugin on %ux%u frames.", s.width, s.height), ("%s", e.what()));
        return FALSE;
    }
    return TRUE;
}

gst::FrameTimes timesOf(GstBaseTransform* transform, GstBuffer* buffer) {
    gst::FrameTimes times;
    times.timestamp = GST_BUFFER_PTS(buffer);
    times.duration = GST_BUFFER_DURATION(buffer);
    const GstSegment* segment = &transform->segment;
    if (GST_CLOCK_TIME_IS_VALID(times.timestamp) && segment->format == GST_FORMAT_TIME) {
        times.runningTime = gst_segment_to_running_time(segment, GST_FORMAT_TIME, times.timestamp);
        times.streamTime = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, times.timestamp);
    }
    return times;
}

GstFlowReturn transformFrameInPlace(GstVideoFilter* filter, GstVideoFrame* frame) {
    State& s = stateOf(filter);
    GST_OBJECT_LOCK(filter);
    const FrameConfig config = s.active;
    GST_OBJECT_UNLOCK(filter);
    const mediakit::Settings& settings = config.settings;

    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0);
    if (stride < 0 || size_t(stride) < size_t(s.width) * mediakit::bytesPerPixel(s.format)) {
        GST_ELEMENT_ERROR(filter, STREAM, FORMAT, (nullptr), ("a row stride of %d bytes is too short for %u pixels", stride, s.width));
        return GST_FLOW_ERROR;
    }
    try {
        if (s.filter == nullptr) s.filter = std::make_unique<mediakit::Filter>(s.width, s.height, s.format);
        s.filter->process(settings, mediakit::Picture{static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0)), stride});
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(filter, STREAM, FAILED, ("The plugin failed on a frame."), ("%s", e.what()));
        return GST_FLOW_ERROR;
    }

    const mediakit::Spreads& spreads = s.filter->spreads();
    const guint64 number = s.frames++;
    if (config.regionMetas) gst::addBlobRegions(frame->buffer, spreads, s.width, s.height);
    if (config.postMessages) {
        GstStructure* message = gst::blobsStructure(spreads, {s.filter->outlinesFound(), s.filter->outlines()}, settings,
                                                    timesOf(GST_BASE_TRANSFORM(filter), frame->buffer), number, s.width, s.height);
        gst_element_post_message(GST_ELEMENT(filter), gst_message_new_element(GST_OBJECT(filter), message));
    }
    return GST_FLOW_OK;
}

void installProperties(GObjectClass* objectClass) {
    const auto flags = GParamFlags(G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING | GST_PARAM_CONTROLLABLE);
    const auto& hints = mediakit::parameterHints();
    for (size_t i = 0; i < hints.size(); ++i) {
        const mediakit::ParameterHint& h = hints[i];
        g_object_class_install_property(
            objectClass, guint(kFirstParameterProperty + i),
            g_param_spec_float(mediakit::fieldName(h.name).c_str(), h.name.c_str(), h.row->hint, h.low, h.high, h.defaultValue, flags));
    }
    // What each frame costs beyond the plugin grows with its blobs; a pipeline that reads only one
    // of the two can leave the other out.
    g_object_class_install_property(
        objectClass, kPostMessagesProperty,
        g_param_spec_boolean("post-messages", "Post messages", "post a velsark-blobs element message on the bus for every frame", TRUE,
                             GParamFlags(flags | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        objectClass, kRegionMetasProperty,
        g_param_spec_boolean("region-metas", "Region metas", "add a GstVideoRegionOfInterestMeta for every blob to each buffer", TRUE,
                             GParamFlags(flags | G_PARAM_STATIC_STRINGS)));
}

}  // namespace

static void gst_velsark_fill_class_init(GstVelsarkFillClass* klass) {
    GST_DEBUG_CATEGORY_INIT(velsark_fill_debug, "velsarkfill", 0, "Velsark_Fill blob tracker");
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->dispatch_properties_changed = dispatchPropertiesChanged;
    objectClass->finalize = finalize;
    installProperties(objectClass);

    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(
        elementClass, "Velsark_Fill blob tracker", "Filter/Analyzer/Video",
        "Turns each frame black and white at a threshold, finds and measures its white blobs and keeps their identities; "
        "posts a velsark-blobs element message per frame and adds a region-of-interest meta per blob",
        "Velsark_Fill developers");
    GstCaps* caps = gst_caps_from_string(GST_VIDEO_CAPS_MAKE(VELSARK_FORMATS));
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);

    GstBaseTransformClass* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
    transformClass->start = start;
    transformClass->stop = stop;
    transformClass->sink_event = sinkEvent;
    transformClass->before_transform = beforeTransform;
    transformClass->passthrough_on_same_caps = FALSE;

    GstVideoFilterClass* filterClass = GST_VIDEO_FILTER_CLASS(klass);
    filterClass->set_info = setInfo;
    filterClass->transform_frame_ip = transformFrameInPlace;
}

static void gst_velsark_fill_init(GstVelsarkFill* self) {
    new (&self->state) State();
    State& s = self->state;
    const auto& hints = mediakit::parameterHints();
    for (size_t i = 0; i < mediakit::kParameters; ++i) s.pending.settings[i] = hints[i].defaultValue;
    s.active = s.pending;
}
