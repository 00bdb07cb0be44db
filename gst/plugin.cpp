// The GStreamer plugin file: registers velsarkfill.
#include "gstvelsarkfill.h"

#include "parameter_hints.h"

#include <exception>

using namespace velsark;  // mediakit::

namespace {

gboolean initialisePlugin(GstPlugin* plugin) {
    // The properties are made from the plugin's tables: a plugin whose tables cannot be read
    // registers nothing rather than an element without them.
    try {
        mediakit::parameterHints();
    } catch (const std::exception& e) {
        GST_ERROR("velsarkfill: %s", e.what());
        return FALSE;
    }
    return gst_element_register(plugin, "velsarkfill", GST_RANK_NONE, GST_TYPE_VELSARK_FILL);
}

}  // namespace

#define PACKAGE "velsark_fill"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, velsarkfill,
                  "Velsark_Fill blob tracking: the plugin's measurements as bus messages and region-of-interest metas", initialisePlugin,
                  VELSARK_GST_VERSION, "unknown", "Velsark_Fill", "velsark_fill source tree")
