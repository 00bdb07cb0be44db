// The viewers' side of the console: the latest event of each kind, and the count of open streams.
// A viewer always gets the newest event of a kind; one it missed is never queued.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velsark::console {

enum class Channel { parameters, status, frame, pictures };
constexpr size_t kChannels = 4;

// One Server-Sent Event: "event: NAME", one data line, a blank line. `data` holds no line break.
std::string sseEvent(std::string_view name, std::string_view data);

class Hub {
public:
    using Event = std::shared_ptr<const std::string>;
    struct Seen {
        std::array<uint64_t, kChannels> sequence{};
    };

    explicit Hub(int maxViewers) : maxViewers_(maxViewers) {}

    // False when maxViewers streams are open already.
    bool admitViewer();
    void leaveViewer();
    int viewers() const;

    void post(Channel channel, std::string event);
    // The latest event of every channel newer than `seen`, in channel order, waiting up to `timeout`
    // for one; empty on timeout or once stopped.
    std::vector<Event> waitForNews(Seen& seen, std::chrono::milliseconds timeout);
    void stop();
    bool stopped() const;

private:
    const int maxViewers_;
    mutable std::mutex mutex_;
    std::condition_variable news_;
    std::array<uint64_t, kChannels> sequence_{};
    std::array<Event, kChannels> latest_{};
    std::atomic<int> viewers_{0};  // read without the lock by the analysis thread
    bool stopped_ = false;
};

}  // namespace velsark::console
