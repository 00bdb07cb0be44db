// Raster moments by tiles: worked records, brute-force sums, OpenCV's cv::moments, channels of interest,
// binary mode and the failure reports.
#include "cvmoments_mod.h"
#include "failure_table.h"
#include "moments_internal.h"
#include "records.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

using momtest::allZero;
using momtest::field;
using momtest::failures;
using momtest::kFieldNames;

// Raster arrays go through cvMomentsScaled and the resulting CvMoments record is compared with
// independently obtained values. Most tests wrap a cv::Mat with momentsOf, read the record by
// index through field, and hold it against hand-worked numbers, bruteForce sums, cv::moments or
// the record of an equivalent image. The fixture collects failure reports meanwhile, and
// expectReport demands exactly the given list, so a test that provokes reports in several rounds
// must call clearReports between them. Failure tests also require a zero record, even when it held
// other values before the call.
class RasterMoments : public momtest::ModuleReportsTest {};

// CV_8S is absent because a signed 8-bit array is refused in plain mode and accepted only in
// binary mode, as UnsupportedDepthsAreReported checks.
const int kPlainDepths[] = {CV_8U, CV_16U, CV_16S, CV_32F, CV_64F};
const int kBinaryDepths[] = {CV_8U, CV_8S, CV_16U, CV_16S, CV_32F, CV_64F};

// The record starts with 7 in its fields, so one that the call leaves unwritten shows up as a
// wrong value instead of a lucky zero. The header shares the pixels of img without copying them.
CvMoments momentsOf(const cv::Mat& img, int binary, float width = 0, float height = 0) {
    CvMat header = cvMat(img);
    CvMoments m = momtest::filledWith(7.0);
    cvmod::cvMomentsScaled(&header, &m, width, height, binary);
    return m;
}

// Brute-force spatial moments: sum of x^p y^q v(x, y) in long double (exact for the small integer
// images used with it).
std::vector<long double> bruteForce(const cv::Mat& img, bool binary) {
    cv::Mat values;
    // Each depth used here converts to double without loss, so one typed read below serves them
    // all.
    img.convertTo(values, CV_64F);
    std::vector<long double> m(10, 0.0L);
    // Exponents of x and y in the index order of field: m00, m10, m01, m20, m11, m02, m30, m21,
    // m12, m03. Index 7, for example, is x^2 y^1. A change of order here must follow the one in
    // field.
    static const int px[10] = {0, 1, 0, 2, 1, 0, 3, 2, 1, 0}, py[10] = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3};
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x) {
            long double v = values.at<double>(y, x);
            // NaN compares unequal to zero and so counts as 1, while 0.0 and -0.0 both count as 0.
            if (binary) v = v != 0 ? 1 : 0;
            // pow(0, 0) is 1, so the first column and row still contribute to the moments whose
            // exponent for that coordinate is zero.
            for (int k = 0; k < 10; ++k) m[k] += std::pow((long double)x, px[k]) * std::pow((long double)y, py[k]) * v;
        }
    return m;
}

// Draws whole numbers even for the float depths, so that sums over small images are exact and can
// be compared with ==. The depth must be one of those in kBinaryDepths, because the default branch
// of the switch writes doubles.
cv::Mat randomIntegerImage(std::mt19937& rng, int rows, int cols, int depth, bool zerosAndOnes = false) {
    cv::Mat img(rows, cols, CV_MAKETYPE(depth, 1));
    double lo = 0, hi = 255;
    if (depth == CV_16U) hi = 65535;
    if (depth == CV_16S) lo = -32768, hi = 32767;
    if (depth == CV_8S) lo = -128, hi = 127;
    if (depth >= CV_32F) lo = -1000, hi = 1000;
    // Placed after the depth ranges so that it overrides whichever of them applied.
    if (zerosAndOnes) lo = 0, hi = 1;
    std::uniform_int_distribution<int> value(static_cast<int>(lo), static_cast<int>(hi));
    // About three pixels in ten are forced to zero, which gives binary mode something to leave out
    // even where the value range is wide. With zerosAndOnes a pixel is 1 with probability 0.7 *
    // 0.5 = 0.35.
    std::bernoulli_distribution zero(0.3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const int v = zero(rng) ? 0 : value(rng);
            switch (depth) {
                case CV_8U: img.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(v); break;
                case CV_8S: img.at<std::int8_t>(y, x) = static_cast<std::int8_t>(v); break;
                case CV_16U: img.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(v); break;
                case CV_16S: img.at<std::int16_t>(y, x) = static_cast<std::int16_t>(v); break;
                case CV_32F: img.at<float>(y, x) = static_cast<float>(v); break;
                default: img.at<double>(y, x) = v; break;
            }
        }
    return img;
}

// Forty columns cross a border between 32-column tiles, so the second tile's sums must be shifted
// by x = 32. For m10 the first tile gives 0 + ... + 31 = 496 and the second 28 + 32 * 8 = 284,
// together 780. m30 is 780 squared, the sum of the first cubes.
TEST_F(RasterMoments, FortyByOneOnes) {
    const CvMoments m = momentsOf(cv::Mat(1, 40, CV_8UC1, cv::Scalar(1)), 0);
    EXPECT_EQ(m.m00, 40);
    EXPECT_EQ(m.m10, 780);
    EXPECT_EQ(m.m20, 20540);
    EXPECT_EQ(m.m30, 608400);
    for (double v : {m.m01, m.m11, m.m02, m.m21, m.m12, m.m03}) EXPECT_EQ(v, 0);
}

TEST_F(RasterMoments, ThreeByTwoOnesWithEveryKernel) {
    // Two rows of x = 0, 1, 2: m10 = 2 * (0 + 1 + 2) = 6, m20 = 2 * (0 + 1 + 4) = 10 and m30 = 2 *
    // (0 + 1 + 8) = 18. Only the row y = 1 adds to moments with a y factor, so m21 = 0 + 1 + 4 =
    // 5.
    const double expected[10] = {6, 6, 3, 10, 3, 3, 18, 5, 3, 3};
    for (int binary : {0, 1}) {
        for (int depth : binary ? std::vector<int>(std::begin(kBinaryDepths), std::end(kBinaryDepths))
                                : std::vector<int>(std::begin(kPlainDepths), std::end(kPlainDepths))) {
            const CvMoments m = momentsOf(cv::Mat(2, 3, CV_MAKETYPE(depth, 1), cv::Scalar(1)), binary);
            for (int k = 0; k < 10; ++k)
                EXPECT_EQ(field(m, k), expected[k]) << "depth " << depth << " binary " << binary << " " << kFieldNames[k];
        }
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(RasterMoments, ZerosAndOnesGiveTheSameRecordPlainAndBinary) {
    std::mt19937 rng(3);
    for (int depth : kPlainDepths) {
        const cv::Mat img = randomIntegerImage(rng, 45, 70, depth, true);
        const CvMoments plain = momentsOf(img, 0), binary = momentsOf(img, 1);
        // All 18 fields are compared, the central moments and the inverse root of m00 included,
        // since equal spatial sums must lead to equal derived values.
        for (int k = 0; k < 18; ++k) EXPECT_EQ(field(plain, k), field(binary, k)) << depth << " " << kFieldNames[k];
    }
}

// Equality is exact because the sums stay below 2^53. The largest case, 16-bit values in 65 rows
// of 64 columns, has m03 of at most 65535 * 64 * 2080^2, about 1.8e13.
TEST_F(RasterMoments, SmallArraysMatchBruteForceSums) {
    std::mt19937 rng(11);
    std::vector<cv::Size> sizes;
    for (int w = 1; w <= 9; ++w)
        for (int h : {1, 2, 5}) sizes.emplace_back(w, h);
    // One column and one row beyond a 32 x 32 tile, so the right and bottom tiles are a single
    // pixel thick.
    sizes.emplace_back(33, 33);
    // Width 64 is exactly two tiles, with no partial one, while height 65 leaves a last tile of
    // one row.
    sizes.emplace_back(64, 65);
    for (const cv::Size& size : sizes)
        for (int binary : {0, 1})
            for (int depth : binary ? std::vector<int>(std::begin(kBinaryDepths), std::end(kBinaryDepths))
                                    : std::vector<int>(std::begin(kPlainDepths), std::end(kPlainDepths))) {
                const cv::Mat img = randomIntegerImage(rng, size.height, size.width, depth);
                const CvMoments m = momentsOf(img, binary);
                const std::vector<long double> expected = bruteForce(img, binary != 0);
                for (int k = 0; k < 10; ++k)
                    ASSERT_EQ(field(m, k), static_cast<double>(expected[k]))
                        << size << " depth " << depth << " binary " << binary << " " << kFieldNames[k];
            }
}

TEST_F(RasterMoments, RealValuedFloatArraysMatchBruteForceClosely) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> value(-3, 3);
    for (int depth : {CV_32F, CV_64F})
        for (cv::Size size : {cv::Size(7, 3), cv::Size(33, 33), cv::Size(100, 61)}) {
            cv::Mat img(size, CV_MAKETYPE(depth, 1));
            for (int y = 0; y < img.rows; ++y)
                for (int x = 0; x < img.cols; ++x)
                    if (depth == CV_32F) img.at<float>(y, x) = static_cast<float>(value(rng));
                    else img.at<double>(y, x) = value(rng);
            const CvMoments m = momentsOf(img, 0);
            const std::vector<long double> expected = bruteForce(img, false);
            const double extent = std::max(size.width, size.height);
            static const int orders[10] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3};
            for (int k = 0; k < 10; ++k) {
                // An upper bound on the sum of the terms' magnitudes, as values lie within 3 of
                // zero. The tolerance is tied to it and not to the expected sum, because positive
                // and negative terms may nearly cancel. For 7 x 3 and m30 it is 3 * 21 * 343 =
                // 21609, which allows an error of about 2.2e-9.
                const double scale = 3.0 * size.area() * std::pow(extent, orders[k]);
                EXPECT_NEAR(field(m, k), static_cast<double>(expected[k]), 1e-13 * scale) << size << " " << kFieldNames[k];
            }
        }
}

// cv::moments sums 32 x 32 tiles in the same order: integer depths and binary mode agree to the bit.
TEST_F(RasterMoments, MatchesOpenCVOnEveryDepthPlainAndBinary) {
    // Bit equality depends on the order of summation here: m30 of a 640 x 480 CV_16U image is
    // around 4.6e17, well above 2^53, so the additions round.
    std::mt19937 rng(8);
    for (cv::Size size : {cv::Size(640, 480), cv::Size(97, 45), cv::Size(3, 200)})
        for (int depth : kPlainDepths)
            for (int binary : {0, 1}) {
                const cv::Mat img = randomIntegerImage(rng, size.height, size.width, depth);
                const CvMoments m = momentsOf(img, binary);
                const CvMoments c = cvMoments(cv::moments(img, binary != 0));
                // Integer depths have codes below CV_32F. Plain float images get a tolerance
                // instead, as do the central moments of every image.
                const bool exact = binary != 0 || depth < CV_32F;
                for (int k = 0; k < 17; ++k) {
                    if (exact && k < 10) {
                        ASSERT_EQ(field(m, k), field(c, k)) << size << " depth " << depth << " binary " << binary << " "
                                                             << kFieldNames[k];
                    } else {
                        // Spatial fields are measured against at least m00 (index 0) and central
                        // ones against at least m20 (index 3). A central moment is a difference of
                        // large terms and can end up near zero, where a tolerance relative to its
                        // own size would be too strict.
                        const double tol = 1e-12 * std::max(std::fabs(field(c, k)), std::fabs(field(c, k < 10 ? 0 : 3)));
                        ASSERT_NEAR(field(m, k), field(c, k), tol + 1e-300)
                            << size << " depth " << depth << " binary " << binary << " " << kFieldNames[k];
                    }
                }
            }
}

TEST_F(RasterMoments, ChannelOfInterestSelectsOneChannel) {
    std::mt19937 rng(17);
    cv::Mat img(50, 70, CV_8UC3);
    cv::randu(img, 0, 256);
    std::vector<cv::Mat> channels;
    cv::split(img, channels);

    IplImage ipl = cvIplImage(img);
    CvMoments m;
    cvmod::cvMomentsScaled(&ipl, &m, 0, 0, 0);
    expectReport(failures().channelsWithoutCoi);
    EXPECT_TRUE(allZero(m));

    // The refusal above has been checked, so the list is emptied to let the final check prove that
    // no selected channel causes a report.
    clearReports();
    for (int coi = 1; coi <= 3; ++coi) {
        cvSetImageCOI(&ipl, coi);
        cvmod::cvMomentsScaled(&ipl, &m, 0, 0, 0);
        // Channels of interest count from 1 and the split planes from 0.
        const CvMoments single = momentsOf(channels[coi - 1], 0);
        for (int k = 0; k < 18; ++k) EXPECT_EQ(field(m, k), field(single, k)) << "coi " << coi << " " << kFieldNames[k];
    }
    EXPECT_TRUE(reports.empty());

    // A one-channel image with channel of interest 1 is the same as without one.
    cv::Mat gray = channels[0].clone();
    IplImage grayIpl = cvIplImage(gray);
    cvSetImageCOI(&grayIpl, 1);
    cvmod::cvMomentsScaled(&grayIpl, &m, 0, 0, 0);
    const CvMoments plain = momentsOf(gray, 0);
    for (int k = 0; k < 18; ++k) EXPECT_EQ(field(m, k), field(plain, k)) << kFieldNames[k];
    // Setting a channel of interest gave each header an ROI of its own.
    cvResetImageROI(&ipl);
    cvResetImageROI(&grayIpl);
}

TEST_F(RasterMoments, ChannelOfInterestMatchesBruteForceOnEveryDepth) {
    std::mt19937 rng(23);
    for (int depth : kPlainDepths)
        for (int binary : {0, 1}) {
            std::vector<cv::Mat> planes;
            // Four different random planes, of which the third is selected below: a reader that
            // took the wrong offset or stepped by the wrong number of channels would sum other
            // values.
            for (int c = 0; c < 4; ++c) planes.push_back(randomIntegerImage(rng, 37, 41, depth));
            cv::Mat img;
            cv::merge(planes, img);
            IplImage ipl = cvIplImage(img);
            cvSetImageCOI(&ipl, 3);
            CvMoments m;
            cvmod::cvMomentsScaled(&ipl, &m, 0, 0, binary);
            cvResetImageROI(&ipl);  // the ROI that the channel of interest made
            const std::vector<long double> expected = bruteForce(planes[2], binary != 0);
            for (int k = 0; k < 10; ++k)
                ASSERT_EQ(field(m, k), static_cast<double>(expected[k])) << depth << " " << binary << " " << kFieldNames[k];
        }
}

TEST_F(RasterMoments, UnsupportedDepthsAreReported) {
    struct Case {
        int depth;
        int binary;
        bool refused;
    };
    // CV_8S is refused only in plain mode, CV_32S in both modes.
    const Case cases[] = {{CV_8S, 0, true}, {CV_8S, 1, false}, {CV_32S, 0, true}, {CV_32S, 1, true}};
    std::mt19937 rng(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " binary " << c.binary);
        clearReports();
        cv::Mat img(5, 6, CV_MAKETYPE(c.depth, 1));
        cv::randu(img, -100, 100);
        const CvMoments m = momentsOf(img, c.binary);
        if (c.refused) {
            expectReport(failures().unsupportedFormat);
            EXPECT_TRUE(allZero(m));
        } else {
            EXPECT_TRUE(reports.empty());
            // The random values include negatives, which binary mode must count like any other
            // non-zero value.
            EXPECT_EQ(m.m00, static_cast<double>(bruteForce(img, true)[0]));
        }
    }
}

// A matrix header of no columns is no matrix to cvGetMat; an image header of width 0 is one.
TEST_F(RasterMoments, EmptyArraysAreNoFailureButTheChannelTestComesFirst) {
    int buffer[16] = {};
    IplImage empty32s;
    cvInitImageHeader(&empty32s, cvSize(0, 5), IPL_DEPTH_32S, 1);
    // cvInitImageHeader sets no pixel pointer, and cvGetMat rejects an image without one, so the
    // header gets a buffer although no pixel will be read.
    empty32s.imageData = reinterpret_cast<char*>(buffer);
    CvMoments m = momtest::filledWith(7);
    // A plain CV_32S array with pixels would be refused for its format. The silence here shows
    // that emptiness is tested before the format, while the colour case below shows that the
    // channel count is tested before emptiness.
    cvmod::cvMomentsScaled(&empty32s, &m, 0, 0, 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(allZero(m));

    IplImage emptyColor;
    cvInitImageHeader(&emptyColor, cvSize(5, 0), IPL_DEPTH_8U, 3);
    emptyColor.imageData = reinterpret_cast<char*>(buffer);
    m = momtest::filledWith(7);
    cvmod::cvMomentsScaled(&emptyColor, &m, 0, 0, 0);
    expectReport(failures().channelsWithoutCoi);
    EXPECT_TRUE(allZero(m));
}

// The channel count and the point type are read from the whole type word: an array of more than 64
// channels is neither a one-channel array nor a point matrix.
TEST_F(RasterMoments, ArraysOfMoreThan64ChannelsNeedAChannelOfInterest) {
    // With only the low six bits of the channel field, 65 channels would look like 1 and 66 like
    // 2, so the first type would pass as a gray image and the other two as integer and float point
    // matrices.
    for (int type : {CV_8UC(65), CV_32SC(66), CV_32FC(66)}) {
        SCOPED_TRACE(type);
        clearReports();
        std::vector<unsigned char> data(static_cast<std::size_t>(2 * 3 * CV_ELEM_SIZE(type)), 1);
        CvMat header = cvMat(2, 3, type, data.data());
        CvMoments m = momtest::filledWith(7);
        cvmod::cvMomentsScaled(&header, &m, 0, 0, 0);
        expectReport(failures().channelsWithoutCoi);
        EXPECT_TRUE(allZero(m));
    }
}

TEST_F(RasterMoments, BinaryFloatsCountEverythingButSignedZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (int depth : {CV_32F, CV_64F}) {
        cv::Mat img(1, 6, CV_MAKETYPE(depth, 1));
        // The fifth value is subnormal in its own depth, so it must not be flushed to zero.
        // Columns 2 to 5 count, which gives m00 = 4 and m10 = 14.
        const double values[6] = {0.0, -0.0, nan, -inf, depth == CV_32F ? 1e-40 : 1e-310, 2.5};
        for (int x = 0; x < 6; ++x)
            if (depth == CV_32F) img.at<float>(0, x) = static_cast<float>(values[x]);
            else img.at<double>(0, x) = values[x];
        const CvMoments m = momentsOf(img, 1);
        EXPECT_EQ(m.m00, 4) << depth;
        EXPECT_EQ(m.m10, 2 + 3 + 4 + 5) << depth;
    }
}

TEST_F(RasterMoments, SignedInputGivesSignedSums) {
    const CvMoments m = momentsOf(cv::Mat(1, 1, CV_16SC1, cv::Scalar(-5)), 0);
    EXPECT_EQ(m.m00, -5);
    for (int k = 1; k < 10; ++k) EXPECT_EQ(field(m, k), 0) << kFieldNames[k];
}

TEST_F(RasterMoments, FrameSizeMakesNoDifference) {
    std::mt19937 rng(2);
    const cv::Mat img = randomIntegerImage(rng, 40, 50, CV_8U);
    const CvMoments a = momentsOf(img, 0, 0, 0), b = momentsOf(img, 0, 640, 480);
    // A bytewise comparison is stricter than ==, and it works on whole records because CvMoments
    // holds only doubles.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

// Plain float arrays are one tile: beyond 46340 columns or rows the coordinates and their squares
// must not overflow.
TEST_F(RasterMoments, VeryLongFloatArraysKeepExactCoordinates) {
    // The last coordinate, 49999, has the square 2499900001, which is above the 32-bit signed
    // limit of 2147483647.
    const int n = 50000;
    for (bool row : {true, false}) {
        cv::Mat img = row ? cv::Mat(1, n, CV_32FC1, cv::Scalar(1)) : cv::Mat(n, 1, CV_32FC1, cv::Scalar(1));
        const CvMoments m = momentsOf(img, 0);
        // Computed in long double because N * (N - 1) would already overflow a 32-bit int.
        const long double N = n;
        const long double s1 = N * (N - 1) / 2, s2 = (N - 1) * N * (2 * N - 1) / 6, s3 = s1 * s1;
        EXPECT_EQ(m.m00, n);
        EXPECT_NEAR(row ? m.m10 : m.m01, static_cast<double>(s1), 1e-12 * s1);
        EXPECT_NEAR(row ? m.m20 : m.m02, static_cast<double>(s2), 1e-12 * s2);
        // The sum of cubes is about 1.56e18, more than a double holds exactly, hence the relative
        // tolerance.
        EXPECT_NEAR(row ? m.m30 : m.m03, static_cast<double>(s3), 1e-12 * s3);
    }
}

TEST_F(RasterMoments, AFailingKernelIsReportedAndLeavesTheRecordZero) {
    // With 32 x 32 tiles this makes a 2 x 2 grid of four tiles. The third call fails, so two good
    // tiles have been summed by then and must not show in the record, and the fourth must not be
    // visited.
    cv::Mat img(40, 40, CV_8UC1, cv::Scalar(1));
    CvMat header = cvMat(img);
    CvMoments m = {};
    int calls = 0;
    static int* counter;
    // The lambda captures nothing and reaches the count through a static pointer. It is assigned
    // in a separate statement because a static initializer would run only once and keep the
    // address of an earlier run's local.
    counter = &calls;
    const cvmod::moments_detail::TileKernel failing = [](const unsigned char*, int, int, int, int, int, double* out) {
        // The failing call fills its output too, so a caller that used the sums before looking at
        // the status would be noticed.
        for (int k = 0; k < 10; ++k) out[k] = 1;
        return ++*counter == 3 ? momtest::kFailingKernelStatus : 0;
    };
    cvmod::moments_detail::TileArray tiles;
    cvmod::moments_detail::momentsByTiles(header, 0, failing, 32, 32, &m, tiles);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(allZero(m));
    expectReport(failures().kernelFailed);
}

TEST_F(RasterMoments, OutsideSilentModeAReportThrowsAsOpenCV4Does) {
    cvmod::cvSetErrMode(cvmod::ErrModeLeaf);
    const cv::Mat img(4, 4, CV_32SC1, cv::Scalar(1));
    CvMat header = cvMat(img);
    CvMoments m;
    try {
        cvmod::cvMomentsScaled(&header, &m, 0, 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, failures().unsupportedFormat.code);
        EXPECT_EQ(e.err, failures().unsupportedFormat.msg);
        EXPECT_EQ(e.line, failures().unsupportedFormat.line);
    }
    // The report must have reached the callback, and the status must have been set, although the
    // call ended in an exception.
    expectReport(failures().unsupportedFormat);
}

TEST_F(RasterMoments, AFailedTileAllocationIsReported) {
    unsigned char pixel = 1;
    // The header claims 2^60 pixels but only one byte exists, so the allocation has to fail before
    // any pixel is read. Tiles of 32 x 32 would number 2^50.
    CvMat huge = cvMat(1 << 30, 1 << 30, CV_8UC1, &pixel);
    CvMoments m = momtest::filledWith(7);
    cvmod::cvMomentsScaled(&huge, &m, 0, 0, 0);
    EXPECT_TRUE(allZero(m));
    expectReport(failures().tileArrayFailed);
}

// Calls on distinct records from two threads at once each give their own record.
TEST_F(RasterMoments, CallsOnTwoThreadsAtOnceGiveEachItsRecord) {
    cv::Mat img(64, 80, CV_8UC1, cv::Scalar(2));
    std::atomic<int> ready{0};
    CvMoments records[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            CvMat header = cvMat(img);
            ready.fetch_add(1);
            // Each thread waits until both have arrived. Otherwise the first could finish before
            // the second starts, and the calls would not overlap.
            while (ready.load() < 2) {
            }
            // The thread index doubles as the binary flag: thread 0 sums the value 2, thread 1
            // counts pixels. Their results differ by a factor of two, so mixed-up state between
            // the calls would be visible.
            cvmod::cvMomentsScaled(&header, &records[t], 0, 0, t);
        });
    // The records may be read only after the joins, which order the threads' writes before the
    // checks.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(records[0].m00, 2.0 * 64 * 80);
    EXPECT_EQ(records[1].m00, 64.0 * 80);
    EXPECT_EQ(records[0].m10, 2.0 * 64 * (79 * 80 / 2));
    EXPECT_EQ(records[1].m01, 80.0 * (63 * 64 / 2));
}

}  // namespace
