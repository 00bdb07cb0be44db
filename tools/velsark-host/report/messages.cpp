// One lock for stderr, so that the interrupt watcher, the main loop and the progress line never
// write into each other's lines. The lines go to a copy of stderr made at start-up, so that they
// still reach the user while an image decoder's stderr is being captured.
#include "messages.h"

#include "host_error.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace velsark::host {
namespace {

std::mutex stderrLock;

std::FILE* userStream() {
    static std::FILE* const stream = [] {
        const int copy = dup(STDERR_FILENO);
        std::FILE* file = copy >= 0 ? fdopen(copy, "w") : nullptr;
        return file != nullptr ? file : stderr;
    }();
    return stream;
}
// Made before main runs, before anything can capture stderr.
[[maybe_unused]] std::FILE* const madeAtStart = userStream();
bool progressShowing = false;  // a progress line without its newline is on the terminal

void printLine(const char* prefix, const std::string& text) {
    std::lock_guard<std::mutex> hold(stderrLock);
    if (progressShowing) {
        std::fputc('\n', userStream());
        progressShowing = false;
    }
    std::fprintf(userStream(), "velsark-host: %s%s\n", prefix, text.c_str());
    std::fflush(userStream());
}

}  // namespace

std::string counted(long long n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

std::string withReason(const std::string& what, int errorNumber) { return what + ": " + std::strerror(errorNumber); }

void warn(const std::string& text) { printLine("warning: ", text); }
void note(const std::string& text) { printLine("", text); }

void showProgressLine(const std::string& text) {
    std::lock_guard<std::mutex> hold(stderrLock);
    std::fprintf(userStream(), "\r%s\033[K", text.c_str());
    std::fflush(userStream());
    progressShowing = true;
}

void endProgressLine() {
    std::lock_guard<std::mutex> hold(stderrLock);
    if (!progressShowing) return;
    std::fputc('\n', userStream());
    std::fflush(userStream());
    progressShowing = false;
}

}  // namespace velsark::host
