// cvmoments_mod: the entry (contour test, dispatch, reports), the contour path, the raster path over
// tiles, and the derived-moment accessors.
#include "cvmoments_mod.h"

#include "cvmod_errors.h"
#include "moments_internal.h"

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace cvmod {
namespace moments_detail {
namespace {

static_assert(sizeof(CvMoments) == 18 * sizeof(double), "CvMoments is read by field position");

constexpr const char* kEntryName = "cvMoments";

// Sequence flags and element types, in OpenCV 4's layout (element type in the low 12 bits, then the
// kind, then the closed flag); the old library packed them into 9, 3 and 1 bits.
constexpr int kSeqMagicMask = static_cast<int>(CV_MAGIC_MASK);
constexpr int kSeqMagic = CV_SEQ_MAGIC_VAL;
constexpr int kPoint32s = CV_32SC2;
constexpr int kPoint32f = CV_32FC2;

// ---- reports ---------------------------------------------------------------------------------------

// Where a report's error code comes from. The accessors and the tile kernels speak in statuses of the
// old performance-library layer, which cvErrorFromIppStatus turns into error codes.
enum class CodeFrom {
    Row,           // the row's code as it stands
    RowStatus,     // the code for the row's status
    KernelStatus,  // the code for the status that the failed tile kernel returned
};

// The statuses of the accessors' reports: a null pointer, an order out of range.
constexpr int kIppNullPtr = -2;
constexpr int kIppBadRange = -44;

struct ReportRow {
    CodeFrom from;
    int code;  // the error code, or for CodeFrom::RowStatus the status
    const char* message;
    int line;
};

// Every report of the module. The function name comes from the caller: "cvMoments" for the entry and
// its paths, or the accessor's own name.
struct ReportTable {
    ReportRow badContour{CodeFrom::Row, CV_StsBadArg, "The passed sequence is not a valid contour", 412};
    ReportRow nullRecord{CodeFrom::Row, CV_StsNullPtr, "", 423};
    ReportRow matrixHeaderFailed{CodeFrom::Row, CV_StsBackTrace, "Inner function failed.", 429};
    ReportRow pointSequenceFailed{CodeFrom::Row, CV_StsBackTrace, "Inner function failed.", 436};
    ReportRow channelsWithoutCoi{CodeFrom::Row, CV_StsBadArg, "Invalid image type", 453};
    ReportRow unsupportedFormat{CodeFrom::Row, CV_StsBadArg, "Unsupported format", 487};
    ReportRow tileArrayFailed{CodeFrom::Row, CV_StsBackTrace, "Inner function failed.", 495};
    ReportRow kernelFailed{CodeFrom::KernelStatus, 0, "OpenCV function failed", 511};
    ReportRow huNullPointer{CodeFrom::RowStatus, kIppNullPtr, "OpenCV function failed", 544};
    ReportRow spatialNullRecord{CodeFrom::RowStatus, kIppNullPtr, "OpenCV function failed", 609};
    ReportRow spatialBadOrders{CodeFrom::RowStatus, kIppBadRange, "OpenCV function failed", 611};
    ReportRow centralNullRecord{CodeFrom::RowStatus, kIppNullPtr, "OpenCV function failed", 647};
    ReportRow centralBadOrders{CodeFrom::RowStatus, kIppBadRange, "OpenCV function failed", 649};
    ReportRow normalizedInnerFailed{CodeFrom::Row, CV_StsBackTrace, "Inner function failed.", 691};
};
constexpr ReportTable kReports{};

int errorCodeFromIppStatus(int status) {
    int code = CV_StsError;
    guarded([&] { code = cvErrorFromIppStatus(status); });
    return code;
}

// One report of the table's row under the caller's function name; `kernelStatus` serves the row whose
// code comes from a tile kernel.
void report(const ReportRow& row, const char* func, int kernelStatus = 0) {
    int code = row.code;
    if (row.from == CodeFrom::RowStatus) code = errorCodeFromIppStatus(row.code);
    if (row.from == CodeFrom::KernelStatus) code = errorCodeFromIppStatus(kernelStatus);
    cvError(code, func, row.message, kSourceFile, row.line);
}

void clearRecord(CvMoments* moments) { std::memset(static_cast<void*>(moments), 0, sizeof(CvMoments)); }

double fieldAt(const CvMoments* moments, int index) {
    double value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(moments) + index * sizeof(double), sizeof value);
    return value;
}

bool isSequence(const CvArr* arr) {
    if (arr == nullptr) return false;
    int firstWord;
    std::memcpy(&firstWord, arr, sizeof firstWord);
    return (firstWord & kSeqMagicMask) == kSeqMagic;
}

bool isClosedPointCurve(int flags) {
    const int elemType = CV_SEQ_ELTYPE_MASK & flags;
    return (flags & CV_SEQ_KIND_MASK) == CV_SEQ_KIND_CURVE && (elemType == kPoint32s || elemType == kPoint32f) &&
           (flags & CV_SEQ_FLAG_CLOSED) != 0;
}

// ---- contour path ----------------------------------------------------------------------------------

struct Point {
    double x, y;
};

// Reads the point under the reader: float points as stored, integer points mapped when both sizes are
// nonzero (exact comparisons: a NaN or negative size takes the mapping).
class PointRule {
public:
    PointRule(int elemType, float width, float height)
        : isFloat_(elemType == kPoint32f), mapped_(width != 0.0f && height != 0.0f),
          width_(static_cast<double>(width)), height_(static_cast<double>(height)) {}

    Point read(const signed char* element) const {
        if (isFloat_) {
            float xy[2];
            std::memcpy(xy, element, sizeof xy);
            return {static_cast<double>(xy[0]), static_cast<double>(xy[1])};
        }
        std::int32_t xy[2];
        std::memcpy(xy, element, sizeof xy);
        if (!mapped_) return {static_cast<double>(xy[0]), static_cast<double>(xy[1])};
        return {static_cast<double>(xy[0]) / width_ - 0.5, static_cast<double>(xy[1]) / height_ - 0.5};
    }

private:
    bool isFloat_;
    bool mapped_;
    double width_;
    double height_;
};

struct ContourSums {
    double a00 = 0, a10 = 0, a01 = 0, a20 = 0, a11 = 0, a02 = 0, a30 = 0, a21 = 0, a12 = 0, a03 = 0;
};

// Green's-theorem terms of the edge (x0, y0) -> (x1, y1); the squares are carried from point to point.
void addEdgeTerms(ContourSums& s, double x0, double y0, double x0sq, double y0sq, double x1, double y1,
                  double x1sq, double y1sq) {
    const double d = x0 * y1 - x1 * y0;
    const double sx = x0 + x1;
    const double sy = y0 + y1;
    s.a00 += d;
    s.a10 += d * sx;
    s.a01 += d * sy;
    s.a20 += d * (x0 * sx + x1sq);
    s.a11 += d * (x0 * (sy + y0) + x1 * (sy + y1));
    s.a02 += d * (y0 * sy + y1sq);
    s.a30 += d * sx * (x0sq + x1sq);
    s.a03 += d * sy * (y0sq + y1sq);
    s.a21 += d * (x0sq * (3 * y0 + y1) + 2 * x1 * x0 * sy + x1sq * (y0 + 3 * y1));
    s.a12 += d * (y0sq * (3 * x0 + x1) + 2 * y1 * y0 * sx + y1sq * (x0 + 3 * x1));
}

// One pass over the points, each read by next() in turn: total + 1 reads, the last one the first point
// again, so n points give n edges.
template <class NextPoint>
void sumContourEdges(int total, const PointRule& rule, ContourSums& sums, NextPoint next) {
    Point p0 = rule.read(next());
    double x0sq = p0.x * p0.x, y0sq = p0.y * p0.y;
    for (int i = 0; i < total; ++i) {
        const Point p1 = rule.read(next());
        const double x1sq = p1.x * p1.x, y1sq = p1.y * p1.y;
        addEdgeTerms(sums, p0.x, p0.y, x0sq, y0sq, p1.x, p1.y, x1sq, y1sq);
        p0 = p1;
        x0sq = x1sq;
        y0sq = y1sq;
    }
}

// Through OpenCV's sequence reader: the block after the last is the first.
void sumSequenceEdges(const CvSeq* contour, const PointRule& rule, ContourSums& sums) {
    CvSeqReader reader;
    cvStartReadSeq(contour, &reader, 0);
    const int elemSize = contour->elem_size;
    sumContourEdges(contour->total, rule, sums, [&] {
        const signed char* element = reader.ptr;
        reader.ptr += elemSize;
        if (reader.ptr >= reader.block_max) cvChangeSeqBlock(&reader, 1);
        return element;
    });
}

void sumArrayEdges(const CvPoint* points, int total, const PointRule& rule, ContourSums& sums) {
    int i = 0;
    sumContourEdges(total, rule, sums, [&] {
        const CvPoint* point = points + i;
        i = i + 1 < total ? i + 1 : 0;
        return reinterpret_cast<const signed char*>(point);
    });
}

void writeContourMoments(const ContourSums& s, CvMoments* m) {
    const double sign = s.a00 > 0 ? 1.0 : -1.0;
    const double f2 = sign * 0.5, f6 = sign * (1.0 / 6), f12 = sign * (1.0 / 12), f24 = sign * (1.0 / 24),
                 f20 = sign * (1.0 / 20), f60 = sign * (1.0 / 60);
    m->m00 = s.a00 * f2;
    m->m10 = s.a10 * f6;
    m->m01 = s.a01 * f6;
    m->m20 = s.a20 * f12;
    m->m11 = s.a11 * f24;
    m->m02 = s.a02 * f12;
    m->m30 = s.a30 * f20;
    m->m21 = s.a21 * f60;
    m->m12 = s.a12 * f60;
    m->m03 = s.a03 * f20;
}

// ---- raster path -----------------------------------------------------------------------------------

int elementSize(int depth) {
    static constexpr int sizes[8] = {1, 1, 2, 2, 4, 4, 8, 0};
    return sizes[depth & 7];
}

// Tiles of at most 32 x 32 pixels keep the integer kernels' sums exact.
constexpr int kTileSize = 32;

// The tile kernel of each depth code, in plain and in binary mode; an empty slot is an unsupported
// format. The binary kernels for 8 and 16 bits serve the unsigned and the signed depth alike.
constexpr int kKernelTableSize = 8;
constexpr TileKernel kPlainKernels[kKernelTableSize] = {
    tileKernel8u, nullptr, tileKernel16u, tileKernel16s, nullptr, tileKernel32f, tileKernel64f, nullptr};
constexpr TileKernel kBinaryKernels[kKernelTableSize] = {
    binaryTileKernel8, binaryTileKernel8,   binaryTileKernel16,  binaryTileKernel16,
    nullptr,           binaryTileKernel32f, binaryTileKernel64f, nullptr};

// Runs the kernel over every tile in visiting order; false (after the report) when a kernel fails.
bool sumTiles(const CvMat& mat, TileKernel kernel, int tileWidth, int tileHeight, int channels, int coi,
              int pixelSize, double* tiles) {
    const int width = mat.cols, height = mat.rows;
    std::size_t k = 0;
    for (int ty = 0; ty < height; ty += tileHeight) {
        const int rowTileHeight = tileHeight < height - ty ? tileHeight : height - ty;
        int rowTileWidth = tileWidth;
        for (int tx = 0; tx < width; tx += tileWidth) {
            if (static_cast<long long>(tx) + rowTileWidth > width) rowTileWidth = width - tx;
            const unsigned char* start = mat.data.ptr + static_cast<std::ptrdiff_t>(ty) * mat.step +
                                         static_cast<std::ptrdiff_t>(tx) * pixelSize;
            const int status = kernel(start, mat.step, rowTileWidth, rowTileHeight, channels, coi, tiles + 10 * k);
            if (status < 0) {
                report(kReports.kernelFailed, kEntryName, status);
                return false;
            }
            ++k;
        }
    }
    return true;
}

}  // namespace

void momentsByTiles(const CvMat& mat, int coi, TileKernel kernel, int tileWidth, int tileHeight, CvMoments* moments,
                    TileArray& tiles) {
    const int channels = CV_MAT_CN(mat.type);
    const int pixelSize = channels * elementSize(CV_MAT_DEPTH(mat.type));
    const int width = mat.cols, height = mat.rows;
    const std::size_t tileCount =
        static_cast<std::size_t>((width + static_cast<long long>(tileWidth) - 1) / tileWidth) *
        static_cast<std::size_t>((height + static_cast<long long>(tileHeight) - 1) / tileHeight);

    guarded([&] { tiles.reset(static_cast<double*>(cvAlloc(tileCount * 10 * sizeof(double)))); });
    if (cvGetErrStatus() < 0 || tiles == nullptr) {
        report(kReports.tileArrayFailed, kEntryName);
        return;
    }
    if (!sumTiles(mat, kernel, tileWidth, tileHeight, channels, coi, pixelSize, tiles.get())) return;
    accumulateTileMoments(tiles.get(), width, height, tileWidth, tileHeight, moments);
}

namespace {

void rasterMoments(const CvMat& mat, int coi, int binary, CvMoments* moments, TileArray& tiles) {
    const int depth = CV_MAT_DEPTH(mat.type);
    const int channels = CV_MAT_CN(mat.type);
    const int width = mat.cols, height = mat.rows;

    if (channels > 1 && coi == 0) {
        report(kReports.channelsWithoutCoi, kEntryName);
        return;
    }
    if (width <= 0 || height <= 0) return;

    const TileKernel kernel = binary != 0 ? kBinaryKernels[depth] : kPlainKernels[depth];
    if (kernel == nullptr) {
        report(kReports.unsupportedFormat, kEntryName);
        return;
    }

    const bool wholeArray = depth >= 4 && binary == 0;
    momentsByTiles(mat, coi, kernel, wholeArray ? width : kTileSize, wholeArray ? height : kTileSize, moments,
                   tiles);
}

}  // namespace

void CvFreeDeleter::operator()(void* p) const noexcept {
    guarded([&] { cvFree_(p); });
}

namespace {
void finishContourMoments(const ContourSums& sums, CvMoments* moments) {
    if (!(std::fabs(sums.a00) > static_cast<double>(FLT_EPSILON))) return;
    writeContourMoments(sums, moments);
    completeMomentState(moments);
}
}  // namespace

void contourMomentsScaled(const CvSeq* contour, CvMoments* moments, float width, float height) {
    if (contour->total <= 0) return;
    const PointRule rule(CV_SEQ_ELTYPE_MASK & contour->flags, width, height);
    ContourSums sums;
    if (!guarded([&] { sumSequenceEdges(contour, rule, sums); })) return;
    finishContourMoments(sums, moments);
}

void contourMomentsScaled(const CvPoint* points, int count, CvMoments* moments, float width, float height) {
    if (count <= 0) return;
    ContourSums sums;
    sumArrayEdges(points, count, PointRule(kPoint32s, width, height), sums);
    finishContourMoments(sums, moments);
}

void completeMomentState(CvMoments* m) {
    double cx = 0, cy = 0;
    m->inv_sqrt_m00 = 0;
    if (std::fabs(m->m00) > DBL_EPSILON) {
        const double r = 1.0 / m->m00;
        cx = m->m10 * r;
        cy = m->m01 * r;
        m->inv_sqrt_m00 = std::sqrt(std::fabs(r));
    }
    m->mu20 = m->m20 - cx * m->m10;
    m->mu11 = m->m11 - cy * m->m10;
    m->mu02 = m->m02 - cy * m->m01;
    m->mu30 = m->m30 - cx * (cx * m->m10 + 3 * m->mu20);
    m->mu21 = m->m21 - cx * (cx * m->m01 + 2 * m->mu11) - cy * m->mu20;
    m->mu12 = m->m12 - cy * (cy * m->m10 + 2 * m->mu11) - cx * m->mu02;
    m->mu03 = m->m03 - cy * (cy * m->m01 + 3 * m->mu02);
}

// Each tile's moments m_pq' (t[0] .. t[9], about the tile's top-left pixel X, Y) shift to the array's
// origin by the binomial expansion of (x + X)^p·(y + Y)^q, and each tile adds its shifted moments to
// the record; the code computes them in nested form, with xm = X·m00' and ym = Y·m00'.
void accumulateTileMoments(const double* tiles, int width, int height, int tileWidth, int tileHeight,
                           CvMoments* m) {
    const double* t = tiles;
    for (int ty = 0; ty < height; ty += tileHeight) {
        for (int tx = 0; tx < width; tx += tileWidth, t += 10) {
            const double X = tx, Y = ty;
            const double xm = X * t[0], ym = Y * t[0];
            // m00 = m00'
            m->m00 += t[0];
            // m10 = m10' + X·m00'
            m->m10 += t[1] + xm;
            // m01 = m01' + Y·m00'
            m->m01 += t[2] + ym;
            // m20 = m20' + 2·X·m10' + X²·m00'
            m->m20 += t[3] + X * (2 * t[1] + xm);
            // m11 = m11' + X·m01' + Y·m10' + X·Y·m00'
            m->m11 += t[4] + X * (t[2] + ym) + Y * t[1];
            // m02 = m02' + 2·Y·m01' + Y²·m00'
            m->m02 += t[5] + Y * (2 * t[2] + ym);
            // m30 = m30' + 3·X·m20' + 3·X²·m10' + X³·m00'
            m->m30 += t[6] + X * (3 * t[3] + X * (3 * t[1] + xm));
            // m21 = m21' + 2·X·m11' + 2·X·Y·m10' + X²·m01' + X²·Y·m00' + Y·m20'
            m->m21 += t[7] + X * (2 * (t[4] + Y * t[1]) + X * (t[2] + ym)) + Y * t[3];
            // m12 = m12' + 2·Y·m11' + 2·X·Y·m01' + Y²·m10' + X·Y²·m00' + X·m02'
            m->m12 += t[8] + Y * (2 * (t[4] + X * t[2]) + Y * (t[1] + xm)) + X * t[5];
            // m03 = m03' + 3·Y·m02' + 3·Y²·m01' + Y³·m00'
            m->m03 += t[9] + Y * (3 * t[5] + Y * (3 * t[2] + ym));
        }
    }
    completeMomentState(m);
}

}  // namespace moments_detail

using namespace moments_detail;

void cvMomentsScaled(const CvArr* arr, CvMoments* moments, float width, float height, int binary) {
    const CvSeq* contour = nullptr;
    if (isSequence(arr)) {
        const CvSeq* seq = static_cast<const CvSeq*>(arr);
        if (!isClosedPointCurve(seq->flags)) {
            report(kReports.badContour, kEntryName);
            return;
        }
        contour = seq;
    }

    if (moments == nullptr) {
        report(kReports.nullRecord, kEntryName);
        return;
    }
    clearRecord(moments);

    if (contour != nullptr) {
        contourMomentsScaled(contour, moments, width, height);
        return;
    }

    CvMat header;
    int coi = 0;
    CvMat* mat = nullptr;
    guarded([&] { mat = cvGetMat(arr, &header, &coi, 0); });
    if (cvGetErrStatus() < 0 || mat == nullptr) {
        report(kReports.matrixHeaderFailed, kEntryName);
        return;
    }

    const int elemType = CV_MAT_TYPE(mat->type);
    if (elemType == kPoint32s || elemType == kPoint32f) {
        CvContour seqHeader;
        CvSeqBlock block;
        CvSeq* seq = nullptr;
        guarded([&] { seq = cvPointSeqFromMat(CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED, mat, &seqHeader, &block); });
        if (cvGetErrStatus() < 0 || seq == nullptr) {
            report(kReports.pointSequenceFailed, kEntryName);
            return;
        }
        contourMomentsScaled(seq, moments, width, height);
        return;
    }

    TileArray tiles;  // released on every return below, a throwing report included
    rasterMoments(*mat, coi, binary, moments, tiles);
}

void cvMomentsScaledOfPoints(const CvPoint* points, int count, CvMoments* moments, float width, float height) {
    if (moments == nullptr) {
        report(kReports.nullRecord, kEntryName);
        return;
    }
    clearRecord(moments);
    contourMomentsScaled(points, count, moments, width, height);
}

void cvGetHuMoments(CvMoments* moments, CvHuMoments* hu) {
    if (moments == nullptr || hu == nullptr) {
        report(kReports.huNullPointer, "cvGetHuMoments");
        return;
    }
    const double s = moments->inv_sqrt_m00;
    const double s2 = (s * s) * (s * s);
    const double s3 = s2 * s;

    const double nu20 = moments->mu20 * s2, nu11 = moments->mu11 * s2, nu02 = moments->mu02 * s2;
    const double nu30 = moments->mu30 * s3, nu21 = moments->mu21 * s3, nu12 = moments->mu12 * s3,
                 nu03 = moments->mu03 * s3;

    const double t0 = nu30 + nu12;
    const double t1 = nu21 + nu03;
    const double d = nu20 - nu02;
    const double e = 4 * nu11;
    const double t0sq = t0 * t0, t1sq = t1 * t1;

    hu->hu1 = nu20 + nu02;
    hu->hu2 = d * d + e * nu11;
    hu->hu4 = t0sq + t1sq;
    hu->hu6 = d * (t0sq - t1sq) + e * t0 * t1;

    const double a = t0 * (t0sq - 3 * t1sq);
    const double b = t1 * (3 * t0sq - t1sq);
    const double u0 = nu30 - 3 * nu12;
    const double u1 = 3 * nu21 - nu03;
    hu->hu3 = u0 * u0 + u1 * u1;
    hu->hu5 = u0 * a + u1 * b;
    hu->hu7 = u1 * a - u0 * b;
}

namespace {
bool validOrders(int xOrder, int yOrder) { return xOrder >= 0 && yOrder >= 0 && xOrder + yOrder <= 3; }
}  // namespace

double cvGetSpatialMoment(CvMoments* moments, int x_order, int y_order) {
    constexpr double kFailed = -DBL_MAX;
    if (moments == nullptr) {
        report(kReports.spatialNullRecord, "cvGetSpatialMoment");
        return kFailed;
    }
    if (!validOrders(x_order, y_order)) {
        report(kReports.spatialBadOrders, "cvGetSpatialMoment");
        return kFailed;
    }
    const int order = x_order + y_order;
    return fieldAt(moments, order + order / 2 + y_order + (order == 3 ? 2 : 0));
}

double cvGetCentralMoment(CvMoments* moments, int x_order, int y_order) {
    if (moments == nullptr) {
        report(kReports.centralNullRecord, "cvGetCentralMoment");
        return 0.0;
    }
    if (!validOrders(x_order, y_order)) {
        report(kReports.centralBadOrders, "cvGetCentralMoment");
        return 0.0;
    }
    const int order = x_order + y_order;
    if (order == 0) return moments->m00;
    if (order == 1) return 0.0;
    return fieldAt(moments, 4 + 3 * order + y_order);
}

double cvGetCentralNormalizedMoment(CvMoments* moments, int x_order, int y_order) {
    const double mu = cvmod::cvGetCentralMoment(moments, x_order, y_order);
    if (cvGetErrStatus() < 0) {
        report(kReports.normalizedInnerFailed, "cvGetCentralNormalizedMoment");
        return mu;
    }
    const double s = moments->inv_sqrt_m00;
    double f = s * s;
    for (int i = 0; i < x_order + y_order; ++i) f *= s;
    return mu * f;
}

}  // namespace cvmod
