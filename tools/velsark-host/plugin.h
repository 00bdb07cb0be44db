// The plugin as a host holds it: the loaded library with its tables, and instances made for one frame
// format. Everything goes through plugMain; nothing of the plugin's insides is known here.
#pragma once

#include "velsark_fill.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vhost {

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

struct OutputInfo {
    uint32_t index = 0;
    std::string name;
    uint32_t type = 0;
};

// Bit-depth codes of VideoInfoStruct and the capability that announces each.
enum FrameDepth : uint32_t { kDepth24 = 1, kDepth32 = 2 };

// dlopen'ed plugin file, initialised on load and deinitialised before it is closed.
class PluginLibrary {
public:
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    const std::string& path() const { return path_; }
    FFMixed call(uint32_t code, FFMixed input, FFMixed instance) const;
    // The low 32 bits of the answer, for codes that answer numbers.
    uint32_t number(uint32_t code, uint32_t input) const;

    PluginInfo info() const;
    std::vector<ParameterInfo> parameters() const;
    std::vector<OutputInfo> outputs() const;
    uint32_t capability(uint32_t index) const;

private:
    struct Closer {
        void operator()(void* handle) const;
    };
    std::string path_;
    std::unique_ptr<void, Closer> handle_;
    FFMixed (*entry_)(uint32_t, FFMixed, FFMixed) = nullptr;
};

// One instance for one frame format; deinstantiated with the object.
class PluginInstance {
public:
    // Throws HostError when the plugin refuses the format.
    PluginInstance(const PluginLibrary& plugin, uint32_t width, uint32_t height, FrameDepth depth);
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    void setParameter(uint32_t index, float value) const;
    float parameter(uint32_t index) const;
    std::string parameterDisplay(uint32_t index) const;
    // True when the plugin processed the frame in place, false when it answered failure.
    bool processFrame(void* pixels) const;
    // Every output's values as the last frame left them, read under the instance lock.
    std::vector<std::vector<float>> readOutputs(uint32_t outputCount) const;

private:
    const PluginLibrary& plugin_;
    FFMixed id_;
};

// Numbers and addresses in entry words, with every byte of the word set.
FFMixed numberWord(uint32_t value);
FFMixed addressWord(const void* address);
uint32_t numberOf(FFMixed word);
float floatOf(FFMixed word);

}  // namespace vhost
