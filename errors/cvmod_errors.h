// The classic OpenCV error model (status, modes, redirected reports) that OpenCV 4 keeps only in name.
//
// OpenCV 4's cvSetErrMode and cvGetErrStatus are no-ops and every failure throws cv::Exception.
// Code that relies on the old silent mode reports through cvmod::cvError and runs each OpenCV call
// through cvmod::guarded, which turns an exception into the error status instead of letting it travel.
//
// Threads: the error status is per thread, so two threads never see each other's failures. The mode
// and the redirected callback are process-wide: the silent mode set once holds on every thread.
// The status is sticky: it keeps the last failure until someone calls cvSetErrStatus(0).
#pragma once

#include <opencv2/core/core_c.h>

#include <exception>
#include <new>
#include <utility>

namespace cvmod {

enum ErrorMode : int { ErrModeLeaf = 0, ErrModeParent = 1, ErrModeSilent = 2 };

// The classic callback shape: status, function name, message, file, line, user data.
using ErrorCallback = int (*)(int status, const char* func, const char* msg, const char* file, int line,
                              void* userdata);

int cvGetErrStatus();
void cvSetErrStatus(int status);

// Returns the previous mode; values other than 0, 1, 2 are ignored.
int cvSetErrMode(int mode);
int cvGetErrMode();

// Installs a callback that sees every report (null removes it); returns the previous one.
ErrorCallback cvRedirectError(ErrorCallback callback, void* userdata = nullptr, void** previousUserdata = nullptr);

// Reports a failure: sets the status and calls the callback when one is set. In silent mode it then
// returns; in the other modes it throws cv::Exception, as OpenCV 4 does. A status of 0 only resets.
void cvError(int status, const char* func, const char* msg, const char* file, int line);

namespace detail {
// Records a failure that already happened (status and callback), whatever the mode.
void recordFailure(int status, const char* func, const char* msg, const char* file, int line) noexcept;
void recordCurrentException() noexcept;
}  // namespace detail

// Runs one OpenCV call. A cv::Exception or std::bad_alloc becomes the error status (and a report to the
// callback), as the silent mode of old did; the call's caller goes on. Returns false when it failed.
template <class Call>
bool guarded(Call&& call) noexcept {
    try {
        std::forward<Call>(call)();
        return true;
    } catch (...) {
        detail::recordCurrentException();
        return false;
    }
}

}  // namespace cvmod
