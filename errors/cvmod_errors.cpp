// Per-thread error status, process-wide mode and callback, for the classic error model.
#include "cvmod_errors.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <mutex>
#include <string>

namespace cvmod {
namespace {

thread_local int errorStatus = 0;
std::atomic<int> errorMode{ErrModeLeaf};

// The callback and its user data change together, so they share one mutex; reports are rare.
std::mutex callbackMutex;
ErrorCallback callback = nullptr;
void* callbackUserdata = nullptr;

void callCallback(int status, const char* func, const char* msg, const char* file, int line) noexcept {
    ErrorCallback cb;
    void* userdata;
    {
        std::lock_guard<std::mutex> hold(callbackMutex);
        cb = callback;
        userdata = callbackUserdata;
    }
    if (cb != nullptr) {
        try {
            cb(status, func ? func : "", msg ? msg : "", file ? file : "", line, userdata);
        } catch (...) {
            // A callback that throws must not turn a silent report into a crash.
        }
    }
}

}  // namespace

int cvGetErrStatus() { return errorStatus; }

void cvSetErrStatus(int status) { errorStatus = status; }

int cvSetErrMode(int mode) {
    if (mode != ErrModeLeaf && mode != ErrModeParent && mode != ErrModeSilent) return errorMode.load();
    return errorMode.exchange(mode);
}

int cvGetErrMode() { return errorMode.load(); }

ErrorCallback cvRedirectError(ErrorCallback cb, void* userdata, void** previousUserdata) {
    std::lock_guard<std::mutex> hold(callbackMutex);
    ErrorCallback previous = callback;
    if (previousUserdata != nullptr) *previousUserdata = callbackUserdata;
    callback = cb;
    callbackUserdata = userdata;
    return previous;
}

void cvError(int status, const char* func, const char* msg, const char* file, int line) {
    if (status == 0) {
        errorStatus = 0;
        return;
    }
    detail::recordFailure(status, func, msg, file, line);
    if (errorMode.load() == ErrModeSilent) return;
    throw cv::Exception(status, msg ? msg : "", func ? func : "", file ? file : "", line);
}

namespace detail {

void recordFailure(int status, const char* func, const char* msg, const char* file, int line) noexcept {
    errorStatus = status;
    callCallback(status, func, msg, file, line);
}

void recordCurrentException() noexcept {
    try {
        throw;
    } catch (const cv::Exception& e) {
        // An exception with code 0 still is a failure; keep the status negative so callers notice.
        recordFailure(e.code != 0 ? e.code : CV_StsError, e.func.c_str(), e.err.c_str(), e.file.c_str(), e.line);
    } catch (const std::bad_alloc&) {
        recordFailure(CV_StsNoMem, "", "Insufficient memory", "", 0);
    } catch (const std::exception& e) {
        recordFailure(CV_StsError, "", e.what(), "", 0);
    } catch (...) {
        recordFailure(CV_StsError, "", "Unknown exception", "", 0);
    }
}

}  // namespace detail
}  // namespace cvmod
