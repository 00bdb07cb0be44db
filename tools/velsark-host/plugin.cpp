// Loading a plugin file and speaking to it through plugMain, as a video host does.
#include "plugin.h"

#include "host_error.h"

#include <dlfcn.h>

#include <cstring>

namespace vhost {

FFMixed numberWord(uint32_t value) {
    FFMixed word;
    // A number fills only part of the word where pointers are wider than 32 bits; clearing first
    // keeps the remaining bytes from being undefined.
    std::memset(&word, 0, sizeof word);
    word.UIntValue = value;
    return word;
}

FFMixed addressWord(const void* address) {
    FFMixed word;
    std::memset(&word, 0, sizeof word);
    word.PointerValue = const_cast<void*>(address);
    return word;
}

uint32_t numberOf(FFMixed word) {
    uint32_t value;
    // Copies the first four bytes of the word, where numberWord put the value, whatever member the
    // plugin filled in.
    std::memcpy(&value, &word, sizeof value);
    return value;
}

// Reinterprets the bits and converts nothing: a word whose number is 1065353216 (0x3F800000) comes
// back as 1.0.
float floatOf(FFMixed word) {
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

namespace {

// A fixed 16-character name field: the text up to its first zero byte, or all 16 characters.
std::string nameField(const void* address) {
    if (address == nullptr) return {};
    char field[16];
    std::memcpy(field, address, sizeof field);
    // A name that uses all 16 characters has no zero byte, so the length search must stop at the
    // field's end. "Threshold" followed by a zero gives 9 characters.
    return std::string(field, strnlen(field, sizeof field));
}

std::string textAt(const char* address) { return address == nullptr ? std::string() : std::string(address); }

}  // namespace

void PluginLibrary::Closer::operator()(void* handle) const { dlclose(handle); }

// Loads the file, finds plugMain and initialises the plugin, in that order, so a constructed
// object is ready for calls. When a step throws, the destructor does not run and no
// FF_DEINITIALISE is sent, but handle_ still releases a library that was opened.
PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    // A bare file name would make dlopen search the library path instead of opening this file.
    const std::string openable = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves the plugin's functions at once, so a missing one fails here and not in the
    // middle of a run. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    handle_.reset(dlopen(openable.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle_) {
        const char* reason = dlerror();
        throw HostError("cannot load plugin " + path + ": " + (reason ? reason : "unknown reason"));
    }
    entry_ = reinterpret_cast<FFMixed (*)(uint32_t, FFMixed, FFMixed)>(dlsym(handle_.get(), "plugMain"));
    if (entry_ == nullptr) throw HostError("plugin " + path + " has no plugMain entry");
    if (number(FF_INITIALISE, 0) != FF_SUCCESS) throw HostError("plugin " + path + " failed to initialise");
}

PluginLibrary::~PluginLibrary() {
    // The destructor's body runs before the members are destroyed, so the plugin's code is still
    // loaded when it is told to finish.
    if (entry_ != nullptr) call(FF_DEINITIALISE, numberWord(0), numberWord(0));
}

FFMixed PluginLibrary::call(uint32_t code, FFMixed input, FFMixed instance) const {
    return entry_(code, input, instance);
}

// For codes that take a number and answer with one; the zero word stands where an instance would
// go, as these questions concern the plugin as a whole.
uint32_t PluginLibrary::number(uint32_t code, uint32_t input) const {
    return numberOf(call(code, numberWord(input), numberWord(0)));
}

PluginInfo PluginLibrary::info() const {
    PluginInfo info;
    // With a null answer the fields keep the values PluginInfo starts with, and the extended
    // record is still asked for.
    if (const auto* record = static_cast<const PlugInfoStruct*>(call(FF_GETINFO, numberWord(0), numberWord(0)).PointerValue)) {
        PlugInfoStruct copy;
        std::memcpy(&copy, record, sizeof copy);
        info.apiMajor = copy.APIMajorVersion;
        info.apiMinor = copy.APIMinorVersion;
        info.uniqueId = std::string(copy.uniqueID, strnlen(copy.uniqueID, sizeof copy.uniqueID));
        info.name = nameField(copy.pluginName);
        info.type = copy.pluginType;
    }
    const FFMixed extended = call(FF_GETEXTENDEDINFO, numberWord(0), numberWord(0));
    // The same word carries either a failure number or an address, so FF_FAIL has to be ruled out
    // before the pointer is followed.
    if (numberOf(extended) != FF_FAIL && extended.PointerValue != nullptr) {
        PlugExtendedInfoStruct copy;
        std::memcpy(&copy, extended.PointerValue, sizeof copy);
        info.hasExtended = true;
        info.versionMajor = copy.PluginMajorVersion;
        info.versionMinor = copy.PluginMinorVersion;
        // The record holds only pointers to its texts. Copying them into strings lets the result
        // outlive the plugin's memory.
        info.description = textAt(copy.Description);
        info.about = textAt(copy.About);
    }
    return info;
}

std::vector<ParameterInfo> PluginLibrary::parameters() const {
    std::vector<ParameterInfo> rows;
    const uint32_t count = number(FF_GETNUMPARAMETERS, 0);
    // FF_FAIL is a number as well, and must not reach the loop below as a count.
    if (count == FF_FAIL) return rows;
    for (uint32_t i = 0; i < count; ++i) {
        ParameterInfo row;
        row.index = i;
        row.name = nameField(call(FF_GETPARAMETERNAME, numberWord(i), numberWord(0)).PointerValue);
        row.type = number(FF_GETPARAMETERTYPE, i);
        row.defaultValue = floatOf(call(FF_GETPARAMETERDEFAULT, numberWord(i), numberWord(0)));
        rows.push_back(row);
    }
    return rows;
}

std::vector<OutputInfo> PluginLibrary::outputs() const {
    std::vector<OutputInfo> rows;
    const uint32_t count = number(FF_GETNUMOUTPUTS, 0);
    if (count == FF_FAIL) return rows;  // a plain FreeFrame plugin publishes nothing
    for (uint32_t i = 0; i < count; ++i) {
        OutputInfo row;
        row.index = i;
        row.name = nameField(call(FF_GETOUTPUTNAME, numberWord(i), numberWord(0)).PointerValue);
        row.type = number(FF_GETOUTPUTTYPE, i);
        rows.push_back(row);
    }
    return rows;
}

uint32_t PluginLibrary::capability(uint32_t index) const { return number(FF_GETPLUGINCAPS, index); }

PluginInstance::PluginInstance(const PluginLibrary& plugin, uint32_t width, uint32_t height, FrameDepth depth)
    : plugin_(plugin) {
    const char* depthName = depth == kDepth32 ? "32-bit" : "24-bit";
    const std::string format = std::to_string(width) + "x" + std::to_string(height) + " " + depthName + " frames";
    const uint32_t capabilityIndex = depth == kDepth32 ? FF_CAP_32BITVIDEO : FF_CAP_24BITVIDEO;
    // Asked before instantiating, so an unsupported depth gets its own message. An answer other
    // than 1, FF_FAIL included, counts as no.
    if (plugin.capability(capabilityIndex) != 1) throw HostError("plugin " + plugin.path() + " does not take " + format);
    VideoInfoStruct request{width, height, depth, 1};
    id_ = plugin.call(FF_INSTANTIATE, addressWord(&request), numberWord(0));
    // Throwing here means the destructor never runs, so FF_DEINSTANTIATE is not sent for an
    // instance the plugin refused to make.
    if (numberOf(id_) == FF_FAIL) throw HostError("plugin " + plugin.path() + " refuses " + format);
}

PluginInstance::~PluginInstance() { plugin_.call(FF_DEINSTANTIATE, numberWord(0), id_); }

void PluginInstance::setParameter(uint32_t index, float value) const {
    // The plugin receives the address of this local record, which is valid only during the call.
    SetParameterStruct request{index, value};
    plugin_.call(FF_SETPARAMETER, addressWord(&request), id_);
}

float PluginInstance::parameter(uint32_t index) const {
    return floatOf(plugin_.call(FF_GETPARAMETER, numberWord(index), id_));
}

std::string PluginInstance::parameterDisplay(uint32_t index) const {
    const FFMixed answer = plugin_.call(FF_GETPARAMETERDISPLAY, numberWord(index), id_);
    // The failure number is tested first, since nameField would otherwise read from it as if it
    // were an address.
    if (numberOf(answer) == FF_FAIL) return {};
    return nameField(answer.PointerValue);
}

bool PluginInstance::processFrame(void* pixels) const {
    return numberOf(plugin_.call(FF_PROCESSFRAME, addressWord(pixels), id_)) != FF_FAIL;
}

std::vector<std::vector<float>> PluginInstance::readOutputs(uint32_t outputCount) const {
    // The arrays may move with every frame, so they are copied out while the lock is held.
    struct Hold {
        const PluginInstance& self;
        // Taking the lock in the constructor and giving it back in the destructor releases it on
        // every way out, including when a resize below runs out of memory.
        explicit Hold(const PluginInstance& s) : self(s) { toggle(1); }
        ~Hold() { toggle(0); }
        // The plugin is given the address of one byte, 1 to take the lock and 0 to release it.
        void toggle(uint8_t take) const { self.plugin_.call(FF_LOCK, addressWord(&take), self.id_); }
    } hold(*this);
    // One entry per output from the start, so values[k] belongs to output k even when others are
    // skipped; a skipped output stays empty.
    std::vector<std::vector<float>> values(outputCount);
    for (uint32_t k = 0; k < outputCount; ++k) {
        const uint32_t count = numberOf(plugin_.call(FF_GETOUTPUTSLICECOUNT, numberWord(k), id_));
        const void* data = plugin_.call(FF_GETOUTPUT, numberWord(k), id_).PointerValue;
        if (count == 0 || count == FF_FAIL || data == nullptr) continue;
        values[k].resize(count);
        // The count is in floats, not bytes: 3 slices copy 12 bytes.
        std::memcpy(values[k].data(), data, count * sizeof(float));
    }
    return values;
}

}  // namespace vhost
