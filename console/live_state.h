// The console's picture of the run for the API and for viewers that connect: the parameters, the
// status, the last frame and the last 30 seconds of plot points, behind one lock.
#pragma once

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
    void addSamples(const std::vector<Sample>& samples);

    std::string state() const;    // what GET /api/state answers
    std::string history() const;  // the plot points a new viewer starts with

private:
    mutable std::mutex mutex_;
    std::vector<ParameterState> parameters_;
    std::optional<StatusState> status_;
    std::optional<FrameState> frame_;
    std::deque<Sample> history_;
};

}  // namespace velsark::console
