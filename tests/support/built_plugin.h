// The built plugin file for the tests that drive it through the host kit: its path, one initialised
// plugin per test program, and the plugin's very answers where the kit's typed calls give a yes or no.
#pragma once

#include "hostkit.h"

#ifndef VELSARK_PLUGIN_PATH
#error "VELSARK_PLUGIN_PATH names the built plugin file"
#endif

namespace testsupport {

constexpr const char* kPluginPath = VELSARK_PLUGIN_PATH;

// The built plugin, loaded and initialised once per test program, as a host does before it makes
// instances; deinitialised and closed when the program ends.
inline const velsark::hostkit::PluginFile& builtPlugin() {
    static const velsark::hostkit::PluginFile plugin(kPluginPath);
    return plugin;
}

// The low half of the plugin's answer to a frame or to a lock byte (1 takes, 0 releases): FF_SUCCESS
// or FF_FAIL, where the kit's processFrame and unlock only say whether the call failed.
inline uint32_t processAnswer(const velsark::hostkit::Instance& instance, void* pixels) {
    return velsark::hostkit::numberOf(instance.call(FF_PROCESSFRAME, velsark::hostkit::addressWord(pixels)));
}
inline uint32_t lockAnswer(const velsark::hostkit::Instance& instance, bool take) {
    const uint8_t byte = take ? 1 : 0;
    return velsark::hostkit::numberOf(instance.call(FF_LOCK, velsark::hostkit::addressWord(&byte)));
}

}  // namespace testsupport
