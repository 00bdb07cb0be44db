// The tests' names for the host kit: the built plugin file, and instances whose calls answer the
// plugin's own words, so that a test sees exactly what the plugin answered.
#pragma once

#include "entry_words.h"
#include "hostkit.h"

#ifndef VELSARK_PLUGIN_PATH
#error "VELSARK_PLUGIN_PATH names the built plugin file"
#endif

namespace testhost {

using PlugMain = hostkit::Entry;

// A plugin file, loaded but not initialised: tests see the tables before initialise too.
class Plugin : public hostkit::PluginFile {
public:
    explicit Plugin(const char* path = VELSARK_PLUGIN_PATH) : PluginFile(path, hostkit::Lifecycle::kLoadedOnly) {}

    using PluginFile::call;
    FFMixed call(uint32_t code, uint32_t input = 0, uint32_t instance = 0) const {
        return call(code, number(input), number(instance));
    }
    // The low 32 bits of the answer, for codes that answer numbers.
    uint32_t answer(uint32_t code, uint32_t input = 0, uint32_t instance = 0) const {
        return hostkit::numberOf(call(code, input, instance));
    }
};

// The built plugin, loaded once per test program and initialised as a host does before it makes
// instances.
inline Plugin& initialisedPlugin() {
    static Plugin loaded;
    static const bool initialised = loaded.initialise();
    (void)initialised;
    return loaded;
}

// One plugin instance, created for a frame format (any bit-depth code) and destroyed with the object.
class Instance : public hostkit::Instance {
public:
    Instance(const Plugin& plugin, uint32_t width, uint32_t height, uint32_t bitDepth = FF_DEPTH_24)
        : hostkit::Instance(plugin, width, height, static_cast<hostkit::BitDepth>(bitDepth)) {}

    uint32_t set(uint32_t index, float value) const {
        SetParameterStruct request{index, value};
        return hostkit::numberOf(call(FF_SETPARAMETER, address(&request)));
    }
    float get(uint32_t index) const { return parameter(index); }
    uint32_t process(void* frame) const { return hostkit::numberOf(call(FF_PROCESSFRAME, address(frame))); }
    uint32_t lock(bool take) const {
        const uint8_t byte = take ? 1 : 0;
        return hostkit::numberOf(call(FF_LOCK, address(&byte)));
    }
};

inline size_t strideFor(int width, int bytesPerPixel) {
    return static_cast<size_t>(ffRowStride(static_cast<uint32_t>(width), static_cast<uint32_t>(bytesPerPixel)));
}

using hostkit::toHostFrame;

inline cv::Mat fromHostFrame(const std::vector<uint8_t>& frame, int width, int height, int bytesPerPixel = 3) {
    return hostkit::fromHostFrame(frame.data(), static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                  bytesPerPixel == 4 ? FF_DEPTH_32 : FF_DEPTH_24);
}

}  // namespace testhost
