// The console wired to the run loop: the parameter guide and the host settings' table turned into
// the console's controls, the processed frame turned into the console's frame, status and pictures,
// and the console's changes and relearn requests turned into entries of the run's queue.
#include "run_console.h"

#include "parameter_guide.h"
#include "report/report.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>
#include <utility>

namespace velsark::host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStatusPeriod = std::chrono::milliseconds(250);

const char* consoleKind(guide::Kind kind) {
    switch (kind) {
        case guide::Kind::kSwitch: return "switch";
        case guide::Kind::kContinuous: return "continuous";
        case guide::Kind::kWholeNumber: return "whole";
    }
    return "continuous";
}

// The guide's row for each of the plugin's parameters, in the plugin's order; null where it has none.
GuideRows guideRows(const std::vector<hostkit::ParameterInfo>& parameters, bool guided) {
    GuideRows rows;
    for (const auto& p : parameters) rows.push_back(guided ? guide::find(p.name) : nullptr);
    return rows;
}

// A value as the console shows it, with the plugin's verdict on it where the guide knows the rule.
std::string verdictOf(const guide::Parameter* row, float value) { return row ? guide::verdict(row->reading, value).text() : std::string(); }

std::vector<console::ParameterState> statesOf(const ParameterValues& values, const GuideRows& rows) {
    std::vector<console::ParameterState> states;
    states.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const auto& v = values[i];
        console::ParameterState s;
        s.name = v.name;
        s.value = v.value;
        s.display = v.display;
        s.verdict = verdictOf(i < rows.size() ? rows[i] : nullptr, v.value);
        states.push_back(std::move(s));
    }
    return states;
}

// A host setting's value as the console reads it back; a switch's verdict is its state.
console::ParameterState hostValueState(const hostkit::ParameterValue& v, const HostSettingInfo* info) {
    console::ParameterState s;
    s.name = v.name;
    s.value = v.value;
    s.display = v.display;
    if (info && std::string(info->kind) == "switch") s.verdict = v.value != 0.0f ? "on" : "off";
    return s;
}

// The plugin's parameters, then the host's settings.
std::vector<console::ParameterState> statesOf(const ParameterValues& plugin, const ParameterValues& host, const GuideRows& rows) {
    std::vector<console::ParameterState> states = statesOf(plugin, rows);
    for (const auto& v : host) states.push_back(hostValueState(v, findHostSetting(v.name)));
    return states;
}

using ConsoleAnswer = std::future<std::vector<console::ParameterState>>;

// The queue's answer, on the analysis thread once the entry took effect, as the console's future.
// The host settings are read back from the queue, which published them before it answers.
std::pair<ParameterChanges::Answer, ConsoleAnswer> answerFor(const ParameterChanges& changes, const GuideRows& rows) {
    auto promise = std::make_shared<std::promise<std::vector<console::ParameterState>>>();
    ConsoleAnswer future = promise->get_future();
    ParameterChanges::Answer answer = [promise, rows, &changes](const ParameterValues* values) {
        if (values) promise->set_value(statesOf(*values, changes.hostValues(), rows));
        else promise->set_exception(std::make_exception_ptr(std::runtime_error("the run has ended")));
    };
    return {std::move(answer), std::move(future)};
}

// The console asks; the run's queue answers on the analysis thread once the batch took effect. A
// value a host setting cannot take is refused at once (std::invalid_argument, which the console
// answers with 400).
console::ChangeHook changeHook(ParameterChanges& changes, GuideRows rows) {
    return [&changes, rows = std::move(rows)](console::ParameterChanges asked) {
        std::vector<ParameterChange> batch;
        batch.reserve(asked.size());
        for (auto& [name, value] : asked) batch.push_back({std::move(name), value});
        auto [answer, future] = answerFor(changes, rows);
        changes.submit(std::move(batch), "console", std::move(answer));
        return std::move(future);
    };
}

// Relearning goes through the same queue, recorded as a change of velsark-host/background by the
// console; a run without a background refuses it (std::invalid_argument: 409).
console::RelearnHook relearnHook(ParameterChanges& changes, GuideRows rows) {
    return [&changes, rows = std::move(rows)]() {
        auto [answer, future] = answerFor(changes, rows);
        changes.relearn("console", std::move(answer));
        return std::move(future);
    };
}

struct Bind {
    std::string host;
    int port;
};

// "[HOST:]PORT" or "[IPV6]:PORT"; the host defaults to 127.0.0.1.
Bind splitBind(const std::string& text) {
    const auto refuse = [&](const std::string& why) { return HostError("--serve " + text + ": " + why, kExitUsage); };
    std::string host = "127.0.0.1", port = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) throw refuse("expected [IPV6]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        if (text.find(':') != colon) throw refuse("an IPv6 address goes in brackets, as [::1]:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) throw refuse("no host before ':'");
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
        throw refuse("the port must be a number from 0 to 65535");
    return {host, std::stoi(port)};
}

int32_t idOf(float value) { return std::isfinite(value) && std::fabs(value) < 2147483520.0f ? static_cast<int32_t>(value) : -1; }

console::FrameState frameStateOf(const ProcessedFrame& frame) {
    const BlobColumns& c = frame.columns;
    const FrameRecord& r = frame.record;
    const auto at = [&r](int output, size_t d) {
        return output >= 0 && d < r.outputs[output].size() ? r.outputs[output][d] : std::nanf("");
    };
    console::FrameState state;
    state.frame = r.number;
    state.seconds = r.timestamp;
    state.pluginMs = frame.pluginSeconds * 1e3;
    state.blobs.resize(c.blobCount(r));
    for (size_t d = 0; d < state.blobs.size(); ++d) {
        console::BlobState& b = state.blobs[d];
        b.id = idOf(at(c.id, d));
        b.x = at(c.x, d);
        b.y = at(c.y, d);
        b.width = at(c.width, d);
        b.height = at(c.height, d);
        b.orientation = at(c.orientation, d);
        b.area = at(c.area, d);
        const hostkit::ScreenBlob& s = frame.screen[d];
        b.screenX = s.x;
        b.screenY = s.y;
        b.screenAngle = s.angle;
        b.screenMajor = s.major;
        b.screenMinor = s.minor;
        b.screenFinite = s.finite;
        // Without the host's stages every blob is handed on and none is tracked.
        if (frame.staged && d < frame.verdicts.size()) {
            b.selected = frame.verdicts[d].selected;
            b.track = frame.verdicts[d].track;
        }
    }
    return state;
}

}  // namespace

std::vector<console::ParameterState> consoleParameters(const std::vector<hostkit::ParameterInfo>& parameters, bool guided) {
    std::vector<console::ParameterState> states;
    for (const auto& p : parameters) {
        console::ParameterState s;
        s.name = p.name;
        s.value = p.defaultValue;
        const guide::Parameter* row = guided ? guide::find(p.name) : nullptr;
        if (row) {
            s.verdict = verdictOf(row, p.defaultValue);
            s.kind = consoleKind(row->kind);
            s.min = row->control.min;
            s.max = row->control.max;
            s.step = row->control.step;
            s.hint = row->hint;
        } else {
            s.kind = "continuous";  // FreeFrame's parameters are floats from 0 to 1
            s.min = 0.0;
            s.max = 1.0;
            s.step = 0.0;
        }
        states.push_back(std::move(s));
    }
    return states;
}

std::vector<console::ParameterState> consoleHostSettings(const ParameterValues& values, bool relearn) {
    std::vector<console::ParameterState> states;
    for (const auto& v : values) {
        const HostSettingInfo* info = findHostSetting(v.name);
        if (!info) continue;
        console::ParameterState s = hostValueState(v, info);
        s.kind = info->kind;
        s.min = info->min;
        s.max = info->max;
        s.step = info->step;
        s.hint = std::string(info->meaning) + "; " + info->option + " at the start";
        s.group = "host";
        if (info->setting == HostSetting::kBackground && relearn) s.action = "relearn";
        states.push_back(std::move(s));
    }
    return states;
}

RunConsole::RunConsole(const ServeSetup& setup, ParameterChanges& changes, const std::vector<hostkit::ParameterInfo>& parameters,
                       bool guided, const ParameterValues& hostSettings)
    : guides_(guideRows(parameters, guided)), relearn_(!hostSettings.empty() && changes.relearnRefusal().empty()) {
    const Bind bind = splitBind(setup.bind);
    console::Console::Options options;
    options.host = bind.host;
    options.port = bind.port;
    options.maxViewers = setup.maxViewers;
    options.serveFps = setup.fps;
    options.tokenFile = setup.tokenFile;
    options.allowHosts = setup.allowHosts;
    options.maxConnectionsPerAddress = setup.maxPerAddress;
    host_ = bind.host.find(':') != std::string::npos ? "[" + bind.host + "]" : bind.host;
    std::vector<console::ParameterState> controls = consoleParameters(parameters, guided);
    for (auto& s : consoleHostSettings(hostSettings, relearn_)) controls.push_back(std::move(s));
    try {
        console_ = std::make_unique<console::Console>(std::move(options), std::move(controls), changeHook(changes, guides_),
                                                      relearnHook(changes, guides_));
    } catch (const std::runtime_error& error) {
        // A socket the system refuses is a failure; anything else is the options' fault.
        const std::string line = error.what();
        const bool system = line.find("cannot listen") != std::string::npos || line.find("cannot generate") != std::string::npos ||
                            line.find("cannot start") != std::string::npos;
        throw HostError("--serve: " + line, system ? kExitFailure : kExitUsage);
    }
    port_ = console_->port();
}

std::string RunConsole::address() const { return host_ + ":" + std::to_string(port_); }

void RunConsole::close() {
    if (!console_) return;
    finalCounts_ = console_->counts();
    console_.reset();
}

console::Console::Counts RunConsole::counts() const { return console_ ? console_->counts() : finalCounts_; }

void RunConsole::describeRun(std::string input, const LiveOutputs* outputs) {
    input_ = std::move(input);
    outputs_ = outputs;
}

bool RunConsole::wantsInput(Clock::time_point now) {
    picturesAsked_ = console_->wantsPictures(now);
    return picturesAsked_;
}

void RunConsole::frameDone(const ProcessedFrame& frame) {
    bool hostChanged = hostShown_.size() != frame.hostSettings.size();
    for (size_t i = 0; i < frame.hostSettings.size() && !hostChanged; ++i) hostChanged = hostShown_[i] != frame.hostSettings[i].display;
    if (!parametersShown_ || !frame.changes.empty() || hostChanged) {
        console_->publishParameters(statesOf(frame.parameters, frame.hostSettings, guides_));
        parametersShown_ = true;
        hostShown_.clear();
        for (const auto& v : frame.hostSettings) hostShown_.push_back(v.display);
    }
    // The pictures before the frame: their overlay shows this frame's blobs.
    if (picturesAsked_ && frame.input)
        console_->publishPictures(*frame.input, frame.returned->picture(), console_->wantsPrepared() ? frame.prepared : nullptr);
    picturesAsked_ = false;
    console_->publishFrame(frameStateOf(frame));
    mostDroppedSinceStatus_ = std::max(mostDroppedSinceStatus_, frame.outlinesDropped.value_or(0));
    const Clock::time_point now = Clock::now();
    if (now >= nextStatus_) {
        nextStatus_ = now + kStatusPeriod;
        publishStatus(frame);
    }
}

void RunConsole::publishStatus(const ProcessedFrame& frame) {
    console::StatusState s;
    s.input = input_;
    s.width = static_cast<int>(frame.returned->width());
    s.height = static_cast<int>(frame.returned->height());
    s.fps = frame.status.framesPerSecond;
    s.frames = frame.status.frames;
    s.dropped = frame.status.dropped;
    s.runningSeconds = frame.status.runningSeconds;
    s.outlinesDropped = mostDroppedSinceStatus_;
    mostDroppedSinceStatus_ = 0;
    if (outputs_) {
        const live::PublisherStats sent = outputs_->stats();
        s.tuioTargets = outputs_->tuioTargets();
        s.oscTargets = outputs_->oscTargets();
        s.datagramsSent = static_cast<long>(sent.datagramsSent);
        s.sendErrors = static_cast<long>(sent.sendErrors);
    }
    console_->publishStatus(std::move(s));
}

}  // namespace velsark::host
