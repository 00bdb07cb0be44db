// JSON in and out of the console; every number the plugin made is written as the float it is.
#include "wire.h"

#include "access.h"
#include "hostkit.h"

#include <nlohmann/json.hpp>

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

// The bracket counts as an item of the container around it, so item() runs before the new flag is
// pushed. The other way round, the comma would be decided by the new container's own flag and lost
// between siblings.
JsonText& JsonText::open(char bracket) {
    item();
    text_ += bracket;
    first_.push_back(true);
    return *this;
}

// Popping brings back the enclosing container's flag, which item() cleared when this one was
// opened, so the next sibling gets its comma. Each close must match an earlier open, as pop_back
// on an empty vector is undefined.
JsonText& JsonText::close(char bracket) {
    text_ += bracket;
    first_.pop_back();
    return *this;
}

// Every writer calls this before adding text. For {"a":1,"b":2}: the key "a" finds the flag true,
// writes no comma and clears it; the value 1 finds keyed_ set and only resets it; the key "b"
// finds the flag false and writes the comma.
void JsonText::item() {
    if (keyed_) {
        keyed_ = false;
        return;
    }
    // A value at the top level has no container, so there is no flag to read and no comma to
    // write.
    if (first_.empty()) return;
    if (!first_.back()) text_ += ',';
    first_.back() = false;
}

JsonText& JsonText::key(std::string_view name) {
    item();
    hostkit::appendJsonString(text_, name);
    text_ += ':';
    // Set after the call to item() above, so that it is the value, not the key itself, that skips
    // the comma.
    keyed_ = true;
    return *this;
}

JsonText& JsonText::string(std::string_view text) {
    item();
    hostkit::appendJsonString(text_, text);
    return *this;
}

JsonText& JsonText::single(float value) {
    item();
    hostkit::appendJsonFloat(text_, value);
    return *this;
}

JsonText& JsonText::number(double value) {
    item();
    hostkit::appendJsonDouble(text_, value);
    return *this;
}

JsonText& JsonText::integer(long long value) {
    item();
    hostkit::appendInteger(text_, value);
    return *this;
}

JsonText& JsonText::boolean(bool value) {
    item();
    text_ += value ? "true" : "false";
    return *this;
}

// Kept apart from integer(), whose signed parameter would turn a count above the long long range
// negative.
JsonText& JsonText::unsignedInteger(unsigned long long value) {
    item();
    text_ += std::to_string(value);
    return *this;
}

// The text goes in unquoted and unchecked, so the caller must pass exactly one complete JSON
// value.
JsonText& JsonText::raw(std::string_view json) {
    item();
    text_ += json;
    return *this;
}

// "verdict" and "action" are left out when empty, so a reader has to treat both as optional. The
// current value is written as a float, while the limits and the step go through the double writer.
std::string toJson(const std::vector<ParameterState>& parameters) {
    JsonText j;
    j.openArray();
    for (const ParameterState& p : parameters) {
        j.openObject().key("name").string(p.name).key("value").single(p.value).key("display").string(p.display);
        if (!p.verdict.empty()) j.key("verdict").string(p.verdict);
        j.key("kind").string(p.kind).key("min").number(p.min).key("max").number(p.max).key("step").number(p.step);
        j.key("hint").string(p.hint).key("group").string(p.group);
        if (!p.action.empty()) j.key("action").string(p.action);
        j.closeObject();
    }
    return j.closeArray().text();
}

namespace {

void strings(JsonText& j, const std::vector<std::string>& texts) {
    j.openArray();
    for (const std::string& t : texts) j.string(t);
    j.closeArray();
}

}  // namespace

std::string toJson(const StatusState& s) {
    JsonText j;
    j.openObject().key("input").string(s.input).key("width").integer(s.width).key("height").integer(s.height);
    j.key("fps").number(s.fps).key("frames").integer(s.frames).key("dropped").integer(s.dropped);
    // key() returns the same writer with keyed_ set, so the array that strings() opens becomes
    // this key's value.
    strings(j.key("tuioTargets"), s.tuioTargets);
    strings(j.key("oscTargets"), s.oscTargets);
    j.key("datagramsSent").integer(s.datagramsSent).key("sendErrors").integer(s.sendErrors);
    j.key("outlinesDropped").unsignedInteger(s.outlinesDropped);
    return j.key("runningSeconds").number(s.runningSeconds).closeObject().text();
}

// Sorts positions instead of blobs, so callers can still report each blob's place in the list.
// With areas 5, NaN and 9 and only the first blob selected, the result is 0, 2, 1.
std::vector<uint32_t> tableOrder(const std::vector<BlobState>& blobs) {
    std::vector<uint32_t> order(blobs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const BlobState &p = blobs[a], &q = blobs[b];
        if (p.selected != q.selected) return p.selected;
        // NaN compares false with everything, which would make it equal to every area and break
        // the strict weak ordering that stable_sort requires. Sorting numbers ahead of NaN first
        // keeps the comparison consistent.
        const bool pNumber = !std::isnan(p.area), qNumber = !std::isnan(q.area);
        if (pNumber != qNumber) return pNumber;
        return pNumber && p.area > q.area;
    });
    return order;
}

namespace {

// Track 0 stands for no track and is written as null, so a reader cannot take it for a track
// number.
void trackItem(JsonText& j, long track) {
    if (track != 0) j.integer(track);
    else j.raw("null");
}

}  // namespace

std::string toJson(const FrameState& frame, const std::vector<Sample>* samples) {
    JsonText j;
    j.openObject().key("frame").integer(frame.frame).key("seconds").number(frame.seconds).key("pluginMs").number(frame.pluginMs);
    j.key("blobs").openArray();
    for (const uint32_t d : tableOrder(frame.blobs)) {
        const BlobState& b = frame.blobs[d];
        j.openObject().key("index").integer(d).key("id").integer(b.id).key("x").single(b.x).key("y").single(b.y).key("width").single(b.width);
        j.key("height").single(b.height).key("orientation").single(b.orientation).key("area").single(b.area);
        j.key("selected").boolean(b.selected);
        trackItem(j.key("track"), b.track);
        j.closeObject();
    }
    j.closeArray();
    // A null pointer leaves the key out, whereas an empty vector still writes "samples":[]. The
    // samples are already finished JSON, so string() would wrongly quote them.
    if (samples) j.key("samples").raw(toJson(*samples));
    return j.closeObject().text();
}

std::string toJson(const std::vector<Sample>& samples) {
    JsonText j;
    j.openArray();
    // Each sample is a bare triple without keys, so its order of time, blobs and milliseconds is
    // part of the format.
    for (const Sample& s : samples) j.openArray().number(s.t).integer(s.blobs).number(s.pluginMs).closeArray();
    return j.closeArray().text();
}

std::string picturesJson(const FrameState& shown, int width, int height, const std::string& input, const char* second,
                         const std::string& secondPicture) {
    JsonText j;
    j.openObject().key("frame").integer(shown.frame).key("width").integer(width).key("height").integer(height);
    // The name in `second` is written twice, as the value of "shows" and as the key of the
    // picture, so a reader learns from "shows" which key to look up.
    j.key("input").string(input).key("shows").string(second).key(second).string(secondPicture).key("blobs").openArray();
    for (const uint32_t d : tableOrder(shown.blobs)) {
        const BlobState& b = shown.blobs[d];
        // number() would write null for a value that is not finite, and such a blob cannot be
        // drawn. It is skipped whole, so this list can be shorter than the frame's.
        const bool finite = b.screenFinite && std::isfinite(b.screenX) && std::isfinite(b.screenY) && std::isfinite(b.screenAngle) &&
                            std::isfinite(b.screenMajor) && std::isfinite(b.screenMinor);
        if (!finite) continue;
        j.openArray().integer(b.id).number(b.screenX).number(b.screenY).number(b.screenAngle);
        j.number(b.screenMajor).number(b.screenMinor);
        trackItem(j, b.track);
        j.boolean(b.selected).closeArray();
    }
    return j.closeArray().closeObject().text();
}

std::variant<LoginRequest, std::string> parseLogin(const std::string& body) {
    // With exceptions turned off, bad input gives a discarded value, which has to be tested before
    // anything else is read.
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::string("malformed JSON");
    // Exactly one member is required, which rules out sending both a code and a token and makes
    // begin() below valid.
    if (!parsed.is_object() || parsed.size() != 1)
        return std::string(R"(the body must be {"code": "..."} or {"token": "..."})");
    LoginRequest login;
    const auto item = parsed.begin();
    const std::string& name = item.key();
    const nlohmann::json& value = item.value();
    // The type test must stay ahead of get_ref, which throws when the value is not a string.
    if ((name != "code" && name != "token") || !value.is_string() || value.get_ref<const std::string&>().empty())
        return std::string(R"(the body must be {"code": "..."} or {"token": "..."})");
    (name == "code" ? login.code : login.token) = value.get<std::string>();
    return login;
}

// All or nothing: the first problem returns its reason and drops the changes gathered so far.
// Accepted changes keep the order of the body.
std::variant<ParameterChanges, std::string> parseChanges(const std::string& body, const std::vector<ParameterState>& parameters) {
    FloatJson parsed;
    try {
        // This parse may throw, unlike the one in parseLogin, because the exception carries the
        // byte position for the message. A number such as 1e39 is well-formed JSON but overflows a
        // float, and arrives as out_of_range.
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
        const auto known = std::find_if(parameters.begin(), parameters.end(), [&](const ParameterState& p) { return p.name == name; });
        if (known == parameters.end()) {
            std::string quotedName;
            hostkit::appendJsonString(quotedName, name);
            return "unknown parameter " + printable(quotedName);
        }
        const std::string quoted = "\"" + name + "\"";
        // Tested before the value's type, so a read-only row gets this answer whatever was sent
        // for it.
        if (known->kind == "state")
            return quoted + " is read only: it shows the run's state" +
                   (known->action == "relearn" ? " (POST /api/relearn learns the background again)" : "");
        if (!value.is_number()) return "value of " + quoted + " is not a number";
        // The parser stores 7 as unsigned, -7 as signed and 0.1 as float, and each is read by its
        // own type. Widening a float to double is exact, so the cast back below returns the same
        // float.
        const double number = value.is_number_float()      ? static_cast<double>(value.get<float>())
                              : value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                                           : static_cast<double>(value.get<std::int64_t>());
        // Converting a double beyond the float range is undefined, so the range is settled before
        // the cast.
        if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max())
            return "value of " + quoted + " is beyond the range of a 32-bit float";
        changes.emplace_back(name, static_cast<float>(number));
    }
    return changes;
}

std::string relearnBodyProblem(const std::string& body) {
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return "malformed JSON";
    // empty() is also true for null and [], so the object test is needed as well.
    if (!parsed.is_object() || !parsed.empty()) return "the body must be {}: relearning takes no settings";
    return {};
}

// A name without a match in `into` is ignored: no row is added and the order stays. If `from`
// repeats a name, its last entry wins.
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
