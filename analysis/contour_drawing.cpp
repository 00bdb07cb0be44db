// "Show Contours" drawing: learned edges applied by table, OpenCV's own calls for the rest.
#include "contour_drawing.h"

#include "cvmod_errors.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace velsark {
namespace {

constexpr int kFixedShift = 16;          // OpenCV's drawing works in 16-bit fixed point
constexpr int kMostLearnedThickness = 4;  // from 5 on, the end discs have corners off the pixel grid
constexpr int kMostLearnedLength = 40;

// How far beyond its end points an edge of this thickness reaches, with room for OpenCV's
// anti-aliasing and for its lines' clipping, which starts 2 pixels inside the frame.
int reachOf(int thickness) { return thickness / 2 + 4; }

cv::Scalar scalarOf(const uint8_t colour[4]) { return cv::Scalar(colour[0], colour[1], colour[2], colour[3]); }

// One edge, a to b, as cvDrawContours draws it (OpenCV's ThickLine with a disc at the end only): for
// thickness 1 the anti-aliased line; else the quadrilateral around the edge, its corners half the
// thickness out (plus half a pixel for odd thicknesses) and rounded, then the disc at b.
void drawEdgeWithOpenCV(cv::Mat& image, CvPoint a, CvPoint b, const cv::Scalar& colour, int thickness) {
    if (thickness <= 1) {
        cv::line(image, cv::Point(a.x, a.y), cv::Point(b.x, b.y), colour, 1, cv::LINE_AA, 0);
        return;
    }
    const int64_t x0 = int64_t{a.x} << kFixedShift, y0 = int64_t{a.y} << kFixedShift;
    const int64_t x1 = int64_t{b.x} << kFixedShift, y1 = int64_t{b.y} << kFixedShift;
    const double dx = double(x0 - x1) / (1 << kFixedShift), dy = double(y1 - y0) / (1 << kFixedShift);
    const double squared = dx * dx + dy * dy;
    const int half = thickness << (kFixedShift - 1);
    if (std::fabs(squared) > DBL_EPSILON) {
        const double r = (half + (thickness & 1) * (1 << kFixedShift) * 0.5) / std::sqrt(squared);
        const int64_t px = cvRound(dy * r), py = cvRound(dx * r);
        const cv::Point corners[4] = {cv::Point(int(x0 + px), int(y0 + py)), cv::Point(int(x0 - px), int(y0 - py)),
                                      cv::Point(int(x1 - px), int(y1 - py)), cv::Point(int(x1 + px), int(y1 + py))};
        cv::fillConvexPoly(image, corners, 4, colour, cv::LINE_AA, kFixedShift);
    }
    cv::ellipse(image, cv::Point(int(x1), int(y1)), cv::Size(half, half), 0, 0, 360, colour, cv::FILLED, cv::LINE_AA,
                kFixedShift);
}

// An edge of the contour finder's: along one of the 8 directions, so known by its direction (the
// finder's numbering) and its length. Answers false for any other edge.
bool edgeShape(CvPoint a, CvPoint b, int& direction, int& length) {
    const int dx = b.x - a.x, dy = b.y - a.y;
    length = std::max(std::abs(dx), std::abs(dy));
    if (length == 0 || (dx != 0 && std::abs(dx) != length) || (dy != 0 && std::abs(dy) != length)) return false;
    static constexpr int kDirections[3][3] = {{3, 4, 5}, {2, -1, 6}, {1, 0, 7}};  // by (sign x + 1, sign y + 1)
    direction = kDirections[(dx > 0) - (dx < 0) + 1][(dy > 0) - (dy < 0) + 1];
    return true;
}

constexpr int kStepX[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kStepY[8] = {0, -1, -1, -1, 0, 1, 1, 1};

uint64_t hashOf(const uint8_t* values) {
    uint64_t h = 1469598103934665603ull;
    for (int k = 0; k < 256; ++k) h = (h ^ values[k]) * 1099511628211ull;
    return h;
}

}  // namespace

uint32_t ContourPainter::tableIndex(const uint8_t* values) {
    const uint64_t hash = hashOf(values);
    for (auto [it, end] = tablesByHash_.equal_range(hash); it != end; ++it)
        if (std::memcmp(tables_.data() + size_t{it->second} * 256, values, 256) == 0) return it->second;
    const auto index = static_cast<uint32_t>(tables_.size() / 256);
    tables_.insert(tables_.end(), values, values + 256);
    tablesByHash_.emplace(hash, index);
    return index;
}

// OpenCV draws the edge on 256 patches, patch v all of gray value v, in a colour of 0 in channel 0 and
// 255 in channel 1: a pixel's value in channel 0 (1) of patch v is what its function makes of v for
// colour 0 (255).
ContourPainter::Stamp ContourPainter::learn(int direction, int length, int thickness, int channels) {
    const int reach = reachOf(thickness);
    const int side = length + 2 * reach + 1;  // a patch
    const int ax = reach + (kStepX[direction] < 0 ? length : 0), ay = reach + (kStepY[direction] < 0 ? length : 0);
    const CvPoint a = cvPoint(ax, ay), b = cvPoint(ax + kStepX[direction] * length, ay + kStepY[direction] * length);
    const int across = 16 * side;
    canvas_.resize(size_t(across) * size_t(across) * size_t(channels));
    cv::Mat canvas(across, across, CV_8UC(channels), canvas_.data());
    const cv::Scalar probe(0, 255, 0, 255);
    for (int v = 0; v < 256; ++v) {
        cv::Mat patch = canvas(cv::Rect(v % 16 * side, v / 16 * side, side, side));
        patch.setTo(cv::Scalar::all(v));
        drawEdgeWithOpenCV(patch, a, b, probe, thickness);
    }
    Stamp stamp;
    uint8_t table[2][256];
    const int from = reach - thickness / 2 - 3, to = side - from;  // where the edge can reach
    for (int y = from; y < to; ++y)
        for (int x = from; x < to; ++x) {
            bool changes = false;
            for (int v = 0; v < 256; ++v) {
                const uint8_t* p = canvas.ptr<uint8_t>(v / 16 * side + y) + size_t(v % 16 * side + x) * size_t(channels);
                table[0][v] = p[0];
                table[1][v] = p[1];
                changes = changes || p[0] != v || p[1] != v;
            }
            if (!changes) continue;
            // A change on the rim would mean the edge reaches farther than its reach allows for.
            if (y == from || x == from || y == to - 1 || x == to - 1) stamp.usable = false;
            stamp.changes.push_back({int16_t(x - ax), int16_t(y - ay), {tableIndex(table[0]), tableIndex(table[1])}});
        }
    return stamp;
}

ContourPainter::Stamp* ContourPainter::stampFor(int direction, int length, int thickness, int channels) {
    if (thickness > kMostLearnedThickness || length > kMostLearnedLength) return nullptr;
    const uint32_t key = uint32_t(channels == 4) << 16 | uint32_t(thickness) << 11 | uint32_t(direction) << 8 | uint32_t(length);
    const auto found = stamps_.find(key);
    if (found != stamps_.end()) return found->second.usable ? &found->second : nullptr;
    if (learnable_ <= 0) return nullptr;
    --learnable_;
    Stamp& stamp = stamps_.emplace(key, learn(direction, length, thickness, channels)).first->second;
    return stamp.usable ? &stamp : nullptr;
}

template <int channels>
void ContourPainter::apply(Stamp& stamp, uint8_t* origin, size_t stride, const uint8_t tableOf[4]) {
    if (stamp.stride != stride || stamp.offsets.size() != stamp.changes.size()) {
        stamp.offsets.resize(stamp.changes.size());
        for (size_t k = 0; k < stamp.changes.size(); ++k)
            stamp.offsets[k] = ptrdiff_t(stamp.changes[k].dy) * ptrdiff_t(stride) + ptrdiff_t(stamp.changes[k].dx) * channels;
        stamp.stride = stride;
    }
    const uint8_t* tables = tables_.data();
    const Change* change = stamp.changes.data();
    const ptrdiff_t* offset = stamp.offsets.data();
    for (size_t k = 0, n = stamp.changes.size(); k < n; ++k) {
        uint8_t* p = origin + offset[k];
        const uint8_t* t[2] = {tables + size_t{change[k].table[0]} * 256, tables + size_t{change[k].table[1]} * 256};
        for (int c = 0; c < channels; ++c) p[c] = t[tableOf[c]][p[c]];
    }
}

void ContourPainter::draw(const DrawingTarget& target, const CvPoint* points, int count, const uint8_t colour[4],
                          int thickness) {
    cv::Mat image(target.height, target.width, CV_8UC(target.channels), target.pixels, target.stride);
    if (thickness < 1 || thickness > kMostLearnedThickness) {
        // Filled, or thick: the whole contour by cvDrawContours, a sequence header over the points.
        cvmod::guarded([&] {
            CvMat frame = cvMat(image);
            CvContour header;
            CvSeqBlock block;
            CvSeq* contour = cvMakeSeqHeaderForArray(CV_SEQ_POLYGON, sizeof(CvContour), sizeof(CvPoint),
                                                     const_cast<CvPoint*>(points), count,
                                                     reinterpret_cast<CvSeq*>(&header), &block);
            const CvScalar c = cvScalar(colour[0], colour[1], colour[2], colour[3]);
            cvDrawContours(&frame, contour, c, c, 0, thickness, CV_AA, cvPoint(0, 0));
        });
        return;
    }
    const cv::Scalar scalar = scalarOf(colour);
    const int reach = reachOf(thickness);
    uint8_t tableOf[4];
    for (int c = 0; c < target.channels; ++c) tableOf[c] = colour[c] == 255 ? 1 : 0;
    // Edge k runs from point k to the next, the last back to the first, in this order.
    for (int k = 0; k < count; ++k) {
        const CvPoint a = points[k], b = points[k + 1 < count ? k + 1 : 0];
        int direction = 0, length = 0;
        const bool inside = std::min(a.x, b.x) >= reach && std::min(a.y, b.y) >= reach &&
                            std::max(a.x, b.x) < target.width - reach && std::max(a.y, b.y) < target.height - reach;
        Stamp* stamp = inside && edgeShape(a, b, direction, length) ? stampFor(direction, length, thickness, target.channels)
                                                                    : nullptr;
        if (stamp == nullptr) {
            cvmod::guarded([&] { drawEdgeWithOpenCV(image, a, b, scalar, thickness); });
            continue;
        }
        uint8_t* origin = target.pixels + size_t(a.y) * target.stride + size_t(a.x) * size_t(target.channels);
        if (target.channels == 4)
            apply<4>(*stamp, origin, target.stride, tableOf);
        else
            apply<3>(*stamp, origin, target.stride, tableOf);
    }
}

}  // namespace velsark
