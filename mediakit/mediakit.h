// mediakit: the plugin as a video filter inside a media host's process (the GStreamer element, the
// frei0r filter). The plugin's code is linked in: its tables (names, defaults) are read through its
// entry, as any host reads them, and each Filter holds one instance of the plugin's frame pipeline
// (velsark_analysis.h) and runs it on the host's own rows: one consistent set of the eight parameters
// per frame, and the ten spreads read back after every frame.
//
// Media hosts hand over pictures top row first, at strides of their own; the pipeline takes the rows
// bottom first, since the row order decides the contour order, the points and the identities. It is
// handed the bottom row and the negative stride, so a frame costs no copy beyond the plugin's own
// work but for one: with "Show Contours" on, a top-first picture is drawn in a bottom-first copy,
// which goes to the host's rows once (OpenCV draws only on rows of positive stride). The bytes
// between the rows are never touched.
//
// Threads: a Filter is used by one thread at a time (the host's streaming or update thread). Filters
// on different threads run concurrently, as the plugin's instances do.
#pragma once

#include "hostkit.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velsark {
struct PluginInstance;  // velsark_analysis.h
}

namespace velsark::mediakit {

// Blue-green-red, 3 bytes a pixel (GStreamer's BGR) or 4 (BGRx, BGRA, frei0r's BGRA8888): the plugin's
// own 24-bit and 32-bit byte orders.
enum class PixelFormat { kBgr, kBgra };
size_t bytesPerPixel(PixelFormat format);

// A picture's rows as a host holds them: `top` is the first byte of the top row, and each row down
// begins `stride` bytes after the one above (negative when the rows are stored bottom first).
struct Picture {
    uint8_t* top;
    ptrdiff_t stride;
};
struct ConstPicture {
    const uint8_t* top;
    ptrdiff_t stride;
};

// The plugin's code, linked into this program, as a host sees it (initialised once, on first use).
const hostkit::Plugin& linkedPlugin();

constexpr size_t kParameters = 8;
constexpr size_t kOutputs = 10;

// The eight parameter values one frame takes, in the plugin's table order.
using Settings = std::array<float, kParameters>;

// Every frame's spreads, in the plugin's output table order.
using Spreads = std::array<std::vector<float>, kOutputs>;

// The plugin's parameter and output names, in its tables' order, read from the linked plugin.
const std::vector<std::string>& parameterNames();
const std::vector<std::string>& outputNames();
// The table's index of a name; throws hostkit::Error for a name the plugin does not have.
size_t parameterIndex(const std::string& name);
size_t outputIndex(const std::string& name);

// A plugin name in lower case with hyphens for spaces, as GStreamer properties and structure fields
// are named: "Max Countours" is max-countours, "Contours BinSize" contours-binsize.
std::string fieldName(const std::string& pluginName);

// One plugin instance for one frame format.
class Filter {
public:
    // Throws hostkit::Error when the plugin refuses the format (a frame too large for it).
    Filter(uint32_t width, uint32_t height, PixelFormat format);
    ~Filter();
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // One frame in place, rows as the host holds them: each row at least width x bytesPerPixel bytes
    // long, the strides' magnitudes at least that. The settings are applied first, all of them before
    // the frame, so the frame runs on exactly this set.
    void process(const Settings& settings, Picture frame);
    // One frame from `in` to `out` (hosts that keep the two apart): the same rows, or rows that do not
    // overlap. `in` is only read.
    void process(const Settings& settings, ConstPicture in, Picture out);

    // The spreads of the last frame.
    const Spreads& spreads() const { return spreads_; }
    size_t blobs() const;
    // The outlines the last frame took from the finder's list: its blobs and the outlines that
    // enclose no area (a line, a point), at most "Max Countours" of them.
    size_t outlines() const { return outlines_; }
    // The outlines the last frame's finder found; when more than outlines(), "Max Countours" dropped
    // the rest.
    size_t outlinesFound() const { return outlinesFound_; }

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    PixelFormat format() const { return format_; }
    // Frames processed so far, from 0.
    uint64_t frames() const { return frames_; }

private:
    void apply(const Settings& settings);
    void readSpreads();

    uint32_t width_, height_;
    PixelFormat format_;
    std::unique_ptr<PluginInstance> instance_;  // the pipeline's record; it holds a lock, so it stays put
    Spreads spreads_;
    size_t outlines_ = 0, outlinesFound_ = 0;
    uint64_t frames_ = 0;
};

}  // namespace velsark::mediakit
