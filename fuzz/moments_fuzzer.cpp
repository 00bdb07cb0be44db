// libFuzzer target: cvmod::cvMomentsScaled and the derived-moment accessors on whatever a caller may
// hand them: matrices and images of every depth, channel count and size up to a few hundred pixels
// (with a channel of interest and a region of interest), point matrices, point sequences of any flags
// spread over several storage blocks, multi-dimensional and sparse arrays, null arrays and records,
// any sizes and binary flags, in the silent and the throwing error modes.
//
// Pixel buffers are allocated to the exact last byte the array covers, so a read past the end of the
// last row is caught. Where the answer is plain to check, the area moment of an integer raster is
// compared with OpenCV's own sum or nonzero count.
#include "cvmod_errors.h"
#include "cvmoments_mod.h"
#include "fuzz_input.h"

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

using fuzzing::Input;

constexpr double kTwoPi = 6.283185307179586;

struct MatRelease {
    void operator()(CvMatND* m) const { cvReleaseMatND(&m); }
    void operator()(CvSparseMat* m) const { cvReleaseSparseMat(&m); }
};
struct HeaderRelease {
    void operator()(IplImage* image) const { cvReleaseImageHeader(&image); }
};
struct StorageRelease {
    void operator()(CvMemStorage* storage) const { cvReleaseMemStorage(&storage); }
};

const float kSizes[] = {640.0f, 480.0f, 0.0f, -0.0f, 1.0f, -3.0f, 7.5f, 1e-30f, 1e30f,
                        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min()};

const int kIplDepths[] = {IPL_DEPTH_8U, static_cast<int>(IPL_DEPTH_8S), IPL_DEPTH_16U, static_cast<int>(IPL_DEPTH_16S),
                          static_cast<int>(IPL_DEPTH_32S), IPL_DEPTH_32F, IPL_DEPTH_64F};

int elemSize1(int depth) {
    static const int sizes[8] = {1, 1, 2, 2, 4, 4, 8, 2};
    return sizes[depth & 7];
}

// Everything one call needs, kept alive until the call and the checks are done.
struct Arena {
    std::vector<uint8_t> pixels;
    CvMat mat;
    std::unique_ptr<IplImage, HeaderRelease> image;
    std::unique_ptr<CvMemStorage, StorageRelease> storage;
    std::unique_ptr<CvMatND, MatRelease> matND;
    std::unique_ptr<CvSparseMat, MatRelease> sparse;
    bool checkable = false;  // an integer raster whose area moment OpenCV can confirm
};

class Caller {
public:
    explicit Caller(Input& in) : in_(in) {}

    void step() {
        Arena arena;
        const CvArr* arr = makeArray(arena);
        CvMoments record;
        std::memset(&record, 0xAB, sizeof record);  // junk: the entry must clear or leave it as the table says
        CvMoments* target = (in_.byte() & 15) == 0 ? nullptr : &record;
        const float width = sizeValue(), height = sizeValue();
        const uint8_t b = in_.byte();
        const int binary = b < 128 ? 0 : b < 250 ? 1 : static_cast<int>(in_.word());
        const bool silent = (in_.byte() & 7) != 0;

        cvmod::cvSetErrMode(silent ? cvmod::ErrModeSilent : cvmod::ErrModeLeaf);
        cvmod::cvSetErrStatus(0);
        bool threw = false;
        try {
            cvmod::cvMomentsScaled(arr, target, width, height, binary);
        } catch (const cv::Exception&) {
            if (silent) __builtin_trap();  // the silent mode reports without throwing
            threw = true;
        }
        if (!threw && target != nullptr && arena.checkable && cvmod::cvGetErrStatus() == 0)
            checkArea(arr, record, binary != 0);
        accessors(target);
        cvmod::cvSetErrMode(cvmod::ErrModeSilent);
        cvmod::cvSetErrStatus(0);
    }

private:
    float sizeValue() {
        const uint8_t v = in_.byte();
        if (v < 240) return kSizes[v % (sizeof kSizes / sizeof kSizes[0])];
        const uint32_t bits = in_.word();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    int dimension(int most) {
        const uint8_t v = in_.byte();
        if (v < 192) return v % 40;
        return v % (most + 1);
    }

    // A buffer that ends at the last byte of the last row, filled from the input.
    uint8_t* pixelsFor(Arena& arena, int rows, int rowBytes, int step) {
        const size_t bytes = rows == 0 || rowBytes == 0 ? 1 : static_cast<size_t>(rows - 1) * step + rowBytes;
        arena.pixels.assign(bytes, 0);
        const uint8_t fill = in_.byte();
        if (fill % 3 == 1) fuzzing::fillNoise(arena.pixels.data(), bytes, in_.word());
        if (fill % 3 == 2) std::memset(arena.pixels.data(), in_.byte(), bytes);
        return arena.pixels.data();
    }

    const CvArr* makeArray(Arena& arena) {
        switch (in_.byte() % 8) {
            case 0: return nullptr;
            case 1: return makeMatrix(arena);
            case 2: return makeImage(arena);
            case 3: return makePointMatrix(arena);
            case 4: case 5: return makeSequence(arena);
            case 6: return makeMatND(arena);
            default: return makeSparse(arena);
        }
    }

    const CvArr* makeMatrix(Arena& arena) {
        const int depth = in_.byte() % 8;
        const int channels = 1 + in_.byte() % 4;
        const int rows = dimension(300), cols = dimension(300);
        if (rows == 0 || cols == 0) return nullptr;  // OpenCV refuses empty matrix headers
        const int elem = elemSize1(depth);
        const int rowBytes = cols * channels * elem;
        const int step = rowBytes + elem * (in_.byte() % 4);
        uint8_t* data = pixelsFor(arena, rows, rowBytes, step);
        bool made = cvmod::guarded([&] { cvInitMatHeader(&arena.mat, rows, cols, CV_MAKETYPE(depth, channels), data, step); });
        if (!made) return nullptr;
        arena.checkable = depth <= CV_16S && channels == 1;
        return &arena.mat;
    }

    const CvArr* makeImage(Arena& arena) {
        const int depth = kIplDepths[in_.byte() % 7];
        const int channels = 1 + in_.byte() % 4;
        const int height = dimension(300), width = dimension(300);
        const int elem = (depth & 0xFF) / 8;
        const int rowBytes = width * channels * elem;
        const int step = (rowBytes + 3) & ~3;
        IplImage* header = nullptr;
        if (!cvmod::guarded([&] { header = cvCreateImageHeader(cvSize(width, height), depth, channels); }) ||
            header == nullptr)
            return nullptr;
        arena.image.reset(header);
        uint8_t* data = pixelsFor(arena, height, rowBytes, step);
        if (!cvmod::guarded([&] { cvSetData(header, data, step); })) return nullptr;
        const int coi = in_.byte() % (channels + 1);
        cvmod::guarded([&] { cvSetImageCOI(header, coi); });
        if ((in_.byte() & 3) == 0 && width > 0 && height > 0) {
            const int x = in_.byte() % width, y = in_.byte() % height;
            const int w = 1 + in_.byte() % (width - x), h = 1 + in_.byte() % (height - y);
            cvmod::guarded([&] { cvSetImageROI(header, cvRect(x, y, w, h)); });
            cvmod::guarded([&] { cvSetImageCOI(header, coi); });
        }
        arena.checkable = (depth == IPL_DEPTH_8U || depth == IPL_DEPTH_16U || depth == static_cast<int>(IPL_DEPTH_16S) ||
                           depth == static_cast<int>(IPL_DEPTH_8S)) &&
                          (channels == 1 || coi > 0);
        return header;
    }

    // Points as a matrix of two-channel integers or floats: one row, one column, or a block.
    const CvArr* makePointMatrix(Arena& arena) {
        const uint8_t shape = in_.byte();
        const bool isFloat = (shape & 1) != 0;
        const int n = 1 + dimension(200);
        const int rows = (shape & 6) == 0 ? n : (shape & 6) == 2 ? 1 : 1 + n % 5;
        const int cols = (shape & 6) == 0 ? 1 : (shape & 6) == 2 ? n : 1 + n / 5;
        const int type = isFloat ? CV_32FC2 : CV_32SC2;
        const int rowBytes = cols * 8;
        const int step = rowBytes + 8 * (in_.byte() % 2);
        uint8_t* data = pixelsFor(arena, rows, rowBytes, step);
        if ((shape & 0x10) != 0) writePolygon(data, rows, cols, step, isFloat);
        if (!cvmod::guarded([&] { cvInitMatHeader(&arena.mat, rows, cols, type, data, step); })) return nullptr;
        return &arena.mat;
    }

    // Overwrites the points with a star polygon around a centre, so that the area is mostly nonzero.
    void writePolygon(uint8_t* data, int rows, int cols, int step, bool isFloat) {
        const double cx = in_.byte(), cy = in_.byte(), r = 1 + in_.byte();
        const int n = rows * cols;
        for (int i = 0; i < n; ++i) {
            const double a = kTwoPi * i / n, radius = (i & 1) ? r : r / 2;
            uint8_t* at = data + static_cast<size_t>(i / cols) * step + static_cast<size_t>(i % cols) * 8;
            if (isFloat) {
                const float xy[2] = {static_cast<float>(cx + radius * std::cos(a)), static_cast<float>(cy + radius * std::sin(a))};
                std::memcpy(at, xy, sizeof xy);
            } else {
                const int32_t xy[2] = {static_cast<int32_t>(cx + radius * std::cos(a)), static_cast<int32_t>(cy + radius * std::sin(a))};
                std::memcpy(at, xy, sizeof xy);
            }
        }
    }

    // A sequence of any flags; points when its element type has eight-byte elements, pushed into small
    // storage blocks so that reading crosses block boundaries.
    const CvArr* makeSequence(Arena& arena) {
        CvMemStorage* storage = nullptr;
        const int blockSize = 128 << (in_.byte() % 6);
        if (!cvmod::guarded([&] { storage = cvCreateMemStorage(blockSize); }) || storage == nullptr) return nullptr;
        arena.storage.reset(storage);
        const uint8_t form = in_.byte();
        int flags;
        if (form < 160) {
            // Mostly contour-like: closed curves of integer or float points, with a bit flipped now and then.
            flags = CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED | ((form & 1) ? CV_32FC2 : CV_32SC2);
            if ((form & 0x0E) == 0x0E) flags ^= 1 << (in_.byte() % 16);
        } else {
            flags = static_cast<int>(in_.word());
        }
        // OpenCV checks the element size against the type in the flags; a generic type takes any size.
        const int typeSize = CV_ELEM_SIZE(CV_MAT_TYPE(flags));
        const int elemSize = typeSize > 0 ? typeSize : 8;
        CvSeq* seq = nullptr;
        if (!cvmod::guarded([&] { seq = cvCreateSeq(flags, sizeof(CvContour), elemSize, storage); }) || seq == nullptr)
            return nullptr;
        const int points = dimension(400);
        const bool star = (in_.byte() & 1) != 0;
        std::vector<uint8_t> element(static_cast<size_t>(elemSize), 0);
        const uint32_t seed = in_.word();
        for (int i = 0; i < points; ++i) {
            fuzzing::fillNoise(element.data(), element.size(), seed + static_cast<uint32_t>(i) * 2654435761u);
            if (star && elemSize >= 8) {
                const double a = kTwoPi * i / points, radius = (i & 1) ? 40.0 : 15.0;
                if ((flags & CV_SEQ_ELTYPE_MASK) == CV_32FC2) {
                    const float xy[2] = {static_cast<float>(50 + radius * std::cos(a)), static_cast<float>(50 + radius * std::sin(a))};
                    std::memcpy(element.data(), xy, sizeof xy);
                } else {
                    const int32_t xy[2] = {static_cast<int32_t>(50 + radius * std::cos(a)), static_cast<int32_t>(50 + radius * std::sin(a))};
                    std::memcpy(element.data(), xy, sizeof xy);
                }
            }
            if (!cvmod::guarded([&] { cvSeqPush(seq, element.data()); })) break;
        }
        return seq;
    }

    const CvArr* makeMatND(Arena& arena) {
        const int dims = 1 + in_.byte() % 3;
        int sizes[3];
        for (int d = 0; d < dims; ++d) sizes[d] = 1 + in_.byte() % 20;
        const int type = CV_MAKETYPE(in_.byte() % 7, 1 + in_.byte() % 2);
        CvMatND* m = nullptr;
        if (!cvmod::guarded([&] { m = cvCreateMatND(dims, sizes, type); }) || m == nullptr) return nullptr;
        arena.matND.reset(m);
        cvmod::guarded([&] { cvSet(m, cvScalarAll(in_.byte()), nullptr); });
        return m;
    }

    const CvArr* makeSparse(Arena& arena) {
        int sizes[2] = {1 + in_.byte() % 50, 1 + in_.byte() % 50};
        CvSparseMat* m = nullptr;
        if (!cvmod::guarded([&] { m = cvCreateSparseMat(2, sizes, CV_8UC1); }) || m == nullptr) return nullptr;
        arena.sparse.reset(m);
        return m;
    }

    // The area moment of an integer raster is the sum of its values, or in binary mode the count of
    // nonzero values; both are exact in double at these sizes.
    static void checkArea(const CvArr* arr, const CvMoments& record, bool binary) {
        cv::Mat whole = cv::cvarrToMat(arr, false, true, 1);  // the channel of interest is taken below
        int coi = 0;
        if (CV_IS_IMAGE(arr)) coi = cvGetImageCOI(static_cast<const IplImage*>(arr));
        cv::Mat plane;
        if (whole.channels() > 1) {
            if (coi == 0) return;
            cv::extractChannel(whole, plane, coi - 1);
        } else {
            plane = whole;
        }
        const double expected = binary ? static_cast<double>(cv::countNonZero(plane)) : cv::sum(plane)[0];
        if (record.m00 != expected) __builtin_trap();
    }

    void accessors(CvMoments* record) {
        const bool nullRecord = (in_.byte() & 7) == 0;
        CvMoments* m = nullRecord ? nullptr : record;
        const int x = static_cast<int8_t>(in_.byte()) % 6, y = static_cast<int8_t>(in_.byte()) % 6;
        CvHuMoments hu;
        const bool nullHu = (in_.byte() & 7) == 0;
        try {
            cvmod::cvGetHuMoments(m, nullHu ? nullptr : &hu);
            cvmod::cvGetSpatialMoment(m, x, y);
            cvmod::cvGetCentralMoment(m, x, y);
            cvmod::cvSetErrStatus(0);
            cvmod::cvGetCentralNormalizedMoment(m, x, y);
        } catch (const cv::Exception&) {
            // Only reached in the throwing mode.
        }
    }

    Input& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Caller caller(in);
    for (int calls = 0; calls < 16 && !in.empty(); ++calls) caller.step();
    return 0;
}
