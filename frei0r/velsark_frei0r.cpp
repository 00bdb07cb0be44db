// velsark_fill.so as a frei0r filter (ffmpeg's -vf frei0r, GStreamer's frei0r-filter-velsark-fill,
// MLT's frei0r.velsark_fill): the plugin's own code on BGRA8888 frames, which is its 32-bit byte
// order. The host hands over top-down rows of width x 4 bytes, in and out apart; the plugin sees
// them bottom row first, as it always does.
//
// Threads: frei0r lets a host call one instance from one thread at a time, and different instances
// at once. An instance still takes its own lock, so that a host that sets a parameter while a frame
// runs changes the next frame and never part of this one.
#include "frei0r_parameters.h"
#include "mediakit.h"
#include "osc_channel.h"

// frei0r.h has no extern "C" of its own. Its functions are this file's exports, so they are declared
// visible whatever the build's default.
extern "C" {
#pragma GCC visibility push(default)
#include <frei0r.h>
#pragma GCC visibility pop
}

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

using namespace velsark;  // mediakit::, frei0r::

namespace {

using frei0r::frei0rParameters;

void report(const std::string& line) { std::fprintf(stderr, "velsark_fill: %s\n", line.c_str()); }

struct Instance {
    Instance(unsigned width, unsigned height) : filter(width, height, mediakit::PixelFormat::kBgra), settings(frei0r::defaultSettings()) {
        for (size_t i = 0; i < mediakit::kParameters; ++i) values[i] = frei0r::frei0rValue(i, settings[i]);
    }

    std::mutex lock;
    mediakit::Filter filter;
    mediakit::Settings settings;                       // as the plugin takes them
    std::array<double, mediakit::kParameters> values;  // as the host set them
    std::string osc;
    std::unique_ptr<frei0r::OscChannel> channel;
    bool failed = false;  // a frame failed, which was reported once
};

Instance& instanceOf(f0r_instance_t instance) { return *static_cast<Instance*>(instance); }

// MLT sets every parameter before every frame, so an unchanged address is neither resolved nor
// reported again.
void setOsc(Instance& in, const char* text) {
    const std::string value = text != nullptr ? text : "";
    if (value == in.osc) return;
    in.osc = value;
    in.channel.reset();
    if (value.empty()) return;
    try {
        in.channel = std::make_unique<frei0r::OscChannel>(value);
    } catch (const std::exception& e) {
        report(std::string("osc: ") + e.what() + "; no blobs are sent");
    }
}

// A frame the plugin could not process leaves as it came. frei0r's frames are width x height pixels
// with no bytes between the rows.
void passThrough(const uint32_t* in, uint32_t* out, const mediakit::Filter& filter) {
    if (in != out) std::memcpy(out, in, size_t(filter.width()) * filter.height() * sizeof(uint32_t));
}

}  // namespace

extern "C" {

int f0r_init() {
    try {
        frei0rParameters();
        return 1;
    } catch (const std::exception& e) {
        report(e.what());
        return 0;
    }
}

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    info->name = "Velsark_Fill";
    info->author = "Velsark_Fill developers";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_BGRA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = 1;
    info->minor_version = 10;
    info->num_params = int(frei0rParameters().size());
    info->explanation =
        "Turns each frame black and white at a threshold, finds and measures its white blobs and keeps their identities; "
        "the measurements go out as OSC (parameter osc)";
}

void f0r_get_param_info(f0r_param_info_t* info, int index) {
    const auto& parameters = frei0rParameters();
    if (index < 0 || size_t(index) >= parameters.size()) return;
    info->name = parameters[size_t(index)].name.c_str();
    info->type = parameters[size_t(index)].type;
    info->explanation = parameters[size_t(index)].explanation.c_str();
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    try {
        return std::make_unique<Instance>(width, height).release();  // owned by the host until f0r_destruct
    } catch (const std::exception& e) {
        report(std::to_string(width) + "x" + std::to_string(height) + ": " + e.what());
        return nullptr;
    }
}

void f0r_destruct(f0r_instance_t instance) { std::unique_ptr<Instance> owned(static_cast<Instance*>(instance)); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance == nullptr || param == nullptr || index < 0) return;
    Instance& in = instanceOf(instance);
    const std::lock_guard<std::mutex> hold(in.lock);
    const size_t i = size_t(index);
    if (i < mediakit::kParameters) {
        const double value = *static_cast<const double*>(param);
        in.values[i] = value;
        in.settings[i] = frei0r::pluginValue(i, value);
    } else if (i == frei0r::oscParameter()) {
        setOsc(in, *static_cast<const char* const*>(param));
    }
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance == nullptr || param == nullptr || index < 0) return;
    Instance& in = instanceOf(instance);
    const std::lock_guard<std::mutex> hold(in.lock);
    const size_t i = size_t(index);
    if (i < mediakit::kParameters) *static_cast<double*>(param) = in.values[i];
    else if (i == frei0r::oscParameter()) *static_cast<const char**>(param) = in.osc.c_str();
}

void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
    if (instance == nullptr || inframe == nullptr || outframe == nullptr) return;
    Instance& in = instanceOf(instance);
    const std::lock_guard<std::mutex> hold(in.lock);
    mediakit::Filter& filter = in.filter;
    const auto stride = ptrdiff_t(filter.width()) * 4;
    try {
        filter.process(in.settings, mediakit::ConstPicture{reinterpret_cast<const uint8_t*>(inframe), stride},
                       mediakit::Picture{reinterpret_cast<uint8_t*>(outframe), stride});
        if (in.channel != nullptr) in.channel->send(filter.frames() - 1, time, filter.spreads(), filter.width(), filter.height());
    } catch (const std::exception& e) {
        if (!in.failed) report(std::string("a frame failed: ") + e.what());
        in.failed = true;
        passThrough(inframe, outframe, filter);
    }
}

}  // extern "C"
