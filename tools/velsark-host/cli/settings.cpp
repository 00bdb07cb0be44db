// Parsing of --set.
#include "settings.h"

#include "parameter_guide.h"
#include "report/report.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace velsark::host {
namespace {

// Puts each name in quotes, in list order, with commas between: A and B become "A", "B". An empty
// list gives an empty string.
std::string validNames(const std::vector<hostkit::ParameterInfo>& parameters) {
    std::string names;
    for (const auto& p : parameters) names += (names.empty() ? "\"" : ", \"") + p.name + "\"";
    return names;
}

// Every literal strtod takes, the whole text: 0.5, -2, 1e-3, 0x1p-4, nan, inf, infinity.
float parseFloatLiteral(const std::string& name, const std::string& text, std::vector<std::string>& warnings) {
    // strtod skips leading white space, and for an empty text it stops on the terminator, which
    // would pass as 0. Both cases are caught here before the call.
    const bool blank = text.empty() || std::isspace(static_cast<unsigned char>(text.front()));
    char* end = nullptr;
    errno = 0;
    const double value = blank ? 0.0 : std::strtod(text.c_str(), &end);
    // A partial parse leaves end on the first character not used: 1.5x stops at x, and abc stops
    // at its own a.
    if (blank || end == nullptr || *end != '\0')
        throw HostError("value of \"" + name + "\" is not a number: \"" + text + "\"", kExitUsage);
    const float stored = static_cast<float>(value);
    // 1e39 is finite as a double but above the largest float, about 3.4e38, so it is stored as
    // inf. An inf typed as such fails the isfinite test and gets no warning.
    if (std::isfinite(value) && std::isinf(stored))
        warnings.push_back("\"" + name + "\"=" + text + " is beyond the range of a float; it is set as " + (stored > 0 ? "inf" : "-inf"));
    else if (value != 0.0 && stored == 0.0f)
        warnings.push_back("\"" + name + "\"=" + text + " is too small for a float; it is set as 0");
    return stored;
}

}  // namespace

Setting parseSetting(const std::string& text, const std::vector<hostkit::ParameterInfo>& parameters, bool guided,
                     std::vector<std::string>& warnings) {
    // Only the first equals sign splits, so A=1=2 gives the name A and the value 1=2, which the
    // number check then refuses.
    const size_t equals = text.find('=');
    if (equals == std::string::npos) throw HostError("--set expects NAME=VALUE, got \"" + text + "\"", kExitUsage);
    const std::string name = text.substr(0, equals), valueText = text.substr(equals + 1);
    const hostkit::ParameterInfo* found = nullptr;
    // Names must match exactly, including case; a near miss only feeds the suggestion in the error
    // below.
    for (const auto& p : parameters)
        if (p.name == name) found = &p;
    if (found == nullptr) {
        std::vector<std::string> names;
        for (const auto& p : parameters) names.push_back(p.name);
        const std::optional<std::string> meant = guide::nearestName(name, names);
        throw HostError("unknown parameter \"" + name + "\"" + (meant ? "; did you mean \"" + *meant + "\"?" : std::string()) +
                            " (valid names: " + validNames(parameters) + ")",
                        kExitUsage);
    }
    const float value = parseFloatLiteral(name, valueText, warnings);
    if (const guide::Parameter* row = guided ? guide::find(name) : nullptr)
        if (auto warning = guide::valueWarning(*row, value)) warnings.push_back(*warning);
    // The index is the one in the parameter's own record, not its position in the list.
    return {found->index, name, value};
}

}  // namespace velsark::host
