// A GoogleTest fixture for code that reports through the classic error model: silent mode and a clean
// status for each test, and every report that reaches the callback recorded in order.
#pragma once

#include "cvmod_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testreports {

struct Report {
    int status;
    std::string func, msg, file;
    int line;
};

inline int recordReport(int status, const char* func, const char* msg, const char* file, int line, void* userdata) {
    static_cast<std::vector<Report>*>(userdata)->push_back({status, func, msg, file, line});
    return 0;
}

// Restores the previous mode, removes the callback and clears the status afterwards.
class ReportRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        previousMode_ = cvmod::cvSetErrMode(cvmod::ErrModeSilent);
        cvmod::cvSetErrStatus(0);
        cvmod::cvRedirectError(recordReport, &reports);
    }
    void TearDown() override {
        cvmod::cvRedirectError(nullptr);
        cvmod::cvSetErrMode(previousMode_);
        cvmod::cvSetErrStatus(0);
    }
    // Starts a new case within one test: no reports, a clean status.
    void clearReports() {
        reports.clear();
        cvmod::cvSetErrStatus(0);
    }

    std::vector<Report> reports;

private:
    int previousMode_ = 0;
};

}  // namespace testreports
