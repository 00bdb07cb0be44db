// The kernel tables are filled by the first call that passes the contour test, once, even when two
// threads make their first call at the same moment (this program is also the one run under TSan).
#include "contour_sequences.h"
#include "cvmod_errors.h"
#include "cvmoments_mod.h"
#include "moments_internal.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace md = cvmod::moments_detail;

TEST(FirstCall, TablesAreFilledOnceByTheFirstCallThatPassesTheContourTest) {
    cvmod::cvSetErrMode(cvmod::ErrModeSilent);
    ASSERT_FALSE(md::kernelTablesFilled());

    // A refused sequence returns before the filling.
    momtest::PointSequence open(std::vector<cv::Point>{{0, 0}, {4, 0}, {0, 4}}, CV_SEQ_KIND_CURVE | CV_32SC2);
    CvMoments m;
    cvmod::cvMomentsScaled(open.seq(), &m, 0, 0, 0);
    EXPECT_EQ(cvmod::cvGetErrStatus(), CV_StsBadArg);
    EXPECT_FALSE(md::kernelTablesFilled());

    // Two threads make their first raster call together; each gets its own correct record.
    cv::Mat img(64, 80, CV_8UC1, cv::Scalar(2));
    std::atomic<int> ready{0};
    CvMoments records[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            CvMat header = cvMat(img);
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            cvmod::cvMomentsScaled(&header, &records[t], 0, 0, t);
        });
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(md::kernelTablesFilled());
    EXPECT_EQ(records[0].m00, 2.0 * 64 * 80);
    EXPECT_EQ(records[1].m00, 64.0 * 80);
    EXPECT_EQ(records[0].m10, 2.0 * 64 * (79 * 80 / 2));
}

}  // namespace
