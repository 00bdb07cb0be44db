// Instance creation, teardown and the identifier registry; parameter and lock operations.
#include "instance.h"

#include "tables.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace velsark {
namespace {

// A record as the registry holds it. Ownership is shared: the registry holds it while it is live,
// every call holds it while it runs, and a thread that holds its lock through code 19 holds it until
// its last release. So a deinstantiated record goes only once no call runs on it and its lock is free.
struct HostedInstance {
    PluginInstance record;
    // Set by the thread that holds the lock through code 19, cleared by its last release, and touched
    // only under the lock. It keeps the arrays whose addresses that thread read.
    std::shared_ptr<HostedInstance> heldByHost;
};

// Identifiers map to instances so that they fit 32-bit host variables and stale ones can be refused.
// Calls look instances up under a shared lock, so instances never wait for each other here.
class Registry {
public:
    uint32_t add(std::shared_ptr<HostedInstance> instance) {
        std::unique_lock<std::shared_mutex> hold(mutex_);
        // Identifiers are not reused while the counter lasts, so a stale one is seen as stale.
        do {
            ++last_;
        } while (last_ == 0 || last_ == FF_FAIL || live_.count(last_) != 0 || retired_.count(last_) != 0);
        live_.emplace(last_, std::move(instance));
        return last_;
    }
    // Answers the registry's reference, for the caller to drop outside the registry's lock. The record
    // stays reachable for the release of its lock until whatever else holds it lets go.
    std::shared_ptr<HostedInstance> remove(uint32_t id) {
        std::unique_lock<std::shared_mutex> hold(mutex_);
        auto it = live_.find(id);
        if (it == live_.end()) return nullptr;
        std::shared_ptr<HostedInstance> instance = std::move(it->second);
        live_.erase(it);
        forgetGoneRecords();
        retired_.emplace(id, instance);
        return instance;
    }
    // Null unless the identifier is live.
    std::shared_ptr<HostedInstance> find(uint32_t id) const {
        std::shared_lock<std::shared_mutex> hold(mutex_);
        auto it = live_.find(id);
        return it == live_.end() ? nullptr : it->second;
    }
    // Live or deinstantiated, as long as anything still holds the record.
    std::shared_ptr<HostedInstance> findHeld(uint32_t id) const {
        std::shared_lock<std::shared_mutex> hold(mutex_);
        auto it = live_.find(id);
        if (it != live_.end()) return it->second;
        auto r = retired_.find(id);
        return r == retired_.end() ? nullptr : r->second.lock();
    }

private:
    // Keeps the retired list as short as the number of deinstantiated records still held.
    void forgetGoneRecords() {
        for (auto r = retired_.begin(); r != retired_.end();) {
            r = r->second.expired() ? retired_.erase(r) : std::next(r);
        }
    }

    mutable std::shared_mutex mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<HostedInstance>> live_;
    std::unordered_map<uint32_t, std::weak_ptr<HostedInstance>> retired_;
    uint32_t last_ = 0;
};

Registry& registry() {
    static Registry instances;
    return instances;
}

}  // namespace

uint32_t instantiate(const VideoInfoStruct& format) {
    if (format.bitDepth > FF_DEPTH_32) return FF_FAIL;
    if (!frameSizeFits(format.frameWidth, format.frameHeight, format.bitDepth)) return FF_FAIL;

    auto hosted = std::make_unique<HostedInstance>();
    PluginInstance& instance = hosted->record;
    instance.frameWidth = format.frameWidth;
    instance.frameHeight = format.frameHeight;
    instance.bitDepth = format.bitDepth;
    for (uint32_t i = 0; i < kParameterCount; ++i) instance.params[i].value.store(parameterTable[i].defaultValue);
    return registry().add(std::move(hosted));
}

void deinstantiate(uint32_t id) {
    if (id == 0) return;
    // Never waits: when a call still runs on the record or a thread holds its lock, the last of them
    // releases its buffers and arrays.
    registry().remove(id);
}

InstanceRef findInstance(uint32_t id) {
    std::shared_ptr<HostedInstance> hosted = registry().find(id);
    if (hosted == nullptr) return nullptr;
    return InstanceRef(hosted, &hosted->record);  // shares the hosted record's ownership
}

namespace {

// Display texts belong to the thread that asked for them. The host reads a text after the call has
// returned, so a field shared by all callers could be rewritten by another thread's call while it is
// read; instead each thread keeps one 16-byte field per slot of every instance it asked about, which
// only its own next call for that slot rewrites. The fields live in the thread's storage, not in the
// record, so deinstantiate never leaves a thread holding freed memory; a thread drops the fields of
// instances that are no longer live whenever it starts fields for another instance, so it never holds
// more than one set per instance that was live at that moment, and all of them go when it exits.
struct DisplayFields {
    char text[kParameterCount][16];
};

class ThreadDisplays {
public:
    char (&field(uint32_t id, uint32_t index))[16] {
        auto it = fields_.find(id);
        if (it == fields_.end()) {
            dropRetired();
            it = fields_.emplace(id, DisplayFields{}).first;
        }
        return it->second.text[index];
    }

private:
    void dropRetired() {
        for (auto it = fields_.begin(); it != fields_.end();) it = findInstance(it->first) == nullptr ? fields_.erase(it) : std::next(it);
    }

    // Nodes keep their addresses when the table grows, so fields handed out stay put.
    std::unordered_map<uint32_t, DisplayFields> fields_;
};

thread_local ThreadDisplays threadDisplays;

}  // namespace

const char* parameterDisplay(uint32_t id, const PluginInstance& instance, uint32_t index) {
    char (&display)[16] = threadDisplays.field(id, index);
    std::memset(display, ' ', sizeof display);
    // The bytes of "%f" in the C locale whatever locale the host set: std::to_chars ignores the locale.
    // The longest float so printed has 47 characters.
    char text[64];
    const double value = instance.params[index].value.load();
    const auto printed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    const size_t length = printed.ec == std::errc() ? static_cast<size_t>(printed.ptr - text) : 0;
    // At most 15 characters and the zero byte; what follows the zero byte keeps its spaces.
    const size_t kept = std::min(length, sizeof display - 1);
    std::memcpy(display, text, kept);
    display[kept] = '\0';
    return display;
}

void setParameter(PluginInstance& instance, uint32_t index, float value) {
    std::atomic<float>& slot = instance.params[index].value;
    // An unequal comparison stores: a NaN is stored, -0.0 over 0.0 is not.
    if (value != slot.load()) slot.store(value);
}

float parameterValue(const PluginInstance& instance, uint32_t index) { return instance.params[index].value.load(); }

bool lockInstance(uint32_t id, uint8_t take) {
    if (take != 0) {
        const std::shared_ptr<HostedInstance> instance = registry().find(id);
        if (instance == nullptr) return false;
        instance->record.lock.lock();
        if (instance->heldByHost == nullptr) instance->heldByHost = instance;
        return true;
    }
    const std::shared_ptr<HostedInstance> instance = registry().findHeld(id);
    if (instance == nullptr) return false;
    InstanceLock& lock = instance->record.lock;
    const int holds = lock.holdsOfCaller();
    if (holds == 0) return false;
    // Calls do not nest, so one hold left is this thread's last hold through code 19. Its reference is
    // taken out while the lock is still held; the record goes, if nothing else holds it, once this
    // call's references drop after the unlock.
    std::shared_ptr<HostedInstance> lastHold;
    if (holds == 1) lastHold = std::move(instance->heldByHost);
    lock.unlock();
    return true;
}

}  // namespace velsark
