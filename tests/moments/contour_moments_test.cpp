// Contour moments: worked records, failure reports, point matrices, and OpenCV's own contour moments
// as the oracle on real contours and random polygons.
#include "contour_sequences.h"
#include "cvmoments_mod.h"
#include "failure_table.h"
#include "records.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using momtest::allZero;
using momtest::field;
using momtest::kFieldNames;
using momtest::kFloatPolygon;
using momtest::kIntPolygon;
using momtest::PointSequence;

using momtest::failures;

// Feeds point sequences and matrix headers through cvMomentsScaled and checks the record it fills.
// The calls mostly go through momentsOf, which plants sevens in the record first, so a test can
// tell a record that was cleared from one that was never touched. Expected values come from a
// triangle worked out by hand, from cv::moments on the same points, or from an algebraic expansion
// of the mapping to the unit frame. The inherited `reports` shows whether a call stayed silent or
// which failure it announced.
class ContourMoments : public momtest::ModuleReportsTest {};

// Its legs are half the width and half the height of a 640x480 frame, which keeps the mapped
// moments simple fractions. Matrix tests wrap this storage directly, so it must stay unchanged.
const std::vector<cv::Point> kTriangle = {{0, 0}, {320, 0}, {0, 240}};

CvMoments momentsOf(const CvArr* arr, float width, float height) {
    // Seven is neither a cleared value nor a result the tests expect, so a 7 left in a field means
    // that the module did not write it.
    CvMoments m = momtest::filledWith(7.0);
    cvmod::cvMomentsScaled(arr, &m, width, height, 0);
    return m;
}

void expectMappedTriangle(const CvMoments& m) {
    EXPECT_DOUBLE_EQ(m.m00, 0.125);
    EXPECT_DOUBLE_EQ(m.m10, -1.0 / 24);
    EXPECT_DOUBLE_EQ(m.m01, -1.0 / 24);
    // The centroid is at (-1/3, -1/3), the mean of the mapped corners. So m20 = mu20 + m00/9 =
    // 1/576 + 8/576, and m11 = -1/1152 + 16/1152.
    EXPECT_DOUBLE_EQ(m.m20, 9.0 / 576);
    EXPECT_DOUBLE_EQ(m.m02, 9.0 / 576);
    EXPECT_DOUBLE_EQ(m.m11, 15.0 / 1152);
    EXPECT_DOUBLE_EQ(m.mu20, 1.0 / 576);
    EXPECT_DOUBLE_EQ(m.mu02, 1.0 / 576);
    EXPECT_DOUBLE_EQ(m.mu11, -1.0 / 1152);
    EXPECT_DOUBLE_EQ(m.inv_sqrt_m00, 2.8284271247461903);
    EXPECT_DOUBLE_EQ(m.m10 / m.m00, -1.0 / 3);
    EXPECT_DOUBLE_EQ(m.m01 / m.m00, -1.0 / 3);
}

void expectPixelTriangle(const CvMoments& m) {
    // In pixels the area is 320 * 240 / 2 and the centroid is (320/3, 80), giving m10 = 38400 *
    // 320/3 = 4096000 and m01 = 38400 * 80 = 3072000.
    EXPECT_EQ(m.m00, 38400);
    EXPECT_EQ(m.m10, 4096000);
    EXPECT_EQ(m.m01, 3072000);
    EXPECT_EQ(m.mu11, -81920000);
}

TEST_F(ContourMoments, TriangleOnA640x480FrameMapsToTheUnitFrame) {
    PointSequence tri(kTriangle, kIntPolygon);
    expectMappedTriangle(momentsOf(tri.seq(), 640, 480));
    EXPECT_TRUE(reports.empty());
}

TEST_F(ContourMoments, ZeroSizeOrFloatPointsAreNotMapped) {
    PointSequence tri(kTriangle, kIntPolygon);
    // One zero dimension switches the mapping off for both axes, not just for its own.
    expectPixelTriangle(momentsOf(tri.seq(), 0, 480));
    expectPixelTriangle(momentsOf(tri.seq(), 640, 0));
    std::vector<cv::Point2f> floats(kTriangle.begin(), kTriangle.end());
    PointSequence ftri(floats, kFloatPolygon);
    // The frame size is valid here; the float element type alone keeps the points in their own
    // units.
    expectPixelTriangle(momentsOf(ftri.seq(), 640, 480));
    EXPECT_TRUE(reports.empty());
}

TEST_F(ContourMoments, AreaTestAppliesToMappedCoordinates) {
    PointSequence tiny(std::vector<cv::Point>{{0, 0}, {1, 0}, {0, 1}}, kIntPolygon);
    // The triangle covers half a pixel. Divided by 4096 * 2048 = 2^23 that is 2^-24, which counts
    // as no area; with half the height it is 2^-23 and the record is filled. The pixel area is the
    // same in both calls, so the test must look at mapped coordinates.
    EXPECT_TRUE(allZero(momentsOf(tiny.seq(), 4096, 2048)));
    EXPECT_EQ(momentsOf(tiny.seq(), 4096, 1024).m00, std::ldexp(1.0, -23));
    EXPECT_EQ(momentsOf(tiny.seq(), 0, 0).m00, 0.5);
}

TEST_F(ContourMoments, DegenerateContoursGiveAnAllZeroRecordSilently) {
    // No points, one point, a line walked there and back, and three points on one line: each
    // encloses nothing. The zeros must have been written by the module, since momentsOf starts
    // from sevens.
    const std::vector<std::vector<cv::Point>> cases = {
        {}, {{5, 5}}, {{5, 5}, {100, 40}}, {{0, 0}, {10, 10}, {20, 20}}};
    for (const auto& points : cases) {
        PointSequence seq(points, kIntPolygon);
        EXPECT_TRUE(allZero(momentsOf(seq.seq(), 640, 480))) << points.size() << " points";
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(ContourMoments, BothDirectionsGiveTheSameRecord) {
    std::vector<cv::Point> poly = {{10, 20}, {200, 35}, {180, 300}, {90, 250}, {15, 180}};
    // Walking the other way flips the sign of every edge term, so the module has to turn a
    // negative area and its moments positive. The terms are also added in another order, hence a
    // tolerance instead of equal bits.
    std::vector<cv::Point> reversed(poly.rbegin(), poly.rend());
    PointSequence a(poly, kIntPolygon), b(reversed, kIntPolygon);
    const CvMoments ma = momentsOf(a.seq(), 640, 480), mb = momentsOf(b.seq(), 640, 480);
    EXPECT_GT(ma.m00, 0);
    for (int i = 0; i < 18; ++i)
        EXPECT_NEAR(field(ma, i), field(mb, i), 1e-15 * std::max(1.0, std::fabs(field(ma, i)))) << kFieldNames[i];
}

TEST_F(ContourMoments, ReaderWrapsFromTheLastBlockToTheFirst) {
    std::vector<cv::Point> poly;
    for (int i = 0; i < 200; ++i) {
        const double a = 2 * CV_PI * i / 200;
        poly.emplace_back(cvRound(300 + 250 * std::cos(a)), cvRound(240 + 200 * std::sin(a)));
    }
    PointSequence blocks(poly, kIntPolygon, 16), single(poly, kIntPolygon);
    // With a single block the reader would never have to cross a block boundary, and the
    // comparison below would prove nothing about wrapping.
    ASSERT_TRUE(blocks.hasSeveralBlocks());
    const CvMoments a = momentsOf(blocks.seq(), 0, 0), b = momentsOf(single.seq(), 0, 0);
    const cv::Moments oracle = cv::moments(poly);
    EXPECT_EQ(a.m00, oracle.m00);
    // Both sequences hold the same points in the same order, so the arithmetic is the same and the
    // fields must be equal exactly, whatever the block layout.
    for (int i = 0; i < 18; ++i) EXPECT_EQ(field(a, i), field(b, i)) << kFieldNames[i];
}

TEST_F(ContourMoments, SequencesThatAreNotClosedPointCurvesAreRefused) {
    const std::vector<cv::Point> ints(kTriangle);
    const std::vector<cv::Point2d> doubles(kTriangle.begin(), kTriangle.end());
    const std::vector<int> singles = {0, 0, 320, 0, 0, 240};
    struct Case {
        const char* what;
        PointSequence seq;
    };
    // Each case spoils one property and keeps the rest acceptable: the closed flag, the curve kind
    // (twice), or the element type, which must be two-channel int or float.
    Case cases[] = {
        {"not closed", PointSequence(ints, CV_SEQ_KIND_CURVE | CV_32SC2)},
        {"generic kind", PointSequence(ints, CV_SEQ_KIND_GENERIC | CV_SEQ_FLAG_CLOSED | CV_32SC2)},
        {"bin-tree kind", PointSequence(ints, CV_SEQ_KIND_BIN_TREE | CV_SEQ_FLAG_CLOSED | CV_32SC2)},
        {"double points", PointSequence(doubles, CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED | CV_64FC2)},
        {"one-channel ints", PointSequence(singles, CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED | CV_32SC1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearReports();
        const CvMoments m = momentsOf(c.seq.seq(), 640, 480);
        expectReport(failures().badSequence);
        EXPECT_EQ(m.m00, 7.0);  // the record is as the caller left it
        EXPECT_EQ(m.inv_sqrt_m00, 7.0);
    }
}

// The sequence is judged before the record: a refused sequence is reported as such even without one.
TEST_F(ContourMoments, NullRecordIsReportedAfterTheSequenceTest) {
    PointSequence tri(kTriangle, kIntPolygon);
    cvmod::cvMomentsScaled(tri.seq(), nullptr, 640, 480, 0);
    expectReport(failures().nullRecord);

    // Two faults at once, an open curve and no record: only the order of the module's checks
    // decides which one is reported.
    clearReports();
    PointSequence open(kTriangle, CV_SEQ_KIND_CURVE | CV_32SC2);
    cvmod::cvMomentsScaled(open.seq(), nullptr, 640, 480, 0);
    expectReport(failures().badSequence);

    // An image takes the matrix path instead of the sequence path, and the missing record has to
    // be caught there too.
    clearReports();
    cv::Mat gray(4, 4, CV_8UC1, cv::Scalar(1));
    CvMat header = cvMat(gray);
    cvmod::cvMomentsScaled(&header, nullptr, 0, 0, 0);
    expectReport(failures().nullRecord);
}

TEST_F(ContourMoments, NullArrayClearsTheRecordThenFailsTheConversion) {
    const CvMoments m = momentsOf(nullptr, 640, 480);
    // The sevens are gone, so the record is cleared before the array is looked at. A caller thus
    // gets zeros here, unlike with a refused sequence, which leaves the record as it was.
    EXPECT_TRUE(allZero(m));
    expectReport(failures().matrixHeaderFailed);
}

TEST_F(ContourMoments, ANegativeStatusBeforeTheCallAlsoFailsTheConversion) {
    // The module judges the conversion by the sticky status alone, as the classic library did.
    cv::Mat gray(4, 4, CV_8UC1, cv::Scalar(1));
    CvMat header = cvMat(gray);
    // The image header is valid and would convert; this leftover error status is the only reason
    // for the failure. Code that calls the module after an error has to reset the status first.
    cvmod::cvSetErrStatus(CV_StsBadSize);
    const CvMoments m = momentsOf(&header, 0, 0);
    EXPECT_TRUE(allZero(m));
    expectReport(failures().matrixHeaderFailed);
}

TEST_F(ContourMoments, PointMatricesAreWrappedAsContours) {
    // cv::Mat takes a non-const pointer and uses the points in place without a copy, hence the
    // cast. The module is expected only to read them.
    cv::Mat row(1, 3, CV_32SC2, const_cast<cv::Point*>(kTriangle.data()));
    CvMat rowHeader = cvMat(row);
    expectMappedTriangle(momentsOf(&rowHeader, 640, 480));

    // Turns the one row of three points into three rows of one, two channels each, so both
    // one-dimensional shapes are covered.
    cv::Mat column = row.reshape(2, 3).clone();
    CvMat columnHeader = cvMat(column);
    expectMappedTriangle(momentsOf(&columnHeader, 640, 480));

    std::vector<cv::Point2f> floats(kTriangle.begin(), kTriangle.end());
    cv::Mat frow(1, 3, CV_32FC2, floats.data());
    CvMat frowHeader = cvMat(frow);
    expectPixelTriangle(momentsOf(&frowHeader, 640, 480));
    EXPECT_TRUE(reports.empty());
}

TEST_F(ContourMoments, APointMatrixThatIsNotOneDimensionalFailsTheWrapping) {
    // Two-channel ints are the right element type for points, so the matrix gets as far as the
    // wrapping and fails there on its 2x2 shape.
    cv::Mat square(2, 2, CV_32SC2, cv::Scalar(1, 2));
    CvMat header = cvMat(square);
    const CvMoments m = momentsOf(&header, 640, 480);
    EXPECT_TRUE(allZero(m));
    expectReport(failures().pointSequenceFailed);
    EXPECT_GE(reports.size(), 2u);  // OpenCV's own failure reached the callback first
}

// ---- OpenCV's contour moments as the oracle --------------------------------------------------------

const int kCompared = 17;  // m00 .. mu03; inv_sqrt_m00 is 1/sqrt(m00) there, sqrt(1/m00) here

void expectBitEqual(const CvMoments& ours, const cv::Moments& theirs) {
    // Converting to the C record puts OpenCV's values in the same field order, so that one index
    // serves both sides. A failing ASSERT leaves only this helper; the calling test goes on to its
    // next polygon.
    const CvMoments c = cvMoments(theirs);
    for (int i = 0; i < kCompared; ++i) ASSERT_EQ(field(ours, i), field(c, i)) << kFieldNames[i];
    ASSERT_DOUBLE_EQ(ours.inv_sqrt_m00, c.inv_sqrt_m00);
}

template <class P>
std::vector<P> randomPolygon(std::mt19937& rng, int maxCoordinate) {
    // Both bounds are inclusive, and the coordinates are whole numbers even for float points;
    // callers that want fractions add them afterwards. The vertices are unordered, so polygons may
    // cross themselves and wind either way.
    std::uniform_int_distribution<int> count(3, 40), coordinate(0, maxCoordinate);
    std::vector<P> points(count(rng));
    for (P& p : points) p = P(coordinate(rng), coordinate(rng));
    return points;
}

// OpenCV walks the edges starting with the one that ends at the first point; handing it the points
// from the second on gives it our order of edges, and then every field must agree to the bit.
template <class P>
std::vector<P> inOurEdgeOrder(std::vector<P> points) {
    // For A, B, C this gives B, C, A. OpenCV then starts with the edge from the last point to the
    // first, A to B, and goes on with B to C and C to A. The list must not be empty.
    std::rotate(points.begin(), points.begin() + 1, points.end());
    return points;
}

TEST_F(ContourMoments, RandomPolygonsMatchOpenCVToTheBitInTheSameEdgeOrder) {
    std::mt19937 rng(12345);
    // With coordinates near 2^22 a single product of two is near 2^44, and the higher moments
    // multiply in up to three more. These sums no longer fit 53 bits, so a different order of
    // edges would show up in the rounding.
    for (int maxCoordinate : {255, 1023, 1 << 22}) {
        for (int i = 0; i < 1000; ++i) {
            const std::vector<cv::Point> poly = randomPolygon<cv::Point>(rng, maxCoordinate);
            PointSequence seq(poly, kIntPolygon);
            SCOPED_TRACE(testing::Message() << maxCoordinate << " " << i);
            expectBitEqual(momentsOf(seq.seq(), 0, 0), cv::moments(inOurEdgeOrder(poly)));
        }
    }
    std::uniform_real_distribution<float> jitter(-0.5f, 0.5f);
    for (int i = 0; i < 1000; ++i) {
        std::vector<cv::Point2f> poly = randomPolygon<cv::Point2f>(rng, 2000);
        for (cv::Point2f& p : poly) p += cv::Point2f(jitter(rng), jitter(rng));
        PointSequence seq(poly, kFloatPolygon);
        SCOPED_TRACE(i);
        // The frame size has no effect on float points, so OpenCV's moments of the unmapped points
        // remain the right comparison.
        expectBitEqual(momentsOf(seq.seq(), 640, 480), cv::moments(inOurEdgeOrder(poly)));
    }
}

// Small coordinates keep every partial sum below 2^53, so even OpenCV's own order gives the same bits.
TEST_F(ContourMoments, SmallRandomPolygonsMatchOpenCVToTheBit) {
    std::mt19937 rng(54321);
    for (int i = 0; i < 3000; ++i) {
        // With coordinates up to 255 an edge's cross product is at most 65025 and the other factor
        // of m21 at most 12 * 255^3, about 2e8. Forty such edges add up to about 5.2e14, well
        // below 2^53, about 9e15.
        const std::vector<cv::Point> poly = randomPolygon<cv::Point>(rng, 255);
        PointSequence seq(poly, kIntPolygon);
        SCOPED_TRACE(i);
        expectBitEqual(momentsOf(seq.seq(), 0, 0), cv::moments(poly));
    }
}

// In OpenCV's order the sums round differently once they pass 2^53; bound the difference by the size
// of the summed terms (the centroid's distance included, for the central moments).
template <class P>
void expectCloseToOpenCV(const CvMoments& ours, const std::vector<P>& poly, double maxCoordinate) {
    const CvMoments c = cvMoments(cv::moments(poly));
    // Sums the edges' cross products by absolute value. The moments add them with their signs, and
    // a result that cancelled to almost nothing still carries the rounding of its large terms.
    double absTerms = 0;
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const P& a = poly[i];
        const P& b = poly[(i + 1) % poly.size()];
        absTerms += std::fabs(static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y);
    }
    // The centroid of a self-crossing polygon can lie far outside it, because m00 may be small
    // next to m10 and m01. A zero m00 has no centroid, and 0 then leaves maxCoordinate as the
    // extent.
    const double centre =
        c.m00 != 0 ? std::max(std::fabs(c.m10 / c.m00), std::fabs(c.m01 / c.m00)) : 0.0;
    // The order p + q of each field in record order: ten spatial moments, then seven central ones,
    // which begin at order 2.
    static const int orders[kCompared] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 3, 3, 3, 3};
    for (int i = 0; i < kCompared; ++i) {
        const double extent = i < 10 ? maxCoordinate : std::max(maxCoordinate, centre);
        // A moment of order k multiplies each cross product by k more coordinates, so its terms
        // grow with extent^k: m30 at index 6 is allowed 1023^3 times the tolerance scale of m00.
        const double scale = absTerms * std::pow(extent, orders[i]) * 8;
        ASSERT_NEAR(field(ours, i), field(c, i), 1e-13 * scale) << kFieldNames[i];
    }
}

TEST_F(ContourMoments, RandomPolygonsMatchOpenCVWithinTheSizeOfTheirTerms) {
    std::mt19937 rng(777);
    for (int maxCoordinate : {1023, 1 << 22}) {
        for (int i = 0; i < 1000; ++i) {
            const std::vector<cv::Point> poly = randomPolygon<cv::Point>(rng, maxCoordinate);
            PointSequence seq(poly, kIntPolygon);
            SCOPED_TRACE(i);
            expectCloseToOpenCV(momentsOf(seq.seq(), 0, 0), poly, maxCoordinate);
        }
    }
    std::uniform_real_distribution<float> jitter(-0.5f, 0.5f);
    for (int i = 0; i < 1000; ++i) {
        std::vector<cv::Point2f> poly = randomPolygon<cv::Point2f>(rng, 2000);
        for (cv::Point2f& p : poly) p += cv::Point2f(jitter(rng), jitter(rng));
        PointSequence seq(poly, kFloatPolygon);
        SCOPED_TRACE(i);
        // The coordinates reach 2000 and the jitter adds at most 0.5, so 2001 bounds them all.
        expectCloseToOpenCV(momentsOf(seq.seq(), 640, 480), poly, 2001);
    }
}

// Real shapes: contours that OpenCV's contour finder makes, as sequences and as point matrices.
cv::Mat randomBlobs(std::mt19937& rng) {
    cv::Mat img(480, 640, CV_8UC1, cv::Scalar(0));
    std::uniform_int_distribution<int> x(0, 639), y(0, 479), r(3, 60), n(3, 12);
    for (int i = 0, count = n(rng); i < count; ++i) {
        // Ellipses may overlap and be cut off by the frame, and the black discs punch holes or
        // notches into what is already drawn. The finder thus meets outer borders, inner borders
        // and merged shapes.
        cv::ellipse(img, cv::Point(x(rng), y(rng)), cv::Size(r(rng), r(rng)), x(rng) % 180, 0, 360, cv::Scalar(255),
                    cv::FILLED);
        cv::circle(img, cv::Point(x(rng), y(rng)), r(rng) / 3, cv::Scalar(0), cv::FILLED);
    }
    return img;
}

TEST_F(ContourMoments, ContoursFromTheCFinderMatchOpenCVToTheBit) {
    std::mt19937 rng(99);
    std::unique_ptr<CvMemStorage, momtest::StorageRelease> storage(cvCreateMemStorage(0));
    int compared = 0;
    for (int frame = 0; frame < 20; ++frame) {
        cv::Mat img = randomBlobs(rng);
        // Only a header over img's pixels, so img has to stay alive while it is used.
        IplImage ipl = cvIplImage(img);
        CvSeq* first = nullptr;
        // Reuses the storage for the next frame. This ends the life of the previous frame's
        // contours, which are no longer needed at this point.
        cvClearMemStorage(storage.get());
        cvFindContours(&ipl, storage.get(), &first, sizeof(CvContour), CV_RETR_LIST, CV_CHAIN_APPROX_SIMPLE);
        // CV_RETR_LIST puts the borders of holes in the same flat list as the outer ones, so
        // following h_next reaches every contour.
        for (CvSeq* c = first; c != nullptr; c = c->h_next, ++compared) {
            std::vector<cv::Point> points(c->total);
            cvCvtSeqToArray(c, points.data());
            SCOPED_TRACE(compared);
            // The module reads the finder's own sequence in its storage, while OpenCV gets a copy
            // of the points in the same order, without the rotation the random polygons need.
            expectBitEqual(momentsOf(c, 0, 0), cv::moments(points));
        }
    }
    // Guards against passing with nothing compared, should the finder return no contours.
    EXPECT_GT(compared, 50);
}

TEST_F(ContourMoments, ContoursFromTheFinderAsPointMatricesMatchOpenCVToTheBit) {
    std::mt19937 rng(7);
    for (int frame = 0; frame < 20; ++frame) {
        std::vector<std::vector<cv::Point>> contours;
        // CHAIN_APPROX_NONE keeps every border point, so these contours are longer than the ones
        // in the sequence test, where straight runs are reduced to their ends.
        cv::findContours(randomBlobs(rng), contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
        for (std::vector<cv::Point>& c : contours) {
            cv::Mat row(1, static_cast<int>(c.size()), CV_32SC2, c.data());
            CvMat header = cvMat(row);
            expectBitEqual(momentsOf(&header, 0, 0), cv::moments(c));
        }
    }
}

// The mapped record is the moments of the affinely mapped region: an independent expansion.
TEST_F(ContourMoments, MappedMomentsAreThoseOfTheMappedRegion) {
    std::mt19937 rng(31);
    const double W = 640, H = 480;
    for (int i = 0; i < 200; ++i) {
        const std::vector<cv::Point> poly = randomPolygon<cv::Point>(rng, 639);
        PointSequence seq(poly, kIntPolygon);
        const CvMoments m = momentsOf(seq.seq(), 640, 480);
        const cv::Moments px = cv::moments(poly);
        // At or below this mapped area the module clears the record, while the expansion below
        // would still give small non-zero values.
        if (px.m00 / (W * H) <= std::ldexp(1.0, -24)) continue;
        const double a = 1 / W, b = 1 / H, J = a * b;  // u = a x - 0.5, v = b y - 0.5
        // Each line integrates a power of u or v over the pixel region by expanding the brackets,
        // for example (a x - 0.5)^2 = a^2 x^2 - a x + 0.25. The factor J then converts pixel area
        // to unit-frame area.
        const double u1 = a * px.m10 - 0.5 * px.m00, v1 = b * px.m01 - 0.5 * px.m00;
        const double u2 = a * a * px.m20 - a * px.m10 + 0.25 * px.m00;
        const double uv = a * b * px.m11 - 0.5 * a * px.m10 - 0.5 * b * px.m01 + 0.25 * px.m00;
        const double u3 = a * a * a * px.m30 - 1.5 * a * a * px.m20 + 0.75 * a * px.m10 - 0.125 * px.m00;
        SCOPED_TRACE(i);
        ASSERT_NEAR(m.m00, J * px.m00, 1e-12);
        ASSERT_NEAR(m.m10, J * u1, 1e-12);
        ASSERT_NEAR(m.m01, J * v1, 1e-12);
        ASSERT_NEAR(m.m20, J * u2, 1e-12);
        ASSERT_NEAR(m.m11, J * uv, 1e-12);
        ASSERT_NEAR(m.m30, J * u3, 1e-12);
        // Central moments ignore the shift by 0.5, so only the scale remains: one J for the area
        // and one a or b for each order. For kTriangle the pixel mu20 is 320^3 * 240 / 36, which
        // scales to 1/576.
        ASSERT_NEAR(m.mu20, J * a * a * px.mu20, 1e-12);
        ASSERT_NEAR(m.mu11, J * a * b * px.mu11, 1e-12);
        // Third-order central moments cancel large terms; compare relative to their size.
        const double mu03 = J * b * b * b * px.mu03;
        ASSERT_NEAR(m.mu03, mu03, 1e-12 * std::max(1.0, std::fabs(mu03)));
    }
}

}  // namespace
