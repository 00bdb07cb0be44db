// Latest-only fan-out of events to the open streams.
#include "hub.h"

namespace velsark::console {

std::string sseEvent(std::string_view name, std::string_view data) {
    std::string text;
    text.reserve(name.size() + data.size() + 16);
    text.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    return text;
}

bool Hub::admitViewer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || viewers_ >= maxViewers_) return false;
    ++viewers_;
    return true;
}

void Hub::leaveViewer() {
    std::lock_guard<std::mutex> lock(mutex_);
    --viewers_;
}

int Hub::viewers() const { return viewers_.load(std::memory_order_relaxed); }

void Hub::post(Channel channel, std::string event) {
    auto shared = std::make_shared<const std::string>(std::move(event));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto c = static_cast<size_t>(channel);
        latest_[c] = std::move(shared);
        ++sequence_[c];
    }
    news_.notify_all();
}

std::vector<Hub::Event> Hub::waitForNews(Seen& seen, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto fresh = [&] {
        for (size_t c = 0; c < kChannels; ++c)
            if (sequence_[c] != seen.sequence[c]) return true;
        return false;
    };
    news_.wait_for(lock, timeout, [&] { return stopped_ || fresh(); });
    std::vector<Event> events;
    if (stopped_) return events;
    for (size_t c = 0; c < kChannels; ++c) {
        if (sequence_[c] == seen.sequence[c]) continue;
        seen.sequence[c] = sequence_[c];
        events.push_back(latest_[c]);
    }
    return events;
}

void Hub::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    news_.notify_all();
}

bool Hub::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

}  // namespace velsark::console
