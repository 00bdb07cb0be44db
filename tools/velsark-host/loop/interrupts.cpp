// The signals are taken by sigwait on the watcher thread, so that what they do runs as ordinary code
// rather than in a signal handler. SIGUSR1, sent to the watcher alone, ends it.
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

void InterruptWatch::onEarlyStop(std::function<void()> action) {
    std::lock_guard<std::mutex> hold(lock_);
    earlyStop_ = std::move(action);
}

void InterruptWatch::beginRun(std::string stopping) {
    std::lock_guard<std::mutex> hold(lock_);
    running_ = true;
    stopping_ = std::move(stopping);
}

void InterruptWatch::waitForStop() {
    std::unique_lock<std::mutex> hold(lock_);
    signalled_.wait(hold, [this] { return first_.load() != 0; });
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
        // Held to the end: whoever changes the action waits, so it never runs on objects that are gone.
        std::lock_guard<std::mutex> hold(lock_);
        int none = 0;
        const bool first = first_.compare_exchange_strong(none, signal);
        signalled_.notify_all();
        if (!running_) {
            if (earlyStop_) earlyStop_();
            note("interrupted before the first frame; nothing was written");
            _exit(exitStatusFor(signal));
        }
        note(first ? stopping_ : "already stopping; a further signal does not cut the finishing short");
    }
}

}  // namespace velsark::host
