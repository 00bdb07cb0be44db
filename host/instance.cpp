// Instance creation, teardown and the identifier registry; parameter and lock operations.
#include "instance.h"

#include "cvmod_errors.h"
#include "tables.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace velsark {
namespace {

// Identifiers map to instances so that they fit 32-bit host variables and stale ones can be refused.
// Frames look instances up under a shared lock, so instances never wait for each other here.
class Registry {
public:
    uint32_t add(std::unique_ptr<PluginInstance> instance) {
        std::unique_lock<std::shared_mutex> hold(mutex_);
        // Identifiers are not reused while the counter lasts, so a stale one is seen as stale.
        do {
            ++last_;
        } while (last_ == 0 || last_ == FF_FAIL || instances_.count(last_) != 0);
        instances_.emplace(last_, std::move(instance));
        return last_;
    }
    std::unique_ptr<PluginInstance> remove(uint32_t id) {
        std::unique_lock<std::shared_mutex> hold(mutex_);
        auto it = instances_.find(id);
        if (it == instances_.end()) return nullptr;
        std::unique_ptr<PluginInstance> instance = std::move(it->second);
        instances_.erase(it);
        return instance;
    }
    PluginInstance* find(uint32_t id) const {
        std::shared_lock<std::shared_mutex> hold(mutex_);
        auto it = instances_.find(id);
        return it == instances_.end() ? nullptr : it->second.get();
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<uint32_t, std::unique_ptr<PluginInstance>> instances_;
    uint32_t last_ = 0;
};

Registry& registry() {
    static Registry instances;
    return instances;
}

int channelsFor(uint32_t bitDepth) { return bitDepth == FF_DEPTH_32 ? 4 : 3; }

// OpenCV keeps an image's byte size in an int and silently wraps larger ones, which would hand out an
// instance with too small an image; such sizes are refused instead.
bool sizeFitsAnImage(uint32_t width, uint32_t height, uint32_t bitDepth) {
    if (width > INT_MAX || height > INT_MAX) return false;
    const uint64_t stride = ffRowStride(width, static_cast<uint32_t>(channelsFor(bitDepth)));
    return stride <= INT_MAX && stride * height <= INT_MAX;
}

// Each step is one guarded OpenCV call whose result is checked, so a partly made instance is never
// handed out; what was made is released by the record's owners when the record goes.
bool createImages(PluginInstance& instance) {
    const CvSize size = cvSize(static_cast<int>(instance.frameWidth), static_cast<int>(instance.frameHeight));
    IplImage* header = nullptr;
    if (!cvmod::guarded([&] { header = cvCreateImageHeader(size, IPL_DEPTH_8U, channelsFor(instance.bitDepth)); }) ||
        header == nullptr)
        return false;
    instance.frameImage.reset(header);
    IplImage* gray = nullptr;
    if (!cvmod::guarded([&] { gray = cvCreateImage(size, IPL_DEPTH_8U, 1); }) || gray == nullptr) return false;
    instance.grayImage.reset(gray);
    IplImage* scratch = nullptr;
    if (!cvmod::guarded([&] { scratch = cvCreateImage(size, IPL_DEPTH_8U, 1); }) || scratch == nullptr) return false;
    instance.scratchImage.reset(scratch);
    return true;
}

bool createStorage(PluginInstance& instance) {
    CvMemStorage* storage = nullptr;
    if (!cvmod::guarded([&] { storage = cvCreateMemStorage(0); }) || storage == nullptr) return false;
    instance.storage.reset(storage);
    return true;
}

}  // namespace

uint32_t instantiate(const VideoInfoStruct& format) {
    if (format.bitDepth > FF_DEPTH_32) return FF_FAIL;
    if (!sizeFitsAnImage(format.frameWidth, format.frameHeight, format.bitDepth)) return FF_FAIL;

    auto instance = std::make_unique<PluginInstance>();
    instance->frameWidth = format.frameWidth;
    instance->frameHeight = format.frameHeight;
    instance->bitDepth = format.bitDepth;
    for (uint32_t i = 0; i < kParameterCount; ++i) instance->params[i].value.store(parameterTable[i].defaultValue);
    if (!createStorage(*instance) || !createImages(*instance)) return FF_FAIL;
    return registry().add(std::move(instance));
}

void deinstantiate(uint32_t id) {
    if (id == 0) return;
    registry().remove(id);  // the record's owners release images, storage and arrays
}

PluginInstance* findInstance(uint32_t id) { return registry().find(id); }

const char* parameterDisplay(PluginInstance& instance, uint32_t index) {
    char* display = instance.params[index].display;
    std::memset(display, ' ', sizeof instance.params[index].display);
    // At most 15 characters and the zero byte; what follows the zero byte keeps its spaces.
    std::snprintf(display, sizeof instance.params[index].display, "%f",
                  static_cast<double>(instance.params[index].value.load()));
    return display;
}

void setParameter(PluginInstance& instance, uint32_t index, float value) {
    std::atomic<float>& slot = instance.params[index].value;
    // An unequal comparison stores: a NaN is stored, -0.0 over 0.0 is not.
    if (value != slot.load()) slot.store(value);
}

float parameterValue(const PluginInstance& instance, uint32_t index) { return instance.params[index].value.load(); }

bool lockInstance(PluginInstance& instance, uint8_t take) {
    if (take != 0) {
        instance.lock.lock();
        return true;
    }
    return instance.lock.unlock();
}

}  // namespace velsark
