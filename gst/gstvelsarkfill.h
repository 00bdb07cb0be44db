// velsarkfill: the plugin as a GStreamer video filter. In place on BGR, BGRx and BGRA; the eight
// parameters as float properties that may change while playing; per frame a velsark-blobs element
// message on the bus and a region-of-interest meta per blob on the buffer.
//
// Threads: frames run on the streaming thread. Properties may be set from any thread: a set lands
// whole on one frame. Every property given to one g_object_set (or set between
// g_object_freeze_notify and g_object_thaw_notify) takes effect together at the next frame, and each
// frame runs on the values of one such set, never on half of one.
#pragma once

#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define GST_TYPE_VELSARK_FILL (gst_velsark_fill_get_type())
G_DECLARE_FINAL_TYPE(GstVelsarkFill, gst_velsark_fill, GST, VELSARK_FILL, GstVideoFilter)

G_END_DECLS
