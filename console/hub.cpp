// Latest-only fan-out of events to the open streams.
#include "hub.h"

#include <algorithm>

namespace velsark::console {

std::string sseEvent(std::string_view name, std::string_view data) {
    std::string text;
    // The 16 covers the fixed text: 7 characters for "event: ", 7 for the line break and "data: ",
    // 2 for the closing blank line. The appends then need no second allocation.
    text.reserve(name.size() + data.size() + 16);
    text.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    return text;
}

bool Hub::admitViewer(SecondPicture picture) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Test and increment share one lock, so two streams arriving together cannot both take the
    // last place.
    if (stopped_ || viewers_ >= maxViewers_) return false;
    ++viewers_;
    if (picture == SecondPicture::prepared) ++preparedViewers_;
    return true;
}

// Call it once for each successful admitViewer and with the same picture, or the two counts drift
// apart.
void Hub::leaveViewer(SecondPicture picture) {
    std::lock_guard<std::mutex> lock(mutex_);
    --viewers_;
    if (picture == SecondPicture::prepared) --preparedViewers_;
}

int Hub::viewers() const { return viewers_.load(std::memory_order_relaxed); }

int Hub::viewersOf(SecondPicture picture) const {
    const int prepared = preparedViewers_.load(std::memory_order_relaxed);
    // Viewers of the returned picture have no counter of their own: 3 viewers with 1 on the
    // prepared picture leave 2.
    return picture == SecondPicture::prepared ? prepared : viewers_.load(std::memory_order_relaxed) - prepared;
}

void Hub::post(Channel channel, std::string event) {
    auto shared = std::make_shared<const std::string>(std::move(event));
    std::lock_guard<std::mutex> lock(mutex_);
    const auto c = static_cast<size_t>(channel);
    latest_[c] = std::move(shared);
    // The number tells viewers that the slot changed. One that last saw 4 and comes back at 7 gets
    // only event 7.
    ++sequence_[c];
    wakeAll();
}

Hub::Take Hub::take(Seen& seen, std::string& out, StreamParking& parking) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return Take::stopped;
    bool news = false;
    for (size_t c = 0; c < kChannels; ++c) {
        if (sequence_[c] == seen.sequence[c]) continue;
        seen.sequence[c] = sequence_[c];
        // An ignored channel is marked as seen but is no news, so a viewer woken by it alone goes
        // on to park again.
        if (seen.ignored && static_cast<size_t>(*seen.ignored) == c) continue;
        out += *latest_[c];
        news = true;
    }
    // News goes first and leaves seen.nudges alone, so a pending nudge is still reported by a
    // later take.
    if (news) return Take::news;
    if (seen.nudges != nudges_) {
        seen.nudges = nudges_;
        return Take::nudged;
    }
    // Parked under the lock every wake takes: no wake can come between this check and the park.
    if (!parking.park()) return Take::stopped;
    // Only the address is kept: the parking must stay alive until a wake or forget removes it.
    parked_.push_back(&parking);
    return Take::parked;
}

void Hub::forget(StreamParking& parking) {
    std::lock_guard<std::mutex> lock(mutex_);
    parked_.erase(std::remove(parked_.begin(), parked_.end(), &parking), parked_.end());
}

void Hub::nudge() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++nudges_;
    wakeAll();
}

Hub::Seen Hub::caughtUpOn(Channel channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Seen seen;
    // The other channels stay at 0, so the first take delivers the latest event of each one that
    // was ever posted.
    seen.sequence[static_cast<size_t>(channel)] = sequence_[static_cast<size_t>(channel)];
    seen.nudges = nudges_;
    return seen;
}

void Hub::wakeAll() {
    for (StreamParking* p : parked_) p->wake();
    // A wake counts once. The viewer has to call take again, which parks it anew if there is still
    // nothing for it.
    parked_.clear();
}

void Hub::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    wakeAll();
}

bool Hub::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

}  // namespace velsark::console
