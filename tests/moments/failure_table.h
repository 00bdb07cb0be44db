// The moments module's failure reports as its contract lists them, one row for each report, and the
// fixture that checks a call's reports against the rows. Where the contract gives a status of the old
// performance library instead of a code, the row's code is what OpenCV's own cvErrorFromIppStatus
// makes of that status.
#pragma once

#include "report_recorder.h"

#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>

#include <initializer_list>
#include <vector>

namespace momtest {

struct Failure {
    int code;
    const char* func;
    const char* msg;
    int line;
};

// The status that the tests' failing tile kernel returns.
inline constexpr int kFailingKernelStatus = -3;

struct FailureTable {
    // The entry and the contour path.
    Failure badSequence{-5, "cvMoments", "The passed sequence is not a valid contour", 412};
    Failure nullRecord{-27, "cvMoments", "", 423};
    Failure matrixHeaderFailed{-1, "cvMoments", "Inner function failed.", 429};
    Failure pointSequenceFailed{-1, "cvMoments", "Inner function failed.", 436};
    // The raster path.
    Failure channelsWithoutCoi{-5, "cvMoments", "Invalid image type", 453};
    Failure unsupportedFormat{-5, "cvMoments", "Unsupported format", 487};
    Failure tileArrayFailed{-1, "cvMoments", "Inner function failed.", 495};
    Failure kernelFailed{cvErrorFromIppStatus(kFailingKernelStatus), "cvMoments", "OpenCV function failed", 511};
    // The accessors: status -2 is a null pointer, -44 an order out of range.
    Failure huNullPointer{cvErrorFromIppStatus(-2), "cvGetHuMoments", "OpenCV function failed", 544};
    Failure spatialNullRecord{cvErrorFromIppStatus(-2), "cvGetSpatialMoment", "OpenCV function failed", 609};
    Failure spatialBadOrders{cvErrorFromIppStatus(-44), "cvGetSpatialMoment", "OpenCV function failed", 611};
    Failure centralNullRecord{cvErrorFromIppStatus(-2), "cvGetCentralMoment", "OpenCV function failed", 647};
    Failure centralBadOrders{cvErrorFromIppStatus(-44), "cvGetCentralMoment", "OpenCV function failed", 649};
    Failure normalizedInnerFailed{-1, "cvGetCentralNormalizedMoment", "Inner function failed.", 691};
};

inline const FailureTable& failures() {
    static const FailureTable table;
    return table;
}

// Checks the module's own reports (inner OpenCV failures reach the callback too, under OpenCV's names
// and files) against the expected rows, in order; the status is left at the last row's code.
class ModuleReportsTest : public testreports::ReportRecorder {
protected:
    std::vector<testreports::Report> moduleReports() const {
        std::vector<testreports::Report> own;
        for (const testreports::Report& r : reports)
            if (r.file == "moments/cvmoments_mod.cpp") own.push_back(r);
        return own;
    }
    void expectReports(std::initializer_list<Failure> expected) const {
        const std::vector<testreports::Report> own = moduleReports();
        ASSERT_EQ(own.size(), expected.size());
        std::size_t i = 0;
        for (const Failure& f : expected) {
            SCOPED_TRACE(testing::Message() << "report " << i << ", line " << f.line);
            EXPECT_EQ(own[i].status, f.code);
            EXPECT_EQ(own[i].func, f.func);
            EXPECT_EQ(own[i].msg, f.msg);
            EXPECT_EQ(own[i].line, f.line);
            ++i;
        }
        if (expected.size() > 0) {
            EXPECT_EQ(cvmod::cvGetErrStatus(), (expected.end() - 1)->code);
        }
    }
    void expectReport(const Failure& expected) const { expectReports({expected}); }
};

}  // namespace momtest
