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

// The 9 bits of a 3 x 3 block (bits 0-2: the row before, x - 1 .. x + 1; 3-5: the pixel's own row;
// 6-8: the row after) to the 8-bit neighbour code, bit d for direction d.
struct NeighbourCodes {
    uint8_t code[512];
    constexpr NeighbourCodes() : code{} {
        // Block bit of each direction.
        constexpr int blockBit[8] = {5, 2, 1, 0, 3, 6, 7, 8};
        for (int block = 0; block < 512; ++block) {
            int n = 0;
            for (int d = 0; d < 8; ++d) n |= ((block >> blockBit[d]) & 1) << d;
            code[block] = static_cast<uint8_t>(n);
        }
    }
};
constexpr NeighbourCodes kNeighbourCodes;

// One step of the border following: from the direction s_end the search came in by, the first
// direction s_end + 1, s_end + 2, ... (at most 8 on) whose neighbour is white; and whether the search
// passed direction 0 on its way, OpenCV's test (unsigned)(s - 1) < (unsigned)s_end, which makes the
// pixel a right end of the border. Entry: s | 8 for a right end.
struct NextSteps {
    uint8_t step[256][8];
    constexpr NextSteps() : step{} {
        for (int n = 0; n < 256; ++n)
            for (int sEnd = 0; sEnd < 8; ++sEnd) {
                int s = sEnd;  // no white neighbour: never asked for
                for (int k = sEnd + 1; k <= sEnd + 8; ++k)
                    if ((n >> (k & 7)) & 1) {
                        s = k & 7;
                        break;
                    }
                const bool rightEnd = static_cast<unsigned>(s - 1) < static_cast<unsigned>(sEnd);
                step[n][sEnd] = static_cast<uint8_t>(s | (rightEnd ? 8 : 0));
            }
    }
};
constexpr NextSteps kNextSteps;

// Three bits of a row from x - 1 to x + 1 (x >= 1); the row's margin word makes the 64-bit read safe.
inline uint32_t threeBits(const uint32_t* row, int x) {
    const int from = x - 1;
    const uint32_t* w = row + (from >> 5);
    const uint64_t v = static_cast<uint64_t>(w[0]) | static_cast<uint64_t>(w[1]) << 32;
    return static_cast<uint32_t>(v >> (from & 31)) & 7u;
}

inline uint32_t neighbours(const BinaryPicture& picture, int x, int y) {
    const uint32_t* row = picture.row(y);
    const uint32_t block = threeBits(row - picture.stride, x) | threeBits(row, x) << 3 |
                           threeBits(row + picture.stride, x) << 6;
    return kNeighbourCodes.code[block];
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
    list.points.clear();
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
            const uint64_t v = static_cast<uint64_t>(row[k]) | static_cast<uint64_t>(row[k + 1]) << 32;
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

// OpenCV's icvFetchContour with the simple chain approximation: a point wherever the direction
// changes. Marks every pixel it visits, and the black right neighbour of every right end.
void ContourFinder::trace(const BinaryPicture& picture, int x0, int y0, bool hole, ContourList& list) {
    uint32_t* const marks = marks_.data();
    const size_t stride = marksStride_;
    auto mark = [&](int x, int y, bool rightEnd) {
        uint32_t* row = marks + stride * static_cast<size_t>(y);
        row[x >> 5] |= 1u << (x & 31);
        if (rightEnd) row[(x + 1) >> 5] |= 1u << ((x + 1) & 31);
        lowestMarkedRow_ = std::min(lowestMarkedRow_, y);
        highestMarkedRow_ = std::max(highestMarkedRow_, y);
    };
    const int32_t first = static_cast<int32_t>(list.points.size());

    // The last pixel of the border before it returns: the first white neighbour clockwise from the
    // start direction (left of an outer border's first pixel, right of a hole's).
    const int startDirection = hole ? 0 : 4;
    const uint32_t n0 = neighbours(picture, x0, y0);
    int s = startDirection;
    do {
        s = (s - 1) & 7;
    } while (!((n0 >> s) & 1u) && s != startDirection);

    if (s == startDirection) {  // a lone pixel
        mark(x0, y0, true);
        list.points.push_back(cvPoint(x0, y0));
    } else {
        const int x1 = x0 + kStepX[s], y1 = y0 + kStepY[s];
        int x = x0, y = y0;
        int previous = s ^ 4;
        uint32_t n = n0;
        for (;;) {
            const uint8_t step = kNextSteps.step[n][s];
            s = step & 7;
            mark(x, y, (step & 8) != 0);
            if (s != previous) {
                list.points.push_back(cvPoint(x, y));
                previous = s;
            }
            const int nx = x + kStepX[s], ny = y + kStepY[s];
            if (nx == x0 && ny == y0 && x == x1 && y == y1) break;
            x = nx;
            y = ny;
            s = (s + 4) & 7;
            n = neighbours(picture, x, y);
        }
    }
    const int32_t count = static_cast<int32_t>(list.points.size()) - first;
    list.contours.push_back(ContourSpan{first, count, hole});
}

}  // namespace velsark
