// Derived-moment accessors: Hu invariants against OpenCV's, the field tables, and their reports.
#include "contour_sequences.h"
#include "cvmoments_mod.h"
#include "failure_table.h"
#include "records.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace {

using momtest::Failure;
using momtest::FailureTable;
using momtest::failures;

// Runs the moment accessors on a triangle worked out by hand, on records with planted field values
// and on records taken from cv::moments. Results are compared with worked numbers or with
// OpenCV's, while `reports`, inherited from the base fixture, holds the failures the module
// announced. A test that provokes several failures calls clearReports between them, so that each
// check sees the reports of one call only.
class Accessors : public momtest::ModuleReportsTest {
protected:
    // The mapped triangle of the contour tests: m00 0.125, mu20 = mu02 = 1/576, mu11 = -1/1152.
    CvMoments triangle() {
        // On a 640x480 frame x becomes x/640 - 0.5 and y becomes y/480 - 0.5, so the corners land
        // on (-0.5, -0.5), (0, -0.5) and (-0.5, 0): both legs are 0.5 long and the area is 0.125.
        momtest::PointSequence tri(std::vector<cv::Point>{{0, 0}, {320, 0}, {0, 240}}, momtest::kIntPolygon);
        CvMoments m;
        cvmod::cvMomentsScaled(tri.seq(), &m, 640, 480, 0);
        return m;
    }
    // A record whose eighteen fields are 1, 2, ..., 18, so a field read shows its position.
    static CvMoments numbered() {
        CvMoments m;
        // Relies on CvMoments being eighteen doubles in a row, from m00 to inv_sqrt_m00. Field i,
        // counted from 0, gets i + 1, so mu20 at index 10 reads 11 and inv_sqrt_m00 reads 18.
        for (int i = 0; i < 18; ++i) {
            const double v = i + 1;
            std::memcpy(reinterpret_cast<unsigned char*>(&m) + i * sizeof(double), &v, sizeof v);
        }
        return m;
    }
};

TEST_F(Accessors, HuOfTheMappedTriangle) {
    CvMoments m = triangle();
    CvHuMoments hu;
    cvmod::cvGetHuMoments(&m, &hu);
    // An order 2 moment is normalised by m00 squared, 1/64: nu20 = nu02 = 64/576 = 1/9 and nu11 =
    // -64/1152 = -1/18. Then hu1 = nu20 + nu02 = 2/9, and hu2 = (nu20 - nu02)^2 + 4 nu11^2 = 4/324
    // = 1/81.
    EXPECT_NEAR(hu.hu1, 2.0 / 9, 1e-15);
    EXPECT_NEAR(hu.hu2, 1.0 / 81, 1e-15);
    EXPECT_NEAR(cvmod::cvGetCentralNormalizedMoment(&m, 2, 0), 1.0 / 9, 1e-15);
    EXPECT_NEAR(cvmod::cvGetCentralNormalizedMoment(&m, 0, 2), 1.0 / 9, 1e-15);
    EXPECT_NEAR(cvmod::cvGetCentralNormalizedMoment(&m, 1, 1), -1.0 / 18, 1e-15);
    EXPECT_NEAR(cvmod::cvGetCentralNormalizedMoment(&m, 0, 0), 1.0, 1e-15);
    EXPECT_EQ(cvmod::cvGetCentralNormalizedMoment(&m, 1, 0), 0.0);
    EXPECT_TRUE(reports.empty());
}

TEST_F(Accessors, HuMatchesOpenCVOnRandomPolygons) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> count(3, 30), coordinate(0, 900);
    for (int i = 0; i < 500; ++i) {
        std::vector<cv::Point> poly(count(rng));
        for (cv::Point& p : poly) p = {coordinate(rng), coordinate(rng)};
        const cv::Moments oracle = cv::moments(poly);
        // The vertices come in random order, so edges may cross and the signed areas may cancel.
        // Normalising divides by powers of m00, which leaves nothing useful to compare when the
        // area is close to zero.
        if (oracle.m00 < 1) continue;
        CvMoments m = cvMoments(oracle);
        CvHuMoments hu;
        cvmod::cvGetHuMoments(&m, &hu);
        double expected[7];
        cv::HuMoments(oracle, expected);
        const double got[7] = {hu.hu1, hu.hu2, hu.hu3, hu.hu4, hu.hu5, hu.hu6, hu.hu7};
        // Each invariant is a sum of products of normalised moments: bound its rounding by their size.
        const double n2 = std::max({std::fabs(oracle.nu20), std::fabs(oracle.nu11), std::fabs(oracle.nu02)});
        const double n3 = std::max({std::fabs(oracle.nu30), std::fabs(oracle.nu21), std::fabs(oracle.nu12),
                                    std::fabs(oracle.nu03)});
        // The powers follow the degree of each invariant: hu1 is linear in the order 2 moments and
        // hu2 quadratic, hu3 and hu4 are quadratic in the order 3 moments, hu5 and hu7 of fourth
        // degree, and hu6 mixes one order 2 factor with two of order 3.
        const double size[7] = {n2, n2 * n2, n3 * n3, n3 * n3, n3 * n3 * n3 * n3, n2 * n3 * n3, n3 * n3 * n3 * n3};
        for (int k = 0; k < 7; ++k)
            ASSERT_NEAR(got[k], expected[k], 1e-12 * size[k]) << "polygon " << i << " hu" << k + 1;
    }
}

TEST_F(Accessors, RecordThatCannotBeNormalisedGivesZeros) {
    CvMoments m = momtest::filledWith(3.0);
    // The other fields stay 3, so the zeros below can come only from this factor and not from
    // moments that were zero already.
    m.inv_sqrt_m00 = 0;
    CvHuMoments hu;
    cvmod::cvGetHuMoments(&m, &hu);
    for (double v : {hu.hu1, hu.hu2, hu.hu3, hu.hu4, hu.hu5, hu.hu6, hu.hu7}) EXPECT_EQ(v, 0.0);
    for (int p = 0; p <= 3; ++p)
        for (int q = 0; p + q <= 3; ++q) EXPECT_EQ(cvmod::cvGetCentralNormalizedMoment(&m, p, q), 0.0);
    EXPECT_TRUE(reports.empty());
}

TEST_F(Accessors, SpatialAndCentralMomentsAreReadByPosition) {
    CvMoments m = numbered();
    struct Row {
        int p, q;
        double spatial, central;
    };
    // field number (from 1) of m_pq and of mu_pq; the central moment of order 0 is m00, of order 1 zero
    const Row rows[] = {{0, 0, 1, 1},   {1, 0, 2, 0},   {0, 1, 3, 0},   {2, 0, 4, 11}, {1, 1, 5, 12},
                        {0, 2, 6, 13},  {3, 0, 7, 14},  {2, 1, 8, 15},  {1, 2, 9, 16}, {0, 3, 10, 17}};
    for (const Row& r : rows) {
        EXPECT_EQ(cvmod::cvGetSpatialMoment(&m, r.p, r.q), r.spatial) << r.p << "," << r.q;
        EXPECT_EQ(cvmod::cvGetCentralMoment(&m, r.p, r.q), r.central) << r.p << "," << r.q;
    }
    // s = 18: order 2 is mu * s^4, order 3 mu * s^5
    const double s = 18;
    // 12 * 18^4 is 1259712 and 16 * 18^5 is 30233088. Whole numbers this small are exact in a
    // double, so the order of the multiplications can't change the result and EXPECT_EQ is right.
    EXPECT_EQ(cvmod::cvGetCentralNormalizedMoment(&m, 1, 1), 12 * (s * s * s * s));
    EXPECT_EQ(cvmod::cvGetCentralNormalizedMoment(&m, 1, 2), 16 * (s * s * s * s * s));
    EXPECT_TRUE(reports.empty());
}

TEST_F(Accessors, FailuresAreReportedUnderEachAccessorsName) {
    CvMoments m = numbered();
    const CvMoments before = m;
    const FailureTable& f = failures();
    struct Case {
        Failure expected;
        double (*call)(CvMoments*);
        double result;
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
    // The result on failure differs by accessor: -DBL_MAX for spatial moments, 0 for central ones.
    // Orders are refused when one is negative or when their sum passes 3, as with (2, 2).
    const Case cases[] = {
        {f.spatialNullRecord, [](CvMoments*) { return cvmod::cvGetSpatialMoment(nullptr, 0, 0); }, -DBL_MAX},
        {f.spatialBadOrders, [](CvMoments* r) { return cvmod::cvGetSpatialMoment(r, 4, 0); }, -DBL_MAX},
        {f.spatialBadOrders, [](CvMoments* r) { return cvmod::cvGetSpatialMoment(r, -1, 1); }, -DBL_MAX},
        {f.spatialBadOrders, [](CvMoments* r) { return cvmod::cvGetSpatialMoment(r, 2, 2); }, -DBL_MAX},
        {f.centralNullRecord, [](CvMoments*) { return cvmod::cvGetCentralMoment(nullptr, 2, 0); }, 0.0},
        {f.centralBadOrders, [](CvMoments* r) { return cvmod::cvGetCentralMoment(r, 3, 1); }, 0.0},
        {f.centralBadOrders, [](CvMoments* r) { return cvmod::cvGetCentralMoment(r, 0, -1); }, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.line);
        clearReports();
        EXPECT_EQ(c.call(&m), c.result);
        expectReport(c.expected);
    }
    // Neither the failed reads nor the refused orders may alter the caller's record, down to the
    // last bit.
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
}

TEST_F(Accessors, HuReportsANullRecordOrOutputAndWritesNothing) {
    CvMoments m = numbered();
    CvHuMoments hu{9, 9, 9, 9, 9, 9, 9};
    cvmod::cvGetHuMoments(&m, nullptr);
    expectReport(failures().huNullPointer);
    clearReports();
    // The nines planted in hu would be overwritten by a result or by clearing, so finding them
    // afterwards proves that the output was left alone.
    cvmod::cvGetHuMoments(nullptr, &hu);
    expectReport(failures().huNullPointer);
    EXPECT_EQ(hu.hu1, 9);
    EXPECT_EQ(hu.hu7, 9);
}

TEST_F(Accessors, NormalisedMomentReportsTwiceOnBadInput) {
    CvMoments m = numbered();
    for (bool nullRecord : {true, false}) {
        clearReports();
        const double v = nullRecord ? cvmod::cvGetCentralNormalizedMoment(nullptr, 2, 0)
                                    : cvmod::cvGetCentralNormalizedMoment(&m, 3, 3);
        EXPECT_EQ(v, 0.0);
        EXPECT_EQ(reports.size(), 2u);  // nothing but the module's two
        // The inner central moment call reports first, then the normalising accessor adds its own
        // report, so the order of this list matters.
        expectReports({nullRecord ? failures().centralNullRecord : failures().centralBadOrders,
                       failures().normalizedInnerFailed});
    }
}

TEST_F(Accessors, NormalisedMomentTrustsTheStickyStatus) {
    CvMoments m = numbered();
    cvmod::cvSetErrStatus(CV_StsNoMem);
    // The record and the orders are valid, but the error status set beforehand is taken for a
    // failure of the inner call. The value is therefore mu20 as stored, 11, without the factor
    // 18^4, and only the outer report appears.
    EXPECT_EQ(cvmod::cvGetCentralNormalizedMoment(&m, 2, 0), 11.0);  // unnormalised
    expectReport(failures().normalizedInnerFailed);
}

}  // namespace
