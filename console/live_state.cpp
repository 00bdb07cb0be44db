// The latest of everything the run published, kept for GET /api/state and new viewers.
#include "live_state.h"

namespace velsark::console {
namespace {

constexpr double kHistorySeconds = 30.0;
// Whichever limit is reached first applies. This one takes over when points come faster than 1000
// a second, since 30000 points then span less than 30 seconds.
constexpr size_t kHistoryPoints = 30000;

}  // namespace

std::vector<ParameterState> LiveState::parameters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parameters_;
}

std::vector<ParameterState> LiveState::mergeParameters(const std::vector<ParameterState>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    mergeValues(parameters_, values);
    // The copy is made under the same lock as the merge, so the answer cannot include a later
    // caller's changes.
    return parameters_;
}

void LiveState::setStatus(StatusState status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = std::move(status);
}

void LiveState::setFrame(FrameState frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = std::move(frame);
}

void LiveState::addSamples(const std::vector<Sample>& samples) {
    std::lock_guard<std::mutex> lock(mutex_);
    appendSamples(samples);
}

void LiveState::addSamplesAndPost(const std::vector<Sample>& samples, Hub& hub, std::string frameEvent) {
    // Held across both steps, so a greeting sees the points and their event together or neither.
    // The order is this lock, then the hub's, as in greeting; taking them the other way round
    // anywhere could deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    appendSamples(samples);
    hub.post(Channel::frame, std::move(frameEvent));
}

void LiveState::appendSamples(const std::vector<Sample>& samples) {
    if (samples.empty()) return;
    history_.insert(history_.end(), samples.begin(), samples.end());
    // Age is measured from the newest point, not from a clock, so a pause in the run empties
    // nothing. With the newest at 42.0, points before 12.0 go and one at exactly 12.0 stays.
    const double oldest = history_.back().t - kHistorySeconds;
    while (!history_.empty() && (history_.front().t < oldest || history_.size() > kHistoryPoints)) history_.pop_front();
}

std::string LiveState::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    JsonText j;
    j.openObject().key("parameters").raw(toJson(parameters_));
    // Before the first status or frame is set, its key is still there, with null as its value.
    j.key("status").raw(status_ ? toJson(*status_) : "null");
    j.key("frame").raw(frame_ ? toJson(*frame_) : "null");
    return j.closeObject().text();
}

std::string LiveState::greeting(const Hub& hub, Hub::Seen& seen) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock that addSamplesAndPost holds: a frame event posted after this has a
    // higher number, and the viewer's next take delivers it.
    seen = hub.caughtUpOn(Channel::frame);
    JsonText j;
    j.openObject().key("samples").raw(toJson(std::vector<Sample>(history_.begin(), history_.end())));
    std::string events = sseEvent("history", j.closeObject().text());
    if (frame_) events += sseEvent("frame", toJson(*frame_));
    return events;
}

}  // namespace velsark::console
