// FFmpeg's callback may be called from its decoding threads, so the count is kept under a lock.
#include "decoder_messages.h"

#include "report/report.h"

extern "C" {
#include <libavutil/log.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

namespace velsark::host {
namespace {

// Collects decoder messages from two routes, FFmpeg's log callback and text captured from stderr,
// and passes both through keep(), which counts them and holds the first and the latest. The state
// is at file level because FFmpeg takes one plain function for the whole process, and stateLock
// guards it. Constructing a DecoderMessages clears the state and installs the callback; destroying
// it gives FFmpeg its default callback back.
std::mutex stateLock;
long messages = 0;
std::string firstMessage, lastMessage;
std::set<const void*> ignored;
bool lineOpen = false;  // FFmpeg sends a line in pieces; a piece without a newline continues it

// The caller holds stateLock. The pieces "ab" and "c\n" make one message: the first opens and
// counts it, the second completes it as "abc" without the line break.
void keep(const std::string& text) {
    if (!lineOpen) {
        ++messages;
        lastMessage.clear();
    }
    if (messages == 1 && firstMessage.size() < 300) firstMessage += text;
    if (lastMessage.size() < 300) lastMessage += text;
    lineOpen = text.empty() || text.back() != '\n';
    if (!lineOpen && !firstMessage.empty() && firstMessage.back() == '\n') firstMessage.pop_back();
    if (!lineOpen && !lastMessage.empty() && lastMessage.back() == '\n') lastMessage.pop_back();
}

void ffmpegLog(void* context, int level, const char* format, va_list arguments) {
    if (level > av_log_get_level()) return;  // what FFmpeg would not have shown either
    std::lock_guard<std::mutex> hold(stateLock);
    if (ignored.count(context)) return;
    static int printPrefix = 1;  // FFmpeg's own state of the "[decoder @ address]" prefix
    char text[1024];
    av_log_format_line2(context, level, format, arguments, text, sizeof text, &printPrefix);
    keep(text);
}

}  // namespace

DecoderMessages::DecoderMessages() {
    std::lock_guard<std::mutex> hold(stateLock);
    messages = 0;
    firstMessage.clear();
    lastMessage.clear();
    ignored.clear();
    lineOpen = false;
    av_log_set_level(AV_LOG_ERROR);  // as OpenCV sets it when it opens a video
    av_log_set_callback(ffmpegLog);
}

void DecoderMessages::takeFFmpegLog() { av_log_set_callback(ffmpegLog); }

DecoderMessages::~DecoderMessages() { av_log_set_callback(av_log_default_callback); }

void DecoderMessages::captureStderr(const std::function<void()>& decode) {
    // Text buffered before the capture belongs to the terminal, so it is flushed before descriptor
    // 2 changes.
    std::fflush(stderr);
    const int capture = memfd_create("velsark-host-stderr", MFD_CLOEXEC);
    const int saved = capture < 0 ? -1 : dup(STDERR_FILENO);
    if (capture < 0 || saved < 0 || dup2(capture, STDERR_FILENO) < 0) {
        if (capture >= 0) close(capture);
        if (saved >= 0) close(saved);
        decode();  // uncaptured rather than not at all
        return;
    }
    // A destructor puts stderr back even when decode() throws. It flushes first, so that text
    // still buffered reaches the capture.
    struct Restore {
        int saved;
        ~Restore() {
            std::fflush(stderr);
            dup2(saved, STDERR_FILENO);
            close(saved);
        }
    };
    {
        Restore restore{saved};
        decode();
    }
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        // Reads at an explicit offset, because the duplicated descriptor shares its file position
        // and the writes left that at the end.
        const ssize_t got = pread(capture, chunk, sizeof chunk, at);
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
        at += got;
    }
    close(capture);
    // Locked only after decode() has returned: an FFmpeg message logged during it takes this same
    // non-recursive mutex.
    std::lock_guard<std::mutex> hold(stateLock);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        // Closing the line before and after keep() makes "a\nb" two messages, and joins neither to
        // an FFmpeg line still waiting for its end.
        lineOpen = false;
        keep(text.substr(start, end - start));
        lineOpen = false;
        start = end;
    }
}

void DecoderMessages::ignoreContext(const void* context) {
    std::lock_guard<std::mutex> hold(stateLock);
    ignored.insert(context);
}

long DecoderMessages::count() const {
    std::lock_guard<std::mutex> hold(stateLock);
    return messages;
}

std::string DecoderMessages::first() const {
    std::lock_guard<std::mutex> hold(stateLock);
    return firstMessage;
}

std::string DecoderMessages::latest() const {
    std::lock_guard<std::mutex> hold(stateLock);
    return lastMessage;
}

}  // namespace velsark::host
