// Drives the built plugin file as a video host does: dlopen, plugMain, host-layout frames.
#pragma once

#include "entry_words.h"
#include "velsark_fill.h"

#include <dlfcn.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef VELSARK_PLUGIN_PATH
#error "VELSARK_PLUGIN_PATH names the built plugin file"
#endif

namespace testhost {

using PlugMain = FFMixed (*)(uint32_t, FFMixed, FFMixed);

class Plugin {
public:
    explicit Plugin(const char* path = VELSARK_PLUGIN_PATH) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        entry_ = reinterpret_cast<PlugMain>(dlsym(handle_, "plugMain"));
        if (entry_ == nullptr) throw std::runtime_error("no plugMain");
    }
    ~Plugin() { dlclose(handle_); }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    FFMixed call(uint32_t code, FFMixed input, FFMixed instance = number(0)) const {
        return entry_(code, input, instance);
    }
    FFMixed call(uint32_t code, uint32_t input = 0, uint32_t instance = 0) const {
        return entry_(code, number(input), number(instance));
    }
    // The low 32 bits of the answer, for codes that answer numbers.
    uint32_t answer(uint32_t code, uint32_t input = 0, uint32_t instance = 0) const {
        return static_cast<uint32_t>(whole(call(code, input, instance)));
    }

private:
    void* handle_;
    PlugMain entry_;
};

// The built plugin, loaded once per test program and initialised as a host does before it makes
// instances.
inline Plugin& initialisedPlugin() {
    static Plugin loaded;
    static const bool initialised = (loaded.call(FF_INITIALISE), true);
    (void)initialised;
    return loaded;
}

// One plugin instance, created for a frame format and destroyed with the object.
class Instance {
public:
    Instance(const Plugin& plugin, uint32_t width, uint32_t height, uint32_t bitDepth = 1) : plugin_(plugin) {
        VideoInfoStruct info{width, height, bitDepth, 1};
        id_ = static_cast<uint32_t>(whole(plugin.call(FF_INSTANTIATE, address(&info), number(0))));
        if (id_ == FF_FAIL) throw std::runtime_error("instantiate refused");
    }
    ~Instance() { plugin_.call(FF_DEINSTANTIATE, number(0), number(id_)); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    uint32_t id() const { return id_; }
    uint32_t set(uint32_t index, float value) const {
        SetParameterStruct request{index, value};
        return static_cast<uint32_t>(whole(plugin_.call(FF_SETPARAMETER, address(&request), number(id_))));
    }
    float get(uint32_t index) const { return floatBits(plugin_.call(FF_GETPARAMETER, number(index), number(id_))); }
    uint32_t process(void* frame) const {
        return static_cast<uint32_t>(whole(plugin_.call(FF_PROCESSFRAME, address(frame), number(id_))));
    }
    uint32_t lock(bool take) const {
        uint8_t byte = take ? 1 : 0;
        return static_cast<uint32_t>(whole(plugin_.call(FF_LOCK, address(&byte), number(id_))));
    }
    // One spread as it stands now; call between lock(true) and lock(false) when frames run elsewhere.
    std::vector<float> spread(uint32_t output) const {
        const auto count = static_cast<uint32_t>(whole(plugin_.call(FF_GETOUTPUTSLICECOUNT, number(output), number(id_))));
        const auto* values = static_cast<const float*>(plugin_.call(FF_GETOUTPUT, number(output), number(id_)).PointerValue);
        if (count == 0) return {};
        return std::vector<float>(values, values + count);
    }

private:
    const Plugin& plugin_;
    uint32_t id_ = FF_FAIL;
};

// Host frame layout: rows bottom first, each row padded to a multiple of 4 bytes (24-bit: 3 bytes a
// pixel, blue-green-red; 32-bit: 4 bytes a pixel, blue-green-red-alpha, no padding needed).
inline size_t strideFor(int width, int bytesPerPixel) { return (static_cast<size_t>(width) * bytesPerPixel + 3) & ~size_t{3}; }

// A top-down 8UC3 (or 8UC4) picture as the host's frame buffer.
inline std::vector<uint8_t> toHostFrame(const cv::Mat& picture) {
    const int bpp = picture.channels();
    const size_t stride = strideFor(picture.cols, bpp);
    std::vector<uint8_t> frame(stride * picture.rows, 0);
    for (int y = 0; y < picture.rows; ++y)
        std::memcpy(&frame[stride * (picture.rows - 1 - y)], picture.ptr(y), static_cast<size_t>(picture.cols) * bpp);
    return frame;
}

// The host's frame buffer back as a top-down picture.
inline cv::Mat fromHostFrame(const std::vector<uint8_t>& frame, int width, int height, int bytesPerPixel = 3) {
    cv::Mat picture(height, width, bytesPerPixel == 4 ? CV_8UC4 : CV_8UC3);
    const size_t stride = strideFor(width, bytesPerPixel);
    for (int y = 0; y < height; ++y)
        std::memcpy(picture.ptr(y), &frame[stride * (height - 1 - y)], static_cast<size_t>(width) * bytesPerPixel);
    return picture;
}

}  // namespace testhost
