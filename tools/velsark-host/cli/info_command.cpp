// velsark-host info: everything the plugin tells a host about itself, read through the function codes.
#include "cli.h"
#include "hostkit.h"
#include "parameter_guide.h"

#include <cstdio>
#include <filesystem>
#include <memory>

namespace velsark::host {
namespace {

// FreeFrame 1.0's parameter type codes by name (the header names only the two this plugin uses).
const char* typeName(uint32_t type) {
    switch (type) {
        case FF_TYPE_BOOLEAN: return "boolean";
        case 1: return "event";
        case 2: return "red";
        case 3: return "green";
        case 4: return "blue";
        case 5: return "x position";
        case 6: return "y position";
        case FF_TYPE_STANDARD: return "standard";
        case 100: return "text";
        default: return "other";
    }
}

// The version, description and about lines appear only for a plugin with the extended record; an
// empty text there prints as "-", so the line still shows that the record exists.
void printRecords(const hostkit::PluginInfo& info) {
    std::printf("name:              %s\n", info.name.c_str());
    std::printf("unique identifier: %s\n", info.uniqueId.c_str());
    std::printf("API version:       %u.%u\n", info.apiMajor, info.apiMinor);
    std::printf("plugin type:       %u (%s)\n", info.type, info.type == 0 ? "effect" : info.type == 1 ? "source" : "other");
    if (info.hasExtended) {
        std::printf("plugin version:    %u.%u\n", info.versionMajor, info.versionMinor);
        std::printf("description:       %s\n", info.description.empty() ? "-" : info.description.c_str());
        std::printf("about:             %s\n", info.about.empty() ? "-" : info.about.c_str());
    }
}

void printCapabilities(const hostkit::Plugin& plugin) {
    const struct {
        uint32_t index;
        const char* name;
    } capabilities[] = {{FF_CAP_16BITVIDEO, "16-bit frames"},
                        {FF_CAP_24BITVIDEO, "24-bit frames"},
                        {FF_CAP_32BITVIDEO, "32-bit frames"},
                        {FF_CAP_PROCESSFRAMECOPY, "process frame with copy"},
                        {FF_CAP_MINIMUMINPUTFRAMES, "minimum input frames"},
                        {FF_CAP_MAXIMUMINPUTFRAMES, "maximum input frames"},
                        {FF_CAP_COPYORINPLACE, "copy or in-place preference"}};
    std::printf("\ncapabilities:\n");
    // The answers are printed as the plugin's raw numbers, without a reading of what each one
    // means.
    for (const auto& c : capabilities) std::printf("  %-28s %u\n", c.name, plugin.capability(c.index));
}

// The display text of each default needs an instance; any frame format the plugin takes will do.
std::unique_ptr<hostkit::Instance> anyInstance(const hostkit::Plugin& plugin) {
    // A plugin may refuse one of the depths: when building the instance throws, the next depth is
    // tried, 24 bits before 32.
    for (hostkit::BitDepth depth : {FF_DEPTH_24, FF_DEPTH_32}) {
        try {
            return std::make_unique<hostkit::Instance>(plugin, 64, 64, depth);
        } catch (const std::exception&) {
        }
    }
    // Null is not an error here: printParameters then shows "-" for each display text and still
    // lists names, types and defaults.
    return nullptr;
}

void printParameters(const hostkit::Plugin& plugin) {
    const auto instance = anyInstance(plugin);
    // The guide describes one plugin, recognised by its name. Without this check another plugin's
    // parameter that happens to share a name would be explained with the wrong meaning and range.
    const bool guided = plugin.info().name == guide::kPluginName;
    std::printf("\nparameters:\n  %-5s %-16s  %-8s  %-10s  %s\n", "index", "name", "type", "default", "display");
    for (const auto& p : plugin.parameters()) {
        // No parameter is set on this instance, so the text it gives belongs to the value the
        // plugin starts with, shown beside the default.
        const std::string display = instance ? instance->parameterDisplay(p.index) : std::string("-");
        // The quotes are added before the padding, so they count towards the 16 columns; a longer
        // name pushes the rest of its line to the right.
        std::printf("  %-5u %-16s  %-8s  %-10g  \"%s\"\n", p.index, ("\"" + p.name + "\"").c_str(), typeName(p.type),
                    static_cast<double>(p.defaultValue), display.c_str());
        // `row` is null for an unguided plugin and for a name the guide lacks; such a parameter
        // keeps its single line.
        const guide::Parameter* row = guided ? guide::find(p.name) : nullptr;
        if (row == nullptr) continue;
        std::printf("        %s\n", row->meaning);
        std::string kind = guide::kindName(row->kind);
        // Only a switch also tells how its value is read, since its number stands for on or off.
        if (row->kind == guide::Kind::kSwitch) kind += std::string(", ") + guide::readingText(row->reading);
        std::printf("        useful range: %s; %s\n", row->usefulRange, kind.c_str());
        // The name is compared letter for letter with the one the plugin reports, so the spelling
        // must stay as it is or the note disappears.
        if (p.name == "Max Countours")
            std::printf("        velsark-host run sets it to %g unless --set names a value; the default above is the plugin's own, for other hosts\n",
                        static_cast<double>(kRunMaxContours));
    }
}

void printOutputs(const hostkit::Plugin& plugin) {
    std::printf("\noutputs:\n  %-5s %-18s  %s\n", "index", "name", "type");
    // The number follows the type's name because several codes can share the name "other".
    for (const auto& o : plugin.outputs())
        std::printf("  %-5u %-18s  %s (%u)\n", o.index, ("\"" + o.name + "\"").c_str(), typeName(o.type), o.type);
}

}  // namespace

int runInfo(const std::string& pluginPath) {
    // Built before the first line is printed: if opening the file throws, stdout stays empty and
    // main reports the error.
    const hostkit::PluginFile plugin(pluginPath);
    std::error_code error;
    // Follows symbolic links to the real file. With an error code given it does not throw, and on
    // failure the path is printed as it was passed in.
    const auto loaded = std::filesystem::canonical(pluginPath, error);  // which file, wherever it was found
    std::printf("plugin file:       %s\n", error ? pluginPath.c_str() : loaded.c_str());
    printRecords(plugin.info());
    printCapabilities(plugin);
    printParameters(plugin);
    printOutputs(plugin);
    return 0;
}

}  // namespace velsark::host
