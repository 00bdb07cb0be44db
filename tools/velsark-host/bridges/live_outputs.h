// A run's live side: TUIO and raw OSC sent as frames are processed (the live publisher, a consumer
// of the run loop), and the control port, whose changes go into the run's one parameter queue. With
// the host's stages TUIO sends the confirmed tracks on the screen, through the calibration, and raw
// OSC the selected blobs with their tracks.
#pragma once

#include "live.h"
#include "loop/loop.h"

#include <memory>
#include <string>
#include <vector>

namespace velsark::host {

struct LiveSetup {
    std::vector<std::string> tuio;  // HOST[:PORT], 3333 by default
    std::vector<std::string> osc;   // HOST:PORT
    std::string tuioSource;         // empty: velsark:PID@ and this machine's address, one per run
    size_t tuioMax = live::kDefaultTuioMax;
    size_t mtu = live::kDefaultMtu;
    bool oscContours = false;
    bool any() const { return !tuio.empty() || !osc.empty(); }
};

class LiveOutputs : public FrameConsumer {
public:
    // Resolves the targets and makes the encoders; HostError (a usage error) with one line when a
    // target or a setting cannot work.
    explicit LiveOutputs(const LiveSetup& setup);
    // A run that fails after its live output started ends it too ("failed").
    ~LiveOutputs() override;
    LiveOutputs(const LiveOutputs&) = delete;
    LiveOutputs& operator=(const LiveOutputs&) = delete;
    void frameDone(const ProcessedFrame& frame) override;
    // Sends the frames still waiting, stops the publisher's thread and ends the run for every
    // target, saying why (runEndName()); later calls do nothing.
    void finish(const std::string& why) { publisher_->finish(why); }
    // From any thread, for a run that stops at once: the end for every target now.
    void abandon(const std::string& why) { publisher_->abandon(why); }
    live::PublisherStats stats() const { return publisher_->stats(); }
    const std::vector<std::string>& tuioTargets() const { return tuioTargets_; }
    const std::vector<std::string>& oscTargets() const { return oscTargets_; }

private:
    void copyStages(const ProcessedFrame& done);

    std::vector<std::string> tuioTargets_, oscTargets_;
    std::unique_ptr<live::Publisher> publisher_;
    live::Frame frame_;  // refilled frame after frame, so that its vectors keep their room
};

struct ControlSetup {
    std::string bind;  // [HOST:]PORT; empty: no control port
    std::string token;
    std::string tokenFile;  // the token read from here instead (one of the two at most)
    std::vector<std::string> allow;
};

// The control port on its own thread: /velsark/set goes into the queue (its reply once the change is
// in effect), /velsark/get and /velsark/params answer from the values the analysis thread published,
// the plugin's and the host settings'; /velsark/relearn asks the host's stages to learn the
// background again.
// For the plugin the parameter guide describes (`guided`), a value it reads otherwise than it looks
// is warned of as --set warns of it.
class ControlPort {
public:
    // HostError with one line when the port cannot be bound, the token file cannot be read, or the
    // port would be off loopback without a token.
    ControlPort(const ControlSetup& setup, ParameterChanges& changes, const std::vector<hostkit::ParameterInfo>& parameters, bool guided);
    ~ControlPort();
    // No more messages: the counts are final (also when the port goes).
    void stop() { server_->stop(); }
    ControlPort(const ControlPort&) = delete;
    ControlPort& operator=(const ControlPort&) = delete;
    // "HOST:PORT" as bound.
    const std::string& address() const { return address_; }
    // The server's counts, with what became of the sets in the queue.
    struct Stats {
        live::ControlStats server;
        ParameterChanges::Counts queue;
    };
    Stats stats() const { return {server_->stats(), changes_.counts(kSource)}; }
    static constexpr const char* kSource = "control";  // the changes' "by"

private:
    ParameterChanges& changes_;
    std::unique_ptr<live::ControlServer> server_;
    std::string address_;
};

}  // namespace velsark::host
