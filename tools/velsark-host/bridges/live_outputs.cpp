// The live side wired to the run loop: a processed frame's spreads copied into the publisher's frame
// by output name, and the control server's handlers bound to the parameter queue.
#include "live_outputs.h"

#include "parameter_guide.h"
#include "report/report.h"

#include <stdexcept>

namespace velsark::host {
namespace {

std::vector<live::Target> resolved(const std::vector<std::string>& texts, uint16_t defaultPort, const char* option,
                                   std::vector<std::string>& shown) {
    std::vector<live::Target> targets;
    for (const std::string& text : texts) {
        try {
            targets.push_back(live::resolveTarget(text, defaultPort));
        } catch (const std::invalid_argument& error) {
            throw HostError(std::string(option) + " " + text + ": " + error.what(), kExitUsage);
        }
        shown.push_back(targets.back().text);
    }
    return targets;
}

void copyOutput(const FrameRecord& record, int output, std::vector<float>& into) {
    if (output < 0) into.clear();
    else into.assign(record.outputs[output].begin(), record.outputs[output].end());
}

// The host part of "[HOST:]PORT", as the control server reads it.
std::string boundHost(const std::string& bind) {
    if (!bind.empty() && bind[0] == '[') return bind.substr(0, bind.find(']') + 1);
    const size_t colon = bind.rfind(':');
    return colon == std::string::npos ? "127.0.0.1" : bind.substr(0, colon);
}

}  // namespace

LiveOutputs::LiveOutputs(const LiveSetup& setup) {
    live::PublisherSetup p;
    p.tuioTargets = resolved(setup.tuio, live::kTuioPort, "--tuio", tuioTargets_);
    p.oscTargets = resolved(setup.osc, 0, "--osc", oscTargets_);
    p.tuio.source = setup.tuioSource.empty() ? live::defaultTuioSource() : setup.tuioSource;
    p.tuio.mtu = setup.mtu;
    p.tuio.maxBlobs = setup.tuioMax;
    p.osc.mtu = setup.mtu;
    p.osc.contours = setup.oscContours;
    try {
        publisher_ = std::make_unique<live::Publisher>(std::move(p));
    } catch (const std::invalid_argument& error) {
        throw HostError(error.what(), kExitUsage);
    } catch (const std::runtime_error& error) {
        throw HostError(error.what());
    }
}

LiveOutputs::~LiveOutputs() { publisher_->finish("failed"); }

// The tracks on the screen, in the order of their identities; each blob's verdict.
void LiveOutputs::copyStages(const ProcessedFrame& done) {
    frame_.tracked = done.staged;
    frame_.tracks.clear();
    frame_.selected.clear();
    frame_.track.clear();
    if (!done.staged) return;
    for (const ScreenTrack& t : done.tracks) {
        if (!t.onScreen) continue;
        live::TrackedObject o;
        o.id = static_cast<int32_t>(t.track.id);
        o.x = t.screen.x;
        o.y = t.screen.y;
        o.vx = t.screenVelocity.x;
        o.vy = t.screenVelocity.y;
        o.blob = t.track.detection;
        o.seen = t.track.detection >= 0 || t.track.grouped;
        frame_.tracks.push_back(o);
    }
    for (const BlobVerdict& v : done.verdicts) {
        frame_.selected.push_back(v.selected ? 1 : 0);
        frame_.track.push_back(static_cast<int32_t>(v.track));
    }
}

void LiveOutputs::frameDone(const ProcessedFrame& done) {
    const BlobColumns& c = done.columns;
    const FrameRecord& r = done.record;
    frame_.number = r.number;
    frame_.seconds = r.timestamp;
    frame_.frameWidth = static_cast<int>(done.returned->width());
    frame_.frameHeight = static_cast<int>(done.returned->height());
    frame_.scaledValues = done.scaledValues;
    frame_.arrival = done.arrival;
    live::Spreads& s = frame_.spreads;
    copyOutput(r, c.x, s.x);
    copyOutput(r, c.y, s.y);
    copyOutput(r, c.width, s.width);
    copyOutput(r, c.height, s.height);
    copyOutput(r, c.orientation, s.orientation);
    copyOutput(r, c.area, s.area);
    copyOutput(r, c.id, s.id);
    copyOutput(r, c.contoursX, s.contoursX);
    copyOutput(r, c.contoursY, s.contoursY);
    copyOutput(r, c.points, s.binSize);
    copyStages(done);
    publisher_->publish(frame_);
}

namespace {

std::string controlToken(const ControlSetup& setup) {
    if (setup.tokenFile.empty()) return setup.token;
    if (!setup.token.empty()) throw HostError("--control-token and --control-token-file: give one of them", kExitUsage);
    try {
        return live::readTokenFile(setup.tokenFile);
    } catch (const std::invalid_argument& error) {
        throw HostError(std::string("--control-token-file: ") + error.what(), kExitUsage);
    }
}

}  // namespace

ControlPort::ControlPort(const ControlSetup& setup, ParameterChanges& changes, const std::vector<hostkit::ParameterInfo>& parameters,
                         bool guided)
    : changes_(changes) {
    live::ControlOptions options;
    options.bind = setup.bind;
    options.token = controlToken(setup);
    options.allow = setup.allow;
    options.names = changes.names();
    (void)parameters;
    live::ControlHandlers handlers;
    // The parser took only names that exist and values a float holds. A value the plugin reads
    // otherwise than it looks gets the same words as from --set.
    handlers.set = [&changes, guided](const std::string& name, double value) -> std::string {
        const float taken = static_cast<float>(value);
        changes.post({{name, taken}}, kSource);
        const guide::Parameter* row = guided ? guide::find(name) : nullptr;
        const std::optional<std::string> warning = row ? guide::valueWarning(*row, taken) : std::nullopt;
        return warning ? "control: " + *warning : std::string();
    };
    // A value a host setting cannot take, or a name the queue does not know, is refused whole.
    handlers.refuse = [&changes](const std::string& name, double value) { return changes.refusal(name, value); };
    // Replies name the plugin's parameters and the host settings alike.
    handlers.whenApplied = [&changes](live::ControlHandlers::Applied done) {
        changes.whenApplied([&changes, done = std::move(done)](const ParameterValues* values) {
            if (!values) return done(nullptr);
            ParameterValues all = *values;
            for (auto& v : changes.hostValues()) all.push_back(std::move(v));
            done(&all);
        });
    };
    handlers.get = [&changes](const std::string& name) { return changes.value(name); };
    handlers.params = [&changes] {
        ParameterValues all = changes.values();
        for (auto& v : changes.hostValues()) all.push_back(std::move(v));
        return all;
    };
    handlers.relearn = [&changes] {
        try {
            changes.relearn(kSource);
        } catch (const std::invalid_argument&) {
            // refused by relearnRefusal() already
        }
    };
    handlers.relearnRefusal = [&changes] { return changes.relearnRefusal(); };
    handlers.relearnReply = kBackgroundSettingName;
    handlers.log = [](const std::string& line) { note(line); };
    handlers.warn = [](const std::string& line) { warn(line); };
    try {
        server_ = std::make_unique<live::ControlServer>(std::move(options), std::move(handlers));
    } catch (const std::runtime_error& error) {
        // A socket the system refuses is a failure; anything else is the option's fault.
        const std::string line = error.what();
        throw HostError(line, line.find(": cannot ") != std::string::npos ? kExitFailure : kExitUsage);
    }
    address_ = boundHost(setup.bind) + ":" + std::to_string(server_->port());
    server_->start();
}

ControlPort::~ControlPort() { server_->stop(); }

}  // namespace velsark::host
