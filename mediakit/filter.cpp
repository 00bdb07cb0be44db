// One plugin instance as a media host's filter: settings applied before each frame, the picture's
// rows turned over into the plugin's frame and back, the spreads copied out under the instance lock.
#include "mediakit.h"

#include "outlines_taken.h"

#include <algorithm>
#include <cctype>
#include <cstring>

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

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

hostkit::BitDepth depthOf(PixelFormat format) { return format == PixelFormat::kBgr ? FF_DEPTH_24 : FF_DEPTH_32; }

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

Filter::Filter(uint32_t width, uint32_t height, PixelFormat format)
    : width_(width),
      height_(height),
      format_(format),
      instance_(linkedPlugin(), width, height, depthOf(format)),
      hostStride_(hostkit::rowStride(width, depthOf(format))),
      hostFrame_(hostStride_ * height, 0) {}

size_t Filter::blobs() const {
    static const size_t x = outputIndex("X");
    return spreads_[x].size();
}

void Filter::process(const Settings& settings, Picture frame) { process(settings, ConstPicture{frame.top, frame.stride}, frame); }

void Filter::process(const Settings& settings, ConstPicture in, Picture out) {
    apply(settings);
    const size_t rowBytes = size_t(width_) * bytesPerPixel(format_);
    if (height_ > 0) {
        uint8_t* bottomRow = hostFrame_.data() + hostStride_ * (height_ - 1);
        const ptrdiff_t upwards = -ptrdiff_t(hostStride_);
        copyRows(in.top, in.stride, bottomRow, upwards, rowBytes, height_);
        runPluginFrame();
        copyRows(bottomRow, upwards, out.top, out.stride, rowBytes, height_);
    } else {
        runPluginFrame();
    }
    readSpreads();
    ++frames_;
}

void Filter::apply(const Settings& settings) {
    for (size_t i = 0; i < kParameters; ++i) {
        if (anyApplied_ && sameBits(applied_[i], settings[i])) continue;
        instance_.setParameter(uint32_t(i), settings[i]);
        applied_[i] = settings[i];
    }
    anyApplied_ = true;
}

void Filter::runPluginFrame() {
    if (!instance_.processFrame(hostFrame_.data())) throw hostkit::Error("the plugin refused a frame");
}

void Filter::readSpreads() {
    const hostkit::Instance::Hold hold(instance_);
    for (size_t k = 0; k < kOutputs; ++k) {
        const uint32_t count = instance_.spreadCount(uint32_t(k));
        const float* values = instance_.spreadValues(uint32_t(k));
        if (count == FF_FAIL || values == nullptr) spreads_[k].clear();
        else spreads_[k].assign(values, values + count);
    }
    outlines_ = outlinesTaken(instance_.id());
}

}  // namespace velsark::mediakit
