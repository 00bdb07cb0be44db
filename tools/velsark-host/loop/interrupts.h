// Ctrl-C and termination requests during a run. The first asks the run to stop reading and finish
// what it has; the second aborts at once, after the abort action (removing the unfinished results).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace velsark::host {

class InterruptWatch {
public:
    // Blocks SIGINT and SIGTERM in this thread and every thread started after it, and watches for
    // them on a thread of its own. Make it before any other thread exists.
    InterruptWatch();
    ~InterruptWatch();  // stops watching and restores the signal mask
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    bool stopRequested() const { return first_.load() != 0; }
    // SIGINT or SIGTERM, whichever came first; 0 before.
    int stopSignal() const { return first_.load(); }
    // What a second signal does before the process exits with 128 + its number.
    void onAbort(std::function<void()> action);

private:
    void watch();
    std::atomic<int> first_{0};
    std::atomic<bool> ending_{false};
    std::mutex actionLock_;
    std::function<void()> abortAction_;
    std::thread watcher_;
};

// The exit status for a run stopped by this signal: 130 for SIGINT, 143 for SIGTERM.
int exitStatusFor(int signal);

}  // namespace velsark::host
