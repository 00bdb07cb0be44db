// Ctrl-C and termination requests during a run. Before the run loop starts, the first one ends the
// process at once, nothing written (after the early-stop action, which clears the temporary
// folder). While it runs, the first asks it to stop reading and finish what it has, which takes at
// most a couple of seconds and the disk's time to flush; later ones are noted and change nothing,
// so that no signal ever cuts the finishing of the results short (SIGKILL is the way to end a run
// that hangs: the results folder stays as it was, and the next run into it clears the temporary
// folder).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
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

    // What a signal before beginRun() does before the process exits with 128 + its number.
    void onEarlyStop(std::function<void()> action);
    // From here on the first signal asks the run to stop; `stopping` is the line it prints then.
    void beginRun(std::string stopping);

    bool stopRequested() const { return first_.load() != 0; }
    // SIGINT or SIGTERM, whichever came first; 0 before.
    int stopSignal() const { return first_.load(); }
    // Waits for the first signal (the run went on to wait for one, as a console on a finished file).
    void waitForStop();

private:
    void watch();
    std::atomic<int> first_{0};
    std::atomic<bool> ending_{false};
    std::mutex lock_;  // the action, the phase and the line, and the wait for a signal
    std::condition_variable signalled_;
    std::function<void()> earlyStop_;
    bool running_ = false;
    std::string stopping_;
    std::thread watcher_;
};

// The exit status for a run stopped by this signal: 130 for SIGINT, 143 for SIGTERM.
int exitStatusFor(int signal);

}  // namespace velsark::host
