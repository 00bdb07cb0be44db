// The signals are taken by sigwait on the watcher thread, so that the abort action runs as ordinary
// code rather than in a signal handler. SIGUSR1, sent to the watcher alone, ends it.
#include "interrupts.h"

#include "report/report.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace velsark::host {
namespace {

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

sigset_t previousMask;

}  // namespace

int exitStatusFor(int signal) { return signal == SIGTERM ? kExitTerminated : kExitInterrupted; }

InterruptWatch::InterruptWatch() {
    const sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, &previousMask);
    watcher_ = std::thread([this] { watch(); });
}

InterruptWatch::~InterruptWatch() {
    ending_ = true;
    pthread_kill(watcher_.native_handle(), SIGUSR1);
    watcher_.join();
    // A request that came after the run ended has its usual effect now.
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

void InterruptWatch::onAbort(std::function<void()> action) {
    std::lock_guard<std::mutex> hold(actionLock_);
    abortAction_ = std::move(action);
}

void InterruptWatch::watch() {
    const sigset_t set = watchedSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) return;
        if (signal == SIGUSR1) {
            if (ending_) return;
            continue;  // not ours
        }
        int none = 0;
        if (first_.compare_exchange_strong(none, signal)) {
            note("stopping: the results will hold the frames so far; interrupt again to abort");
            continue;
        }
        // Held to the end: whoever clears the action waits, so it never runs on objects that are gone.
        std::lock_guard<std::mutex> hold(actionLock_);
        if (abortAction_) abortAction_();
        _exit(exitStatusFor(signal));
    }
}

}  // namespace velsark::host
