// The plugin as the run command holds it, under the names it uses: the host kit's loaded and
// initialised plugin file, its instances and its records.
#pragma once

#include "hostkit.h"

namespace vhost {

using PluginLibrary = hostkit::PluginFile;
using PluginInstance = hostkit::Instance;
using PluginInfo = hostkit::PluginInfo;
using ParameterInfo = hostkit::ParameterInfo;
using OutputInfo = hostkit::OutputInfo;

using FrameDepth = hostkit::BitDepth;
constexpr FrameDepth kDepth24 = FF_DEPTH_24;
constexpr FrameDepth kDepth32 = FF_DEPTH_32;

}  // namespace vhost
