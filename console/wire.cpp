// JSON in and out of the console; every number the plugin made is written as the float it is.
#include "wire.h"

#include "access.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velsark::console {
namespace {

// Request bodies are read with 32-bit floats, so that a number's text becomes its nearest float
// directly, never through a double.
using FloatJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

}  // namespace

double shortest(float value) {
    if (!std::isfinite(value)) return value;
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text - 1, value);
    *written.ptr = '\0';
    return std::strtod(text, nullptr);
}

Json toJson(const std::vector<ParameterState>& parameters) {
    Json list = Json::array();
    for (const ParameterState& p : parameters) {
        Json one = {{"name", p.name}, {"value", shortest(p.value)}, {"display", p.display}};
        if (!p.verdict.empty()) one["verdict"] = p.verdict;
        one.update({{"kind", p.kind}, {"min", p.min}, {"max", p.max}, {"step", p.step}, {"hint", p.hint}});
        list.push_back(std::move(one));
    }
    return list;
}

Json toJson(const StatusState& s) {
    return {{"input", s.input},
            {"width", s.width},
            {"height", s.height},
            {"fps", s.fps},
            {"frames", s.frames},
            {"dropped", s.dropped},
            {"tuioTargets", s.tuioTargets},
            {"oscTargets", s.oscTargets},
            {"datagramsSent", s.datagramsSent},
            {"sendErrors", s.sendErrors},
            {"runningSeconds", s.runningSeconds}};
}

Json toJson(const FrameState& frame) {
    Json blobs = Json::array();
    for (const BlobState& b : frame.blobs)
        blobs.push_back({{"id", b.id},
                         {"x", shortest(b.x)},
                         {"y", shortest(b.y)},
                         {"width", shortest(b.width)},
                         {"height", shortest(b.height)},
                         {"orientation", shortest(b.orientation)},
                         {"area", shortest(b.area)}});
    return {{"frame", frame.frame}, {"seconds", frame.seconds}, {"pluginMs", frame.pluginMs}, {"blobs", std::move(blobs)}};
}

Json toJson(const std::vector<Sample>& samples) {
    Json list = Json::array();
    for (const Sample& s : samples) list.push_back(Json::array({s.t, s.blobs, s.pluginMs}));
    return list;
}

Json overlayOf(const FrameState& frame) {
    Json list = Json::array();
    for (const BlobState& b : frame.blobs) {
        const bool finite = b.screenFinite && std::isfinite(b.screenX) && std::isfinite(b.screenY) &&
                            std::isfinite(b.screenAngle) && std::isfinite(b.screenMajor) && std::isfinite(b.screenMinor);
        if (finite) list.push_back(Json::array({b.id, b.screenX, b.screenY, b.screenAngle, b.screenMajor, b.screenMinor}));
    }
    return list;
}

std::string dumped(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::variant<ParameterChanges, std::string> parseChanges(const std::string& body, const std::vector<ParameterState>& parameters) {
    FloatJson parsed;
    try {
        parsed = FloatJson::parse(body);
    } catch (const FloatJson::parse_error& e) {
        return "malformed JSON at byte " + std::to_string(e.byte);
    } catch (const FloatJson::out_of_range&) {
        return std::string("a number in the body is beyond the range of a 32-bit float");
    }
    if (!parsed.is_object()) return std::string("the body must be a JSON object of parameter name to number");
    if (parsed.empty()) return std::string("the body names no parameter");
    ParameterChanges changes;
    for (const auto& item : parsed.items()) {
        const std::string& name = item.key();
        const FloatJson& value = item.value();
        const bool known =
            std::any_of(parameters.begin(), parameters.end(), [&](const ParameterState& p) { return p.name == name; });
        if (!known) return "unknown parameter " + printable(dumped(Json(name)));
        const std::string quoted = "\"" + name + "\"";
        if (!value.is_number()) return "value of " + quoted + " is not a number";
        const double number = value.is_number_float()      ? static_cast<double>(value.get<float>())
                              : value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                                           : static_cast<double>(value.get<std::int64_t>());
        if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max())
            return "value of " + quoted + " is beyond the range of a 32-bit float";
        changes.emplace_back(name, static_cast<float>(number));
    }
    return changes;
}

void mergeValues(std::vector<ParameterState>& into, const std::vector<ParameterState>& from) {
    for (const ParameterState& p : from)
        for (ParameterState& q : into)
            if (q.name == p.name) {
                q.value = p.value;
                q.display = p.display;
                q.verdict = p.verdict;
            }
}

}  // namespace velsark::console
