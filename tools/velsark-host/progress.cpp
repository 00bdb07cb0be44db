// Frames done, total when known, and frames per second over the whole run so far.
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace vhost {

// Counts finished frames and draws the count with the average rate since construction, at most
// every 100 ms on a terminal and every second elsewhere, timed from the last drawing; finish()
// draws once more whatever the time.
Progress::Progress(std::optional<long> total)
    : total_(total), terminal_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), lastShown_(start_) {}

void Progress::frameDone() {
    ++done_;
    const auto now = Clock::now();
    const auto interval = terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    if (now - lastShown_ >= interval) {
        lastShown_ = now;
        show(false);
    }
}

void Progress::finish() { show(true); }

void Progress::show(bool last) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double fps = seconds > 0.0 ? static_cast<double>(done_) / seconds : 0.0;
    const std::string count = total_ ? std::to_string(done_) + "/" + std::to_string(*total_) : std::to_string(done_);
    if (!terminal_) {
        std::fprintf(stderr, "velsark-host: %s frames, %.1f fps\n", count.c_str(), fps);
        return;
    }
    constexpr int kWidth = 30;
    std::string bar;
    // A total of 0 gets no bar, since it would be the divisor below. With 45 of 90 frames done, 45
    // * 30 / 90 fills 15 of the 30 places.
    if (total_ && *total_ > 0) {
        const int filled = static_cast<int>(std::min<long>(kWidth, done_ * kWidth / *total_));
        bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
    }
    // The erase after the text clears what a longer line left behind.
    std::fprintf(stderr, "\r%s%s frames  %.1f fps\033[K%s", bar.c_str(), count.c_str(), fps, last ? "\n" : "");
    std::fflush(stderr);
}

}  // namespace vhost
