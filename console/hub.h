// The viewers' side of the console: the latest event of each kind, and the count of open streams
// (apart by the second picture they watch, so that only pictures someone watches are encoded).
// A viewer always gets the newest event of a kind; one it missed is never queued. A viewer with
// nothing new parks its connection here (no thread waits); a post, a nudge or the stop wakes it.
#pragma once

#include "http_server.h"
#include "velsark_console.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velsark::console {

// Each viewer takes one of the two pictures channels: the input with the returned picture, or with
// the prepared one.
enum class Channel { parameters, status, frame, pictures, preparedPictures };
constexpr size_t kChannels = 5;

// One Server-Sent Event: "event: NAME", one data line, a blank line. `data` holds no line break.
std::string sseEvent(std::string_view name, std::string_view data);

class Hub {
public:
    using Event = std::shared_ptr<const std::string>;
    struct Seen {
        std::array<uint64_t, kChannels> sequence{};
        uint64_t nudges = 0;
        std::optional<Channel> ignored;  // a channel this viewer is never sent
    };
    enum class Take { news, nudged, parked, stopped };

    explicit Hub(int maxViewers) : maxViewers_(maxViewers) {}

    // False when maxViewers streams are open already, or once stopped.
    bool admitViewer(SecondPicture picture);
    void leaveViewer(SecondPicture picture);
    int viewers() const;
    int viewersOf(SecondPicture picture) const;

    void post(Channel channel, std::string event);
    // Appends the latest event of every channel newer than `seen` to `out`, in channel order (news);
    // else, after a nudge the viewer has not seen, nothing (nudged); else parks `parking` until the
    // next post, nudge or stop (parked). stopped once the hub stops, or when it cannot park.
    Take take(Seen& seen, std::string& out, StreamParking& parking);
    // A parked viewer's connection ends: it is never woken again.
    void forget(StreamParking& parking);
    // Wakes every parked viewer, so that each can show it is still there.
    void nudge();
    // What a new viewer has seen when it is sent `channel`'s latest event some other way: that
    // channel caught up, no other, and no nudge.
    Seen caughtUpOn(Channel channel) const;
    void stop();
    bool stopped() const;

private:
    void wakeAll();  // with mutex_ held

    const int maxViewers_;
    mutable std::mutex mutex_;
    std::array<uint64_t, kChannels> sequence_{};
    std::array<Event, kChannels> latest_{};
    uint64_t nudges_ = 0;
    std::vector<StreamParking*> parked_;
    std::atomic<int> viewers_{0};  // read without the lock by the analysis thread
    std::atomic<int> preparedViewers_{0};
    bool stopped_ = false;
};

}  // namespace velsark::console
