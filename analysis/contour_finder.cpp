// The contour finder: OpenCV's raster scan and border following on a bit picture.
#include "contour_finder.h"

#include <algorithm>
#include <cstring>

namespace velsark {
namespace {

// Directions as OpenCV numbers them, from a pixel to its neighbour: 0 right, then anticlockwise in a
// picture whose rows go down (2 is the row before, 6 the row after).
constexpr int kStepX[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kStepY[8] = {0, -1, -1, -1, 0, 1, 1, 1};

// A pixel's 3 x 3 block as 9 bits: 0-2 the row before (x - 1 .. x + 1), 3-5 its own row, 6-8 the row
// after. The block bit of each direction:
constexpr int kBlockBit[8] = {5, 2, 1, 0, 3, 6, 7, 8};

// One step of the border following, by block and by the direction s_end the search came in by: the
// first direction s_end + 1, s_end + 2, ... (at most 8 on) whose neighbour is white; whether the
// search passed direction 0 on its way, OpenCV's test (unsigned)(s - 1) < (unsigned)s_end, which
// makes the pixel a right end of the border; and the step's x and y. Entry bits: 0-2 s, 3 right end,
// 4-5 x step + 1, 6-7 y step + 1. Indexed by the block itself, so that a step costs one look-up.
struct NextSteps {
    uint8_t step[512][8];
    constexpr NextSteps() : step{} {
        for (int block = 0; block < 512; ++block)
            for (int sEnd = 0; sEnd < 8; ++sEnd) {
                int s = sEnd;  // no white neighbour: never asked for
                for (int k = sEnd + 1; k <= sEnd + 8; ++k)
                    if ((block >> kBlockBit[k & 7]) & 1) {
                        s = k & 7;
                        break;
                    }
                const bool rightEnd = static_cast<unsigned>(s - 1) < static_cast<unsigned>(sEnd);
                step[block][sEnd] = static_cast<uint8_t>(s | (rightEnd ? 8 : 0) | (kStepX[s] + 1) << 4 | (kStepY[s] + 1) << 6);
            }
    }
};
constexpr NextSteps kNextSteps;

// 64 bits of a bit row from bit `from` on, read as bytes (the kernels' words are little-endian bit
// order in memory on the machines this runs on); the row's margin word makes the read safe.
inline uint64_t bitsFrom(const uint8_t* bytes, int64_t from) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t v;
    std::memcpy(&v, bytes + (from >> 3), sizeof v);
    return v >> (from & 7);
#else
    const uint32_t* w = reinterpret_cast<const uint32_t*>(bytes) + (from >> 5);
    return (static_cast<uint64_t>(w[0]) | static_cast<uint64_t>(w[1]) << 32) >> (from & 31);
#endif
}

// The 3 x 3 block around the pixel at bit index p (x >= 1), rows `rowBits` (a multiple of 32) apart.
inline uint32_t blockAt(const uint8_t* bytes, int64_t p, int64_t rowBits) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const int64_t from = p - 1;
    const uint8_t* at = bytes + (from >> 3);
    const int64_t rowBytes = rowBits >> 3;
    const unsigned shift = static_cast<unsigned>(from & 7);
    uint64_t above, middle, below;
    std::memcpy(&above, at - rowBytes, sizeof above);
    std::memcpy(&middle, at, sizeof middle);
    std::memcpy(&below, at + rowBytes, sizeof below);
    return static_cast<uint32_t>((above >> shift) & 7) | static_cast<uint32_t>((middle >> shift) & 7) << 3 |
           static_cast<uint32_t>((below >> shift) & 7) << 6;
#else
    const int64_t from = p - 1;
    return static_cast<uint32_t>(bitsFrom(bytes, from - rowBits) & 7) |
           static_cast<uint32_t>(bitsFrom(bytes, from) & 7) << 3 |
           static_cast<uint32_t>(bitsFrom(bytes, from + rowBits) & 7) << 6;
#endif
}

void clearBorder(BinaryPicture& picture) {
    const int w = picture.width, h = picture.height;
    if (w <= 0 || h <= 0) return;
    const size_t dataWords = (static_cast<size_t>(w) + 31) / 32;
    std::memset(picture.row(0), 0, dataWords * sizeof(uint32_t));
    std::memset(picture.row(h - 1), 0, dataWords * sizeof(uint32_t));
    const uint32_t lastBit = 1u << ((w - 1) & 31);
    for (int y = 1; y < h - 1; ++y) {
        uint32_t* row = picture.row(y);
        row[0] &= ~1u;
        row[(w - 1) >> 5] &= ~lastBit;
    }
}

}  // namespace

int ContourFinder::find(BinaryPicture& picture, ContourList& list) {
    used_ = 0;
    list.contours.clear();
    clearBorder(picture);
    const int w = picture.width, h = picture.height;

    // The plane is clear but for the rows the last call marked.
    if (marksStride_ != picture.stride || marks_.size() != picture.words.size()) {
        marks_.assign(picture.words.size(), 0);
        marksStride_ = picture.stride;
    } else if (highestMarkedRow_ >= lowestMarkedRow_) {
        std::memset(marks_.data() + marksStride_ * static_cast<size_t>(lowestMarkedRow_), 0,
                    marksStride_ * static_cast<size_t>(highestMarkedRow_ - lowestMarkedRow_ + 1) * sizeof(uint32_t));
    }
    lowestMarkedRow_ = h;
    highestMarkedRow_ = -1;
    if (w < 3 || h < 3) return 0;

    const size_t dataWords = (static_cast<size_t>(w) + 31) / 32;
    // Row pixel w - 1 is never a start (OpenCV scans x from 1 to w - 2), though its change is seen.
    const int lastX = w - 1;
    for (int y = 1; y < h - 1; ++y) {
        const uint32_t* row = picture.row(y);
        const uint32_t* marks = marks_.data() + marksStride_ * static_cast<size_t>(y);
        uint64_t carry = 0;  // pixel x - 1 of the chunk's first pixel
        for (size_t k = 0; k < dataWords; k += 2) {
            const uint64_t v = bitsFrom(reinterpret_cast<const uint8_t*>(row), static_cast<int64_t>(k) * 32);
            uint64_t changes = v ^ (v << 1 | carry);
            carry = v >> 63;
            if (changes == 0) continue;
            const int base = static_cast<int>(k * 32);
            if (lastX >= base && lastX < base + 64) changes &= ~(uint64_t{1} << (lastX - base));
            while (changes != 0) {
                const int bit = __builtin_ctzll(changes);
                changes &= changes - 1;
                const int x = base + bit;
                // Marks change as borders are traced: each is read when the scan gets to it.
                if ((marks[x >> 5] >> (x & 31)) & 1u) continue;
                if ((v >> bit) & 1u)
                    trace(picture, x, y, false, list);
                else
                    trace(picture, x - 1, y, true, list);
            }
        }
    }
    std::reverse(list.contours.begin(), list.contours.end());
    return static_cast<int>(list.contours.size());
}

// The point array full: twice the room, the points so far kept.
CvPoint* ContourFinder::growPoints(ContourList& list, CvPoint* at) {
    const size_t written = static_cast<size_t>(at - list.points.data());
    list.points.resize(2 * list.points.size() + 256);
    return list.points.data() + written;
}

// OpenCV's icvFetchContour with the simple chain approximation: a point wherever the direction
// changes. Marks every pixel it visits, and the black right neighbour of every right end. A step's
// cost is the latency of its reads and its look-up, so everything a step needs stays in registers:
// the position as one bit index, the marked rows and the points written as locals.
void ContourFinder::trace(const BinaryPicture& picture, int x0, int y0, bool hole, ContourList& list) {
    uint32_t* const marks = marks_.data();
    const size_t stride = marksStride_;
    int lowest = lowestMarkedRow_, highest = highestMarkedRow_;
    auto mark = [&](int x, int y, bool rightEnd) {
        uint32_t* row = marks + stride * static_cast<size_t>(y);
        row[x >> 5] |= 1u << (x & 31);
        if (rightEnd) row[(x + 1) >> 5] |= 1u << ((x + 1) & 31);
        lowest = std::min(lowest, y);
        highest = std::max(highest, y);
    };
    if (list.points.size() < used_ + 1) list.points.resize(2 * list.points.size() + 256);
    CvPoint* out = list.points.data() + used_;
    CvPoint* room = list.points.data() + list.points.size();
    auto emit = [&](int x, int y) {
        if (out == room) {
            out = growPoints(list, out);
            room = list.points.data() + list.points.size();
        }
        *out++ = cvPoint(x, y);
    };

    const auto* bytes = reinterpret_cast<const uint8_t*>(picture.words.data());
    const int64_t rowBits = static_cast<int64_t>(picture.stride) * 32;
    const int64_t p0 = y0 * rowBits + x0;

    // The last pixel of the border before it returns: the first white neighbour clockwise from the
    // start direction (left of an outer border's first pixel, right of a hole's).
    const int startDirection = hole ? 0 : 4;
    const uint32_t block0 = blockAt(bytes, p0, rowBits);
    int s = startDirection;
    do {
        s = (s - 1) & 7;
    } while (!((block0 >> kBlockBit[s]) & 1u) && s != startDirection);

    if (s == startDirection) {  // a lone pixel
        mark(x0, y0, true);
        emit(x0, y0);
    } else {
        const int64_t p1 = p0 + kStepY[s] * rowBits + kStepX[s];
        int64_t p = p0;
        int x = x0, y = y0;
        int previous = s ^ 4;
        uint32_t block = block0;
        for (;;) {
            const uint32_t step = kNextSteps.step[block][s];
            s = static_cast<int>(step & 7);
            mark(x, y, (step & 8) != 0);
            if (s != previous) {
                emit(x, y);
                previous = s;
            }
            const int dx = static_cast<int>((step >> 4) & 3) - 1, dy = static_cast<int>(step >> 6) - 1;
            const int64_t next = p + dx + (dy < 0 ? -rowBits : 0) + (dy > 0 ? rowBits : 0);
            if (next == p0 && p == p1) break;
            p = next;
            x += dx;
            y += dy;
            s = (s + 4) & 7;
            block = blockAt(bytes, p, rowBits);
        }
    }
    lowestMarkedRow_ = lowest;
    highestMarkedRow_ = highest;
    const size_t first = used_;
    used_ = static_cast<size_t>(out - list.points.data());
    list.contours.push_back(ContourSpan{static_cast<int32_t>(first), static_cast<int32_t>(used_ - first), hole});
}

}  // namespace velsark
