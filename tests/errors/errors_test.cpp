// The classic error model on top of OpenCV 4: sticky per-thread status, modes, redirected reports.
#include "cvmod_errors.h"
#include "report_recorder.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <thread>

namespace {

using ErrorsTest = testreports::ReportRecorder;

TEST_F(ErrorsTest, SilentReportSetsStickyStatusAndReachesTheCallback) {
    // Silent mode has to be in force here: cvError must return, or the second call would never
    // run.
    cvmod::cvError(CV_StsBadArg, "fn", "message", "file.cpp", 412);
    EXPECT_EQ(cvmod::cvGetErrStatus(), CV_StsBadArg);
    cvmod::cvError(CV_StsNullPtr, "other", "", "file.cpp", 423);
    EXPECT_EQ(cvmod::cvGetErrStatus(), CV_StsNullPtr);  // the last failure stays until reset
    // Asserted rather than expected, because reports[0] is read next.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].func, "fn");
    EXPECT_EQ(reports[0].msg, "message");
    EXPECT_EQ(reports[0].file, "file.cpp");
    EXPECT_EQ(reports[0].line, 412);
    cvmod::cvSetErrStatus(0);
    EXPECT_EQ(cvmod::cvGetErrStatus(), 0);
}

TEST_F(ErrorsTest, LeafAndParentModesThrowAfterReporting) {
    for (int mode : {cvmod::ErrModeLeaf, cvmod::ErrModeParent}) {
        cvmod::cvSetErrMode(mode);
        EXPECT_THROW(cvmod::cvError(CV_StsBadArg, "fn", "msg", "f", 1), cv::Exception);
        EXPECT_EQ(cvmod::cvGetErrStatus(), CV_StsBadArg);
    }
    EXPECT_EQ(reports.size(), 2u);
    // The loop ended in parent mode, so the value returned for 7 and the mode read back afterwards
    // must both still be that one.
    EXPECT_EQ(cvmod::cvSetErrMode(7), cvmod::ErrModeParent);  // unknown modes are ignored
    EXPECT_EQ(cvmod::cvGetErrMode(), cvmod::ErrModeParent);
}

TEST_F(ErrorsTest, GuardTurnsExceptionsIntoTheStatusInEveryMode) {
    cvmod::cvSetErrMode(cvmod::ErrModeLeaf);
    // A real OpenCV failure: adding arrays of different sizes.
    cv::Mat a(2, 2, CV_8U), b(3, 3, CV_8U), c;
    EXPECT_FALSE(cvmod::guarded([&] { cv::add(a, b, c); }));
    // OpenCV's error codes are negative, so the sign shows that a failure was stored without
    // fixing which code cv::add picks.
    EXPECT_LT(cvmod::cvGetErrStatus(), 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].func.empty());

    // The status is sticky, so it is cleared first; the code checked below then has to come from
    // the bad_alloc.
    cvmod::cvSetErrStatus(0);
    EXPECT_FALSE(cvmod::guarded([] { throw std::bad_alloc(); }));
    EXPECT_EQ(cvmod::cvGetErrStatus(), CV_StsNoMem);

    cvmod::cvSetErrStatus(0);
    EXPECT_TRUE(cvmod::guarded([] {}));
    EXPECT_EQ(cvmod::cvGetErrStatus(), 0);  // success leaves the status alone
}

TEST_F(ErrorsTest, StatusIsPerThreadAndModeIsProcessWide) {
    cvmod::cvError(CV_StsBadArg, "fn", "msg", "f", 1);
    // Seeded with 1, so that the 0 expected below must have been read inside the thread.
    int seenStatus = 1, seenMode = -1;
    std::thread other([&] {
        seenStatus = cvmod::cvGetErrStatus();
        seenMode = cvmod::cvGetErrMode();
        // In a throwing mode this call would end the process, since an exception leaving a
        // thread's function calls std::terminate.
        cvmod::cvError(CV_StsError, "fn", "msg", "f", 2);  // silent there too: returns
    });
    other.join();
    EXPECT_EQ(seenStatus, 0);
    EXPECT_EQ(seenMode, cvmod::ErrModeSilent);
    EXPECT_EQ(cvmod::cvGetErrStatus(), CV_StsBadArg);
}

}  // namespace
