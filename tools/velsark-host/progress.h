// Progress on stderr: a bar redrawn in place on a terminal, a plain line a second otherwise.
#pragma once

#include <chrono>
#include <optional>

namespace vhost {

class Progress {
public:
    explicit Progress(std::optional<long> total);
    void frameDone();
    void finish();

private:
    void show(bool last);
    using Clock = std::chrono::steady_clock;
    std::optional<long> total_;
    bool terminal_;
    long done_ = 0;
    Clock::time_point start_, lastShown_;
};

}  // namespace vhost
