// The console's picture of the run for the API and for viewers that connect: the parameters, the
// status, the last frame and the last 30 seconds of plot points, behind one lock. The plot points
// reach a viewer once each: those in its greeting's history, then those of each newer frame event,
// since a frame event and its points join the history under the lock the greeting reads it with.
#pragma once

#include "hub.h"
#include "wire.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace velsark::console {

class LiveState {
public:
    explicit LiveState(std::vector<ParameterState> parameters) : parameters_(std::move(parameters)) {}

    std::vector<ParameterState> parameters() const;
    // Takes the values and display texts of `values` and answers the whole list as it now stands.
    std::vector<ParameterState> mergeParameters(const std::vector<ParameterState>& values);
    void setStatus(StatusState status);
    void setFrame(FrameState frame);
    // Plot points no viewer was sent.
    void addSamples(const std::vector<Sample>& samples);
    // Plot points sent in a frame event: they join the history as the event is posted.
    void addSamplesAndPost(const std::vector<Sample>& samples, Hub& hub, std::string frameEvent);

    std::string state() const;  // what GET /api/state answers
    // What a new viewer starts with: the history of plot points and the last frame (without points),
    // as events, and in `seen` what that covers of the hub's frame events.
    std::string greeting(const Hub& hub, Hub::Seen& seen) const;

private:
    void appendSamples(const std::vector<Sample>& samples);  // with mutex_ held

    mutable std::mutex mutex_;
    std::vector<ParameterState> parameters_;
    std::optional<StatusState> status_;
    std::optional<FrameState> frame_;
    std::deque<Sample> history_;
};

}  // namespace velsark::console
