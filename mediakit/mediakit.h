// mediakit: the plugin as a video filter inside a media host's process (the GStreamer element, the
// frei0r filter). The plugin's own code is linked in and driven through its entry as any host drives
// it: one instance per frame format, one consistent set of the eight parameters per frame, and the
// ten spreads read back after every frame.
//
// Media hosts hand over pictures top row first, at strides of their own; the plugin's frames are
// bottom row first at its own stride, and the row order decides the contour order, the points and
// the identities. The rows are turned over in one place (frame_rows.cpp): the only copies a frame
// costs besides the plugin's own work.
//
// Threads: a Filter is used by one thread at a time (the host's streaming or update thread). Filters
// on different threads run concurrently, as the plugin's instances do.
#pragma once

#include "hostkit.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Copies `rows` rows of `rowBytes` bytes between two row layouts, each row from `from + k *
// fromStride` to `to + k * toStride`; either stride may be negative. The frame copies of this folder
// all go through it.
void copyRows(const uint8_t* from, ptrdiff_t fromStride, uint8_t* to, ptrdiff_t toStride, size_t rowBytes, uint32_t rows);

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
    // Throws hostkit::Error when the plugin refuses the format.
    Filter(uint32_t width, uint32_t height, PixelFormat format);

    // One frame in place, rows as the host holds them. The settings are applied first, all of them
    // before the frame, so the frame runs on exactly this set.
    void process(const Settings& settings, Picture frame);
    // One frame from `in` to `out` (hosts that keep the two apart); they may be the same rows.
    void process(const Settings& settings, ConstPicture in, Picture out);

    // The spreads of the last frame.
    const Spreads& spreads() const { return spreads_; }
    size_t blobs() const;
    // The outlines the last frame took from the finder's list: its blobs and the outlines that
    // enclose no area (a line, a point). When they reach "Max Countours", later ones were dropped.
    size_t outlines() const { return outlines_; }

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    PixelFormat format() const { return format_; }
    // Frames processed so far, from 0.
    uint64_t frames() const { return frames_; }

private:
    void apply(const Settings& settings);
    void runPluginFrame();
    void readSpreads();

    uint32_t width_, height_;
    PixelFormat format_;
    hostkit::Instance instance_;
    size_t hostStride_;
    std::vector<uint8_t> hostFrame_;  // the plugin's layout: bottom row first, rows padded to 4 bytes
    Settings applied_{};
    bool anyApplied_ = false;
    Spreads spreads_;
    size_t outlines_ = 0;
    uint64_t frames_ = 0;
};

}  // namespace velsark::mediakit
