// hostkit: a plugin driven through its entry as a video host drives it, for every program that does
// (velsark-host, the tests, the benchmarks, the fuzzers): entry words, the host's frame layout, typed
// calls, and parameters and outputs found by their names; and what every host's outputs share: the
// blobs' on-screen geometry, and the one text of the plugin's numbers.
#pragma once

#include "velsark_fill.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velsark::hostkit {

using Entry = FFMixed (*)(uint32_t code, FFMixed input, FFMixed instance);
using BitDepth = FFBitDepth;

// What the kit throws: a plugin that cannot be loaded or refuses a call, an unknown name, a picture
// that does not fit a frame. The message is one line that names the plugin or the value.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Entry words ----
// A number word with chosen junk in the half that a number does not use (none on 32-bit platforms).
inline FFMixed numberWord(uint32_t value, uint32_t junk = 0) {
    FFMixed word = ffNumberWord(value);
    if (sizeof word > sizeof value) std::memcpy(reinterpret_cast<char*>(&word) + sizeof value, &junk, sizeof junk);
    return word;
}
inline FFMixed addressWord(const void* address) { return ffAddressWord(address); }
// Answers: the number in the low 32 bits, or the word whole (the junk half included), or float bits.
inline uint32_t numberOf(FFMixed word) { return ffNumberOf(word); }
inline uint64_t wholeOf(FFMixed word) {
    uint64_t value = 0;
    std::memcpy(&value, &word, sizeof word < sizeof value ? sizeof word : sizeof value);
    return value;
}
inline float floatOf(FFMixed word) { return ffFloatOf(word); }
inline void* addressOf(FFMixed word) { return ffAddressOf(word); }
inline uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// ---- Frame layout: rows bottom first, each padded to a multiple of 4 bytes ----
size_t bytesPerPixel(BitDepth depth);  // 2, 3 or 4 (0 for a code that is none of the three)
size_t rowStride(uint32_t width, BitDepth depth);
size_t frameBytes(uint32_t width, uint32_t height, BitDepth depth);
// A top-down 8-bit picture of 2, 3 or 4 channels as a host frame of as many bytes a pixel, padding 0.
std::vector<uint8_t> toHostFrame(const cv::Mat& picture);
// A host frame back as a top-down picture with one channel per byte of a pixel.
cv::Mat fromHostFrame(const uint8_t* frame, uint32_t width, uint32_t height, BitDepth depth);

// One frame buffer, refilled frame after frame from top-down blue-green-red pictures.
class HostFrame {
public:
    HostFrame(uint32_t width, uint32_t height, BitDepth depth = FF_DEPTH_24);
    // A picture of the frame's size: 3 channels (a 32-bit frame gets alpha 255) or the frame's own
    // count. Throws Error for any other picture, which would be read past its end.
    void load(const cv::Mat& picture);
    // The frame as the plugin left it: a top-down blue-green-red copy (alpha dropped).
    cv::Mat picture() const;

    uint8_t* pixels() { return bytes_.data(); }
    const uint8_t* pixels() const { return bytes_.data(); }
    size_t stride() const { return stride_; }
    size_t size() const { return bytes_.size(); }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    BitDepth depth() const { return depth_; }

private:
    uint32_t width_, height_;
    BitDepth depth_;
    size_t stride_;
    std::vector<uint8_t> bytes_;
    cv::Mat converted_;  // the 4-channel form of a 3-channel picture, reused
};

// ---- The plugin ----
struct PluginInfo {
    uint32_t apiMajor = 0, apiMinor = 0;
    std::string uniqueId, name;
    uint32_t type = 0;
    bool hasExtended = false;
    uint32_t versionMajor = 0, versionMinor = 0;
    std::string description, about;
};

struct ParameterInfo {
    uint32_t index = 0;
    std::string name;
    uint32_t type = 0;
    float defaultValue = 0.0f;
};

// A parameter's value as the plugin holds it and its display text, read together.
struct ParameterValue {
    std::string name;
    float value = 0.0f;
    std::string display;
};

struct OutputInfo {
    uint32_t index = 0;
    std::string name;
    uint32_t type = 0;
};

// Typed calls through an entry. The tables are read from the plugin at every call, never cached: they
// answer zeros until initialise has run.
class Plugin {
public:
    // `name` opens the messages of the errors thrown about this plugin.
    explicit Plugin(Entry entry, std::string name = "the plugin");

    FFMixed call(uint32_t code, FFMixed input, FFMixed instance = numberWord(0)) const { return entry_(code, input, instance); }
    // The low 32 bits of the answer to a code whose input word is a number.
    uint32_t answer(uint32_t code, uint32_t input = 0) const { return numberOf(call(code, numberWord(input))); }
    bool initialise() const;
    void deinitialise() const;

    PluginInfo info() const;
    std::vector<ParameterInfo> parameters() const;
    std::vector<OutputInfo> outputs() const;  // none for a plain FreeFrame plugin
    uint32_t capability(uint32_t index) const;

    // Indices by exact name; the throwing forms name the unknown one and list the plugin's names.
    std::optional<uint32_t> findParameter(const std::string& name) const;
    std::optional<uint32_t> findOutput(const std::string& name) const;
    uint32_t parameterIndex(const std::string& name) const;
    uint32_t outputIndex(const std::string& name) const;

    Entry entry() const { return entry_; }
    const std::string& name() const { return name_; }

private:
    Entry entry_;
    std::string name_;
};

// A plugin file opened with dlopen for the object's life; a bare file name means the one in the
// current folder, not a search of the library path. Throws Error when the file does not load or has
// no plugMain.
class Library {
public:
    explicit Library(const std::string& path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    Entry entry() const { return entry_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    Entry entry_ = nullptr;
};

enum class Lifecycle { kInitialised, kLoadedOnly };

// A plugin file as a host holds it: loaded, initialised (throws Error when that fails) and
// deinitialised before it is closed; or, kLoadedOnly, loaded and left as it is.
class PluginFile : private Library, public Plugin {
public:
    explicit PluginFile(const std::string& path, Lifecycle lifecycle = Lifecycle::kInitialised);
    ~PluginFile();
    using Library::path;
    using Plugin::entry;

private:
    bool initialised_ = false;
};

// One instance for one frame format, deinstantiated with the object; the plugin must outlive it.
// Parameters and spreads are reached by index or by name (an unknown name throws Error).
class Instance {
public:
    // Throws Error when the plugin refuses the format, saying whether its capabilities exclude it.
    Instance(const Plugin& plugin, uint32_t width, uint32_t height, BitDepth depth = FF_DEPTH_24);
    Instance(Plugin&&, uint32_t, uint32_t, BitDepth = FF_DEPTH_24) = delete;
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const Plugin& plugin() const { return plugin_; }
    uint32_t id() const { return numberOf(id_); }
    // Any code on this instance, its identifier as the instance word.
    FFMixed call(uint32_t code, FFMixed input) const { return plugin_.call(code, input, id_); }

    bool setParameter(uint32_t index, float value) const;
    bool setParameter(const std::string& name, float value) const;
    float parameter(uint32_t index) const;
    float parameter(const std::string& name) const;
    std::string parameterDisplay(uint32_t index) const;  // empty when refused
    // True unless the plugin answered failure.
    bool processFrame(void* pixels) const;

    bool lock() const;
    bool unlock() const;
    // The instance lock for a scope; released only when it was taken.
    class Hold {
    public:
        explicit Hold(const Instance& instance) : instance_(instance), taken_(instance.lock()) {}
        ~Hold() {
            if (taken_) instance_.unlock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        bool taken() const { return taken_; }

    private:
        const Instance& instance_;
        bool taken_;
    };

    // One spread as it stands: its count (FF_FAIL when refused) and its array, valid until the next
    // frame (null when refused). Read them under the lock when frames run on another thread.
    uint32_t spreadCount(uint32_t output) const;
    const float* spreadValues(uint32_t output) const;
    std::vector<float> spread(uint32_t output) const;  // a copy; empty when refused
    std::vector<float> spread(const std::string& name) const;
    // The first `count` spreads (all of the plugin's without a count), copied under one lock.
    std::vector<std::vector<float>> readOutputs(uint32_t count) const;
    std::vector<std::vector<float>> readOutputs() const;

private:
    const Plugin& plugin_;
    FFMixed id_;
};

// ---- On-screen geometry: the blob as it lies in the picture, shared by every output that draws or
// sends blobs (TUIO, the console's overlay, blobs.csv) ----
//
// It is measured on the blob's own outline as the plugin publishes it ("Contours X", "Contours Y",
// "Contours BinSize"): each point is x / W - 0.5 and y / H - 0.5 of a whole pixel, and is taken back
// to that pixel exactly, so that the moments of the outline are summed on whole numbers and come
// out in double precision, the same in either "Scaled Values" mode. A blob whose outline cannot be
// used (a plugin without those outputs, points that are not whole pixels) is rebuilt from its
// published measures instead.

// One blob's values as the plugin publishes them ("X", "Y", "Width", "Height", "Orientation",
// "Area"), in either "Scaled Values" mode.
struct PluginBlob {
    float x, y, width, height, orientation, area;
};

// Axes whose lengths differ by less than this fraction of the shorter one give a blob no direction:
// below it the direction is set by the pixel grid and by single border pixels, not by the shape (the
// outline of a digital disc reads up to 4.1 % long at a radius of 10 px, 1.3 % at 20; on a blob 30 px
// across whose axes differ by 2 %, one border pixel turns the axis by about 4 degrees).
constexpr double kNoDirectionRatio = 0.02;

struct ScreenBlob {
    double x, y;          // centre, normalised 0..1, origin top left, y down (TUIO's convention)
    double angle;         // major axis direction in radians, [0, π), clockwise on screen from the x
                          // axis; 0 for a blob without a direction
    double major, minor;  // full axis lengths (4σ) in pixels
    double area;          // fraction of the frame
    bool finite;          // false when the axes or the angle cannot be formed (only when rebuilt from
                          // measures of which Width, Height or Orientation is not finite); angle,
                          // major and minor are then NaN
    bool directed;        // the axes differ by kNoDirectionRatio or more (false when not finite)
    bool fromOutline;     // measured on the outline; false when rebuilt from the published measures
};

// x is the centre's column / frameWidth and y its row counted from the top / frameHeight, columns
// and rows counted from 0 as the plugin counts them. The axes and the angle come from the blob's
// covariance rebuilt from Width, Height and Orientation and scaled to pixels, so that with "Scaled
// Values" on they are those of the blob on screen, not of its image in the stretched unit square.
// The fallback of screenBlobs: the plugin's own float arithmetic limits it (an exactly upright blob
// may read several degrees off).
ScreenBlob toScreen(const PluginBlob& blob, bool scaledValues, int frameWidth, int frameHeight);

// Frames whose sides are longer than this are measured from the published measures: up to it, every
// moment sum of an outline fits the 128-bit integers it is summed in.
constexpr int kMaxOutlineSide = 32767;

// The whole pixel p (0 <= p < size) that a published outline coordinate, p / size - 0.5 rounded to a
// float, was made from; none for a value that is not such a coordinate. Exact for every size up to
// kMaxOutlineSide: the float is within 2^-26 of the coordinate, size * 2^-26 of a pixel, far less
// than half a pixel.
std::optional<int> wholePixel(float published, int size);

// One blob measured on its outline's points as published (x / W - 0.5, y / H - 0.5, rows counted up
// from the bottom); none when a point is not a whole pixel of the frame, the frame is larger than
// kMaxOutlineSide, or the points enclose no area. The centre is the centroid of the area the outline
// encloses.
std::optional<ScreenBlob> outlineToScreen(const float* xs, const float* ys, size_t count, int frameWidth, int frameHeight);

// A published spread as the geometry reads it; one that the plugin does not have is empty.
struct SpreadView {
    const float* data = nullptr;
    size_t size = 0;
    SpreadView() = default;
    SpreadView(const std::vector<float>& v) : data(v.data()), size(v.size()) {}  // NOLINT: a view of it
    float at(size_t i) const;  // NaN beyond the end
};

// A frame's spreads: the per-blob measures and the outlines.
struct PublishedSpreads {
    SpreadView x, y, width, height, orientation, area;
    SpreadView contoursX, contoursY, binSize;
};

// The first `blobs` blobs of a frame into `out` (resized, so nothing is allocated once it has held as
// many): each measured on its outline where it has a usable one, or else rebuilt from its measures.
// A blob's outline starts after the points of all blobs before it, so a "Contours BinSize" that is
// not a count of the points left takes the outlines of that blob and of every later one.
void screenBlobs(const PublishedSpreads& spreads, size_t blobs, bool scaledValues, int frameWidth, int frameHeight,
                 std::vector<ScreenBlob>& out);

// The same for some of the blobs only (TUIO sends the largest): where each of the first `blobs`
// blobs' points start, or kNoOutline (into `starts`, resized); then one blob with its start.
constexpr size_t kNoOutline = static_cast<size_t>(-1);
void outlineStarts(const PublishedSpreads& spreads, size_t blobs, std::vector<size_t>& starts);
ScreenBlob screenBlob(const PublishedSpreads& spreads, size_t blob, size_t start, bool scaledValues, int frameWidth, int frameHeight);

// The centre of a blob in top-down pixels of the frame (column, row from the top).
inline cv::Point2d centrePixels(const ScreenBlob& blob, int frameWidth, int frameHeight) {
    return {blob.x * frameWidth, blob.y * frameHeight};
}

// A step of a blob's centre from one frame to the next is a jump when it is longer than a fraction of
// the frame diagonal: the one measure behind the summary's identifier jumps (a tenth) and TUIO's
// --max-jump (its own fraction), so that both count the same steps.
class JumpMeasure {
public:
    JumpMeasure(int frameWidth, int frameHeight, double fractionOfDiagonal = 0.1);
    double limitPixels() const { return limit_; }
    // Centres in pixels, as centrePixels gives them.
    bool isJump(const cv::Point2d& from, const cv::Point2d& to) const;

private:
    double limit_;
};

// ---- The plugin's numbers as text, the same in the result files and the console: a finite float
// in the shortest text that reads back as the same float, a whole-numbered float without an
// exponent, a missing value (NaN, ±inf) as JSON null or an empty CSV cell ----
// Appends the shortest round-trip text of a finite value; false (nothing appended) for NaN and ±inf.
bool appendFloat(std::string& to, float value);
bool appendDouble(std::string& to, double value);
// For counts and identifiers: an integral float is written in full ("100000", never "1e+05"); any
// other finite value as appendFloat does.
bool appendWholeFloat(std::string& to, float value);
void appendInteger(std::string& to, long long value);

// JSON forms: a number, or null when it has none.
void appendJsonFloat(std::string& to, float value);
void appendJsonWholeFloat(std::string& to, float value);
void appendJsonDouble(std::string& to, double value);
// A quoted JSON string; bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& to, std::string_view text);

// A CSV cell: quoted (RFC 4180) when it holds a comma, a quote or a line break.
void appendCsvText(std::string& to, std::string_view text);

// The float's text alone, as appendFloat writes it ("" for NaN and ±inf).
std::string floatText(float value);

}  // namespace velsark::hostkit
