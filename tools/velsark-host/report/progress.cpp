// The progress line shares stderr with the messages (messages.h), which end it before they print.
#include "progress.h"

#include "messages.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace velsark::host {

// The line shows from the first frame on, then at most ten times a second.
Progress::Progress(std::optional<long> total)
    : total_(total), terminal_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), lastShown_(start_ - std::chrono::seconds(1)) {}

void Progress::frameDone() {
    ++done_;
    if (!terminal_) return;
    const auto now = Clock::now();
    if (now - lastShown_ < std::chrono::milliseconds(100)) return;
    lastShown_ = now;
    show();
}

void Progress::finish() {
    if (!terminal_) return;
    show();
    endProgressLine();
}

void Progress::show() {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double fps = seconds > 0.0 ? static_cast<double>(done_) / seconds : 0.0;
    const std::string count = total_ ? std::to_string(done_) + "/" + std::to_string(*total_) : std::to_string(done_);
    constexpr int kWidth = 30;
    std::string bar;
    if (total_ && *total_ > 0) {
        const int filled = static_cast<int>(std::min<long>(kWidth, done_ * kWidth / *total_));
        bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
    }
    char rate[32];
    std::snprintf(rate, sizeof rate, "  %.1f fps", fps);
    showProgressLine(bar + count + " frames" + rate);
}

}  // namespace velsark::host
