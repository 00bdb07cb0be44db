// The live web console on a run (--serve): one more consumer of the run loop, which hands the
// console the pictures when one is due and a viewer watches, every frame's blobs with the host's
// verdicts on them and the run's status, and whose changes (the plugin's parameters, the host
// stages' settings, relearning the background) go into the run's one queue.
#pragma once

#include "hostkit.h"
#include "live_outputs.h"
#include "loop/loop.h"
#include "parameter_guide.h"
#include "velsark_console.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velsark::host {

// The parameter guide's row for each of the plugin's parameters, in its order (null: none).
using GuideRows = std::vector<const guide::Parameter*>;

struct ServeSetup {
    std::string bind;  // [HOST:]PORT; empty: no console
    double fps = 15;   // pictures per second at most
    int maxViewers = 4;
    std::string tokenFile;                // else VELSARK_SERVE_TOKEN, else generated off loopback
    std::vector<std::string> allowHosts;  // Host names accepted besides this machine's own
    int maxPerAddress = 0;                // connections per client address; 0: the console's default
};

// The controls the console offers for the plugin's parameters: the parameter guide's for the plugin
// it describes, with the plugin's verdict on each default, and a plain 0-to-1 control for any other.
// Values are the plugin's defaults.
std::vector<console::ParameterState> consoleParameters(const std::vector<hostkit::ParameterInfo>& parameters, bool guided);
// The controls for the host stages' settings, from their table (hostSettingTable()), with the given
// values (in the table's order); `relearn`: the background's row offers to learn it again.
std::vector<console::ParameterState> consoleHostSettings(const ParameterValues& values, bool relearn);

class RunConsole : public FrameConsumer {
public:
    // Binds and starts serving. HostError with one line: a usage error for settings that cannot
    // work, a failure when the address cannot be listened on. `hostSettings`: the host stages'
    // settings as the run starts (HostStages::values(); empty: a run without them).
    RunConsole(const ServeSetup& setup, ParameterChanges& changes, const std::vector<hostkit::ParameterInfo>& parameters, bool guided,
               const ParameterValues& hostSettings = {});
    // The address to open, with a one-time login code when a token is needed; print it once.
    std::string url() const { return console_->url(); }
    // The token the console made for this run (none was given), to print once apart from the URL;
    // empty otherwise.
    std::string madeToken() const { return console_->madeToken(); }
    // HOST:PORT, as bound.
    std::string address() const;
    // Closes every connection at once and stops serving; counts() keeps the final counts.
    void close();
    console::Console::Counts counts() const;

    // What the status shows besides the loop's counts; `outputs` (may be null) must outlive the
    // console's use of it, which ends with the run loop.
    void describeRun(std::string input, const LiveOutputs* outputs);

    bool wantsInput(std::chrono::steady_clock::time_point now) override;
    void frameDone(const ProcessedFrame& frame) override;

private:
    void publishStatus(const ProcessedFrame& frame);

    GuideRows guides_;
    std::string host_;
    int port_ = 0;
    std::unique_ptr<console::Console> console_;
    console::Console::Counts finalCounts_;
    std::string input_;
    const LiveOutputs* outputs_ = nullptr;
    bool picturesAsked_ = false;
    bool parametersShown_ = false;
    bool relearn_ = false;              // the run has a background to learn again
    std::vector<std::string> hostShown_;  // the host settings' texts last shown (the background's state changes by itself)
    std::chrono::steady_clock::time_point nextStatus_{};
    // The most outlines the cap dropped in one frame since the last status, so that the page's badge
    // shows a drop between two statuses too.
    uint64_t mostDroppedSinceStatus_ = 0;
};

}  // namespace velsark::host
