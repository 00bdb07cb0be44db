// Progress on a terminal: frames done, the total when known, and frames per second, redrawn in place.
// Nothing when stderr is no terminal.
#pragma once

#include <chrono>
#include <optional>

namespace velsark::host {

class Progress {
public:
    explicit Progress(std::optional<long> total);
    void frameDone();
    void finish();

private:
    void show();
    using Clock = std::chrono::steady_clock;
    std::optional<long> total_;
    bool terminal_;
    long done_ = 0;
    Clock::time_point start_, lastShown_;
};

}  // namespace velsark::host
