// One instance of the plugin's frame pipeline as a media host's filter: settings applied before each
// frame, the frame run on the host's rows bottom row first, the spreads copied out under the
// instance lock.
#include "mediakit.h"

#include "velsark_analysis.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace velsark::mediakit {
namespace {

hostkit::Plugin initialisedPlugin() {
    hostkit::Plugin plugin(plugMain, "the linked plugin");
    if (!plugin.initialise()) throw hostkit::Error("the linked plugin refused to initialise");
    if (plugin.parameters().size() != kParameters || plugin.outputs().size() != kOutputs)
        throw hostkit::Error("the linked plugin's tables are not the ones this filter was built for");
    return plugin;
}

size_t indexIn(const std::vector<std::string>& names, const std::string& name, const char* what) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    throw hostkit::Error(std::string("the plugin has no ") + what + " \"" + name + "\"");
}

// Settings and spreads are in the plugin's table order, which is the pipeline's order of parameters
// and outputs (the plugin fills each table row at its pipeline index); initialisedPlugin checks that
// the linked plugin's tables have these sizes.
static_assert(kParameters == kParameterCount && kOutputs == kOutputCount, "the pipeline's tables");

}  // namespace

const hostkit::Plugin& linkedPlugin() {
    static const hostkit::Plugin plugin = initialisedPlugin();
    return plugin;
}

namespace {

template <class Row>
std::vector<std::string> namesOf(const std::vector<Row>& rows) {
    std::vector<std::string> names;
    for (const Row& row : rows) names.push_back(row.name);
    return names;
}

}  // namespace

const std::vector<std::string>& parameterNames() {
    static const std::vector<std::string> names = namesOf(linkedPlugin().parameters());
    return names;
}

const std::vector<std::string>& outputNames() {
    static const std::vector<std::string> names = namesOf(linkedPlugin().outputs());
    return names;
}

size_t parameterIndex(const std::string& name) { return indexIn(parameterNames(), name, "parameter"); }
size_t outputIndex(const std::string& name) { return indexIn(outputNames(), name, "output"); }

std::string fieldName(const std::string& pluginName) {
    std::string field;
    for (unsigned char c : pluginName) field += c == ' ' ? '-' : char(std::tolower(c));
    return field;
}

namespace {

// A picture's rows as the pipeline takes them: its bottom row first, the stride reversed. A picture
// without rows keeps its pointer, since no row of it is read or written.
template <class Byte>
Byte* bottomRow(Byte* top, ptrdiff_t stride, uint32_t height) {
    return height == 0 ? top : top + ptrdiff_t(height - 1) * stride;
}

}  // namespace

size_t bytesPerPixel(PixelFormat format) { return format == PixelFormat::kBgr ? 3 : 4; }

// The instance starts on the plugin's own defaults; the first frame's settings replace all of them.
// linkedPlugin() has initialised the plugin, which also set OpenCV's silent error mode that the
// pipeline's stages rely on.
Filter::Filter(uint32_t width, uint32_t height, PixelFormat format)
    : width_(width), height_(height), format_(format), instance_(std::make_unique<PluginInstance>()) {
    const auto& table = linkedPlugin().parameters();
    const uint32_t depth = format == PixelFormat::kBgr ? FF_DEPTH_24 : FF_DEPTH_32;
    if (!frameSizeFits(width, height, depth))
        throw hostkit::Error("the plugin refuses " + std::to_string(width) + "x" + std::to_string(height) + " frames: too large");
    instance_->frameWidth = width;
    instance_->frameHeight = height;
    instance_->bitDepth = depth;
    for (size_t i = 0; i < kParameters; ++i) instance_->params[i].value.store(table[i].defaultValue);
}

Filter::~Filter() = default;

size_t Filter::blobs() const {
    static const size_t x = outputIndex("X");
    return spreads_[x].size();
}

void Filter::process(const Settings& settings, Picture frame) { process(settings, ConstPicture{frame.top, frame.stride}, frame); }

void Filter::process(const Settings& settings, ConstPicture in, Picture out) {
    apply(settings);
    processFrameRows(*instance_, bottomRow(in.top, in.stride, height_), -in.stride, bottomRow(out.top, out.stride, height_), -out.stride);
    readSpreads();
    ++frames_;
}

// Written before the frame on the thread that runs it: the frame reads each slot once, at its start.
void Filter::apply(const Settings& settings) {
    for (size_t i = 0; i < kParameters; ++i) instance_->params[i].value.store(settings[i]);
}

void Filter::readSpreads() {
    PluginInstance& instance = *instance_;
    const std::lock_guard<InstanceLock> hold(instance.lock);
    for (size_t k = 0; k < kOutputs; ++k) {
        const OutputSpread& spread = instance.outputs[k];
        // The count is what the plugin publishes; the array may keep room beyond it.
        const size_t count = std::min(size_t(std::max(spread.count, 0)), spread.values.size());
        spreads_[k].assign(spread.values.begin(), spread.values.begin() + ptrdiff_t(count));
    }
    outlines_ = size_t(std::max(instance.contourCount, 0));
    outlinesFound_ = size_t(std::max(instance.contoursFound, 0));
}

}  // namespace velsark::mediakit
