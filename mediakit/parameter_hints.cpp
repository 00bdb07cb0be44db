// The plugin's parameter table joined to the parameter guide, once, on first use.
#include "parameter_hints.h"

#include "mediakit.h"

namespace velsark::mediakit {
namespace {

std::vector<ParameterHint> makeHints() {
    const hostkit::Plugin& plugin = linkedPlugin();
    if (plugin.info().name != guide::kPluginName)
        throw hostkit::Error("the linked plugin is \"" + plugin.info().name + "\", not the one the parameter guide describes");
    std::vector<ParameterHint> hints;
    for (const hostkit::ParameterInfo& p : plugin.parameters()) {
        const guide::Parameter* row = guide::find(p.name);
        // Throwing here keeps a null row out of the list, so verdict() can dereference row
        // unchecked.
        if (row == nullptr) throw hostkit::Error("the parameter guide does not know the plugin's parameter \"" + p.name + "\"");
        const float start = row->hostDefault ? float(*row->hostDefault) : p.defaultValue;
        // Only the pointer to the guide's row is kept, so that row must outlive the list.
        hints.push_back({p.name, row, start, float(row->low), float(guide::finiteHigh(*row))});
    }
    return hints;
}

}  // namespace

const std::vector<ParameterHint>& parameterHints() {
    // Built once even if threads race to the first call; if makeHints throws, nothing is kept and
    // the next call tries again.
    static const std::vector<ParameterHint> hints = makeHints();
    return hints;
}

// An index past the table throws std::out_of_range from at().
guide::Verdict verdict(size_t index, float value) { return guide::verdict(parameterHints().at(index).row->reading, value); }

}  // namespace velsark::mediakit
