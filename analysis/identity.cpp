// Blob identities: the nearest-first matching of this frame's centres to the previous frame's.
//
// The matching. Previous blob i and current blob j (P and N of them) form pair t = i·N + j, whose
// distance is the squared distance of their centres, formed in double and kept as a float. The pairs
// are put in a list one by one in the order of t, each before the first pair already there whose
// distance is greater or equal, else at the end. Walking the list from the start, a pair whose two
// blobs are both still free matches them; current blobs left free get new identifiers.
//
// The tie rule. The list comes out sorted by distance, and among equal distances the later pair comes
// first: the higher i, then the higher j. A NaN distance compares false both ways: such a pair goes to
// the end at its turn, and the later pairs that pass it are exactly those whose distance is at most
// the largest distance put in before it. So the list is in the order of this key, field by field:
//     a distance d:  (d,       0, i reversed, j reversed)
//     a NaN:         (largest, 1, i, j)          largest: of the distances before it; below 0 if none
//
// The walk without the list. Each previous blob gives a stream of its pairs in key order: at first its
// smallest, then, each time it runs out, twice as many (up to 8) of its next pairs with current blobs
// still free. A heap holds the heads of the streams of the previous blobs still free; when the
// smallest head's current blob is free, that pair is the list walk's next match, else its stream moves
// on. A stream is one previous blob's, and the heap holds one head per stream, so a stored key needs
// one index only: j in a stream, i in the heap. Keys are 64 bits whatever the size of the table.
//
// A stream's pairs. With finite centres, the current blobs are put in a grid of about two to a cell,
// and a previous blob's candidates are searched ring by ring of cells around its own. A cell whose
// box (that of the centres in it) lies farther than the worst key held is passed by, and the search
// ends when everything beyond the rings searched lies farther: those bounds come from the centres
// themselves (the nearest centre of all the columns, or rows, beyond), computed as the distances are,
// so rounding never lets a pair through that the literal list would put earlier. Otherwise the row's
// distances are formed in the order of t, since a NaN pair's key needs the largest distance before it.
//
// Cost: the grid in one pass over the current blobs, then per previous blob the few cells around it
// and log P per heap step. A stream starts with its one nearest pair, the common case of blobs that
// move a little between frames: 0.14 ms for 1000 such blobs, 0.5 ms for P = N = 1000 independent
// random centres, where sorting all pairs takes 200 times as long. Matched current blobs leave their
// cells' free parts, so a search never looks at them again. Memory: at most 15 keys per previous
// blob, never one per pair.
//
// How it fails. Nothing is approximated, so what gives is the time:
// - A NaN or infinite centre anywhere (the frame's own blobs never have one, since a blob encloses
//   area, but any caller's floats are taken as they come) leaves no grid: every row is formed whole,
//   P·N distances, and again at each refill.
// - Blobs that all want the same partners (the previous frame bunched far from the current one) run
//   their streams down: a refill per 8 taken partners, a heap step per taken pair, and rings that
//   widen over cells already taken.
// - Centres bunched into a few cells among many empty ones (a tight cluster and a few outliers): the
//   cluster's cells hold many blobs each, and every search goes through them.
// - Ties cost nothing: they are part of the key.
#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace velsark {
namespace {

// Squared distance of two float centres, formed in double and kept as a float: +0 or more, or NaN.
float squaredDistance(BlobPoint previous, BlobPoint current) {
    const double dx = static_cast<double>(current.x) - static_cast<double>(previous.x);
    const double dy = static_cast<double>(current.y) - static_cast<double>(previous.y);
    return static_cast<float>(dx * dx + dy * dy);
}

// The bits of a float from +0 to +inf keep its order; 1 is added to keep 0 for "below every distance".
uint64_t distanceCode(float d) {
    uint32_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return uint64_t{bits} + 1;
}

// The insertion so far: the code of the largest distance put in, 0 while there is none.
struct InsertionState {
    uint64_t largestCode = 0;
};

// A key's leading fields, (distance, NaN bit), as one number of 32 bits.
uint64_t distanceOrder(float d) { return distanceCode(d) << 1; }
uint64_t pairOrder(float d, InsertionState& state) {
    if (std::isnan(d)) return state.largestCode << 1 | 1;
    state.largestCode = std::max(state.largestCode, distanceCode(d));
    return distanceOrder(d);
}

// A key: the order, then 31 bits of index (i or j, both below 2^31), reversed for a distance.
using PairKey = uint64_t;
constexpr uint64_t kIndexMask = (uint64_t{1} << 31) - 1;
constexpr PairKey kBelowEveryPair = 0;

PairKey keyOf(uint64_t order, size_t index) { return order << 31 | ((order & 1) ? index : kIndexMask - index); }
uint64_t orderOf(PairKey key) { return key >> 31; }
size_t indexOf(PairKey key) {
    const uint64_t low = key & kIndexMask;
    return static_cast<size_t>((orderOf(key) & 1) ? low : kIndexMask - low);
}

// New identifiers count up in two's complement, so an identifier at the top of the range wraps
// instead of overflowing.
int32_t nextIdentifier(int32_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id) + 1u); }

void assignNewIdentifiers(const int32_t* previousIds, size_t P, size_t N, int32_t* currentIds,
                          const std::vector<char>& currentFree, int32_t& maxId, int32_t unique) {
    int32_t start = 0;
    for (size_t i = 0; i < P; ++i)
        if (previousIds[i] > start) start = previousIds[i];
    if (unique != 0) {
        if (maxId > start) start = maxId;
    } else {
        maxId = start;
    }
    for (size_t j = 0; j < N; ++j) {
        if (!currentFree[j]) continue;
        start = nextIdentifier(start);
        currentIds[j] = start;
        maxId = start;
    }
}

bool allFinite(const BlobPoint* points, size_t count) {
    for (size_t k = 0; k < count; ++k)
        if (!std::isfinite(points[k].x) || !std::isfinite(points[k].y)) return false;
    return true;
}

// Keeps the key if it is among the width smallest seen so far; best holds them in key order.
void keepIfAmongSmallest(PairKey key, PairKey* best, size_t width, size_t& held) {
    if (held == width && key >= best[width - 1]) return;
    size_t at = held < width ? held++ : width - 1;
    for (; at > 0 && best[at - 1] > key; --at) best[at] = best[at - 1];
    best[at] = key;
}

// A lower bound, as a distance order, on the distance from p of any centre whose x (or y) lies at
// `edge` or beyond it, away from p: the one-axis distance, formed and rounded as distances are, so
// that rounding keeps the order. An edge of +-infinity (nothing there) bounds nothing in.
uint64_t axisBound(double p, double edge) {
    const double d = edge > p ? edge - p : p - edge;
    return distanceOrder(static_cast<float>(d * d));
}

// The current centres in a grid of cells, about two to a cell, for finding a previous blob's nearest
// free partners. Everything a bound is made of is a centre's own coordinate.
class CurrentGrid {
public:
    CurrentGrid(const BlobPoint* current, size_t N) : cellOf_(N), positionOf_(N) {
        float minX = current[0].x, maxX = minX, minY = current[0].y, maxY = minY;
        for (size_t j = 1; j < N; ++j) {
            minX = std::min(minX, current[j].x);
            maxX = std::max(maxX, current[j].x);
            minY = std::min(minY, current[j].y);
            maxY = std::max(maxY, current[j].y);
        }
        const double width = double(maxX) - minX, height = double(maxY) - minY;
        const double cells = std::max(1.0, double(N) / kBlobsPerCell);
        // Square cells where both sides have extent; one row or column where one has none.
        if (width > 0 && height > 0) {
            cols_ = static_cast<int>(std::clamp(std::round(std::sqrt(cells * width / height)), 1.0, double(kMaxSide)));
            rows_ = static_cast<int>(std::clamp(std::ceil(cells / cols_), 1.0, double(kMaxSide)));
        } else {
            cols_ = width > 0 ? static_cast<int>(std::min(cells, double(kMaxSide))) : 1;
            rows_ = height > 0 ? static_cast<int>(std::min(cells, double(kMaxSide))) : 1;
        }
        minX_ = minX;
        minY_ = minY;
        scaleX_ = width > 0 ? cols_ / width : 0.0;
        scaleY_ = height > 0 ? rows_ / height : 0.0;

        const size_t cellCount = static_cast<size_t>(cols_) * static_cast<size_t>(rows_);
        start_.assign(cellCount + 1, 0);
        for (size_t j = 0; j < N; ++j) {
            cellOf_[j] = static_cast<uint32_t>(cellAt(current[j]));
            ++start_[cellOf_[j] + 1];
        }
        for (size_t c = 0; c < cellCount; ++c) start_[c + 1] += start_[c];
        free_.resize(cellCount);
        for (size_t c = 0; c < cellCount; ++c) free_[c] = start_[c + 1] - start_[c];
        order_.resize(N);
        points_.resize(N);
        std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
        for (size_t j = 0; j < N; ++j) {
            const uint32_t at = fill[cellOf_[j]]++;
            order_[at] = static_cast<uint32_t>(j);
            points_[at] = current[j];
            positionOf_[j] = at;
        }
        boxes_.resize(cellCount);
        for (size_t c = 0; c < cellCount; ++c) boxes_[c] = boxOf(start_[c], start_[c + 1]);
        // The nearest x of the columns from c on, and before c; the same for rows.
        const float inf = std::numeric_limits<float>::infinity();
        columnsFrom_.assign(static_cast<size_t>(cols_) + 1, inf);
        columnsBefore_.assign(static_cast<size_t>(cols_) + 1, -inf);
        rowsFrom_.assign(static_cast<size_t>(rows_) + 1, inf);
        rowsBefore_.assign(static_cast<size_t>(rows_) + 1, -inf);
        for (size_t c = 0; c < cellCount; ++c) {
            if (start_[c] == start_[c + 1]) continue;
            const size_t col = c % static_cast<size_t>(cols_), row = c / static_cast<size_t>(cols_);
            columnsFrom_[col] = std::min(columnsFrom_[col], boxes_[c].minX);
            columnsBefore_[col + 1] = std::max(columnsBefore_[col + 1], boxes_[c].maxX);
            rowsFrom_[row] = std::min(rowsFrom_[row], boxes_[c].minY);
            rowsBefore_[row + 1] = std::max(rowsBefore_[row + 1], boxes_[c].maxY);
        }
        for (int k = cols_ - 1; k >= 0; --k) columnsFrom_[size_t(k)] = std::min(columnsFrom_[size_t(k)], columnsFrom_[size_t(k) + 1]);
        for (int k = 1; k <= cols_; ++k) columnsBefore_[size_t(k)] = std::max(columnsBefore_[size_t(k)], columnsBefore_[size_t(k) - 1]);
        for (int k = rows_ - 1; k >= 0; --k) rowsFrom_[size_t(k)] = std::min(rowsFrom_[size_t(k)], rowsFrom_[size_t(k) + 1]);
        for (int k = 1; k <= rows_; ++k) rowsBefore_[size_t(k)] = std::max(rowsBefore_[size_t(k)], rowsBefore_[size_t(k) - 1]);
    }

    // Current blob j is matched: out of its cell's free part, the cell's box kept (still a bound).
    void take(size_t j) {
        const uint32_t c = cellOf_[j];
        const uint32_t at = positionOf_[j], lastFree = start_[c] + --free_[c];
        const uint32_t other = order_[lastFree];
        std::swap(order_[at], order_[lastFree]);
        std::swap(points_[at], points_[lastFree]);
        positionOf_[other] = at;
        positionOf_[j] = lastFree;
    }

    // The width smallest keys above `last` of p's pairs with the free current blobs, into best in key
    // order; answers how many there are.
    size_t nearest(BlobPoint p, PairKey last, PairKey* best, size_t width) const {
        const int qc = columnOf(p.x), qr = rowOf(p.y);
        size_t held = 0;
        auto worst = [&] { return orderOf(best[width - 1]); };
        for (int k = 0;; ++k) {
            const int c0 = qc - k, c1 = qc + k, r0 = qr - k, r1 = qr + k;
            for (int row = std::max(r0, 0); row <= std::min(r1, rows_ - 1); ++row) {
                if (row == r0 || row == r1) {
                    for (int col = std::max(c0, 0); col <= std::min(c1, cols_ - 1); ++col)
                        searchCell(cellIndex(col, row), p, last, best, width, held);
                } else {
                    if (c0 >= 0) searchCell(cellIndex(c0, row), p, last, best, width, held);
                    if (c1 < cols_ && c1 != c0) searchCell(cellIndex(c1, row), p, last, best, width, held);
                }
            }
            if (c0 <= 0 && c1 >= cols_ - 1 && r0 <= 0 && r1 >= rows_ - 1) break;  // every cell searched
            if (held == width && beyondRing(p, qc, qr, k) > worst()) break;
        }
        return held;
    }

private:
    static constexpr double kBlobsPerCell = 2.0;

    size_t cellIndex(int col, int row) const {
        return static_cast<size_t>(row) * static_cast<size_t>(cols_) + static_cast<size_t>(col);
    }

    // Cell c's free blobs into the best keys, unless the cell lies beyond the worst one held.
    void searchCell(size_t c, BlobPoint p, PairKey last, PairKey* best, size_t width, size_t& held) const {
        if (free_[c] == 0) return;
        if (held == width && boxBound(boxes_[c], p) > orderOf(best[width - 1])) return;
        for (uint32_t at = start_[c], end = start_[c] + free_[c]; at < end; ++at) {
            const PairKey key = keyOf(distanceOrder(squaredDistance(p, points_[at])), order_[at]);
            if (key > last) keepIfAmongSmallest(key, best, width, held);
        }
    }
    static constexpr int kMaxSide = 4096;

    struct Box {
        float minX, maxX, minY, maxY;
    };

    int columnOf(float x) const { return std::clamp(static_cast<int>(std::floor((double(x) - minX_) * scaleX_)), 0, cols_ - 1); }
    int rowOf(float y) const { return std::clamp(static_cast<int>(std::floor((double(y) - minY_) * scaleY_)), 0, rows_ - 1); }
    int cellAt(BlobPoint q) const { return rowOf(q.y) * cols_ + columnOf(q.x); }

    Box boxOf(uint32_t from, uint32_t to) const {
        const float inf = std::numeric_limits<float>::infinity();
        Box b{inf, -inf, inf, -inf};
        for (uint32_t at = from; at < to; ++at) {
            b.minX = std::min(b.minX, points_[at].x);
            b.maxX = std::max(b.maxX, points_[at].x);
            b.minY = std::min(b.minY, points_[at].y);
            b.maxY = std::max(b.maxY, points_[at].y);
        }
        return b;
    }

    // The distance from p to the box, each axis formed as the distances are.
    static uint64_t boxBound(const Box& b, BlobPoint p) {
        const double px = p.x, py = p.y;
        const double dx = px < b.minX ? b.minX - px : (px > b.maxX ? px - b.maxX : 0.0);
        const double dy = py < b.minY ? b.minY - py : (py > b.maxY ? py - b.maxY : 0.0);
        return distanceOrder(static_cast<float>(dx * dx + dy * dy));
    }

    // A bound on every centre outside rings 0 .. k around cell (qc, qr): those lie in the columns
    // beyond the ring on either side or in the rows beyond it.
    uint64_t beyondRing(BlobPoint p, int qc, int qr, int k) const {
        uint64_t bound = ~uint64_t{0};
        if (qc + k + 1 < cols_) bound = std::min(bound, sideBound(p.x, columnsFrom_[size_t(qc + k + 1)]));
        if (qc - k - 1 >= 0) bound = std::min(bound, sideBound(p.x, columnsBefore_[size_t(qc - k)]));
        if (qr + k + 1 < rows_) bound = std::min(bound, sideBound(p.y, rowsFrom_[size_t(qr + k + 1)]));
        if (qr - k - 1 >= 0) bound = std::min(bound, sideBound(p.y, rowsBefore_[size_t(qr - k)]));
        return bound;
    }
    // An edge at infinity holds no centre: nothing to bound.
    static uint64_t sideBound(float p, float edge) {
        return std::isinf(edge) ? ~uint64_t{0} : axisBound(p, edge);
    }

    int cols_ = 1, rows_ = 1;
    double minX_ = 0, minY_ = 0, scaleX_ = 0, scaleY_ = 0;
    std::vector<uint32_t> cellOf_;
    std::vector<uint32_t> positionOf_;  // where each current blob is in order_
    // Cell c's blobs are at start_[c] .. start_[c + 1] of order_, the free ones first (free_[c] of them).
    std::vector<uint32_t> start_;
    std::vector<uint32_t> order_;   // current indices by cell
    std::vector<BlobPoint> points_; // their centres, in the same order
    std::vector<uint32_t> free_;    // free blobs per cell
    std::vector<Box> boxes_;
    std::vector<float> columnsFrom_, columnsBefore_, rowsFrom_, rowsBefore_;
};

constexpr size_t kWholeRowsUpTo = 32;
constexpr size_t kFirstCandidates = 1;
constexpr size_t kMostCandidates = 8;

// One previous blob's candidates: keys [next, end) of the pool, in key order, inside its slice.
struct Stream {
    size_t begin = 0, capacity = 0;
    size_t next = 0, end = 0;
    InsertionState before;  // the insertion up to its row, for its NaN keys
};

class NearestFirstWalk {
public:
    NearestFirstWalk(const BlobPoint* previous, const BlobPoint* current, size_t P, size_t N)
        : previous_(previous), current_(current), P_(P), N_(N), streams_(P) {
        // A handful of current blobs is searched faster whole than through a grid.
        if (N > kWholeRowsUpTo && allFinite(previous, P) && allFinite(current, N)) grid_.emplace(current, N);
    }

    // Matches along the walk until every possible match is made; marks the matched current blobs.
    void run(const int32_t* previousIds, int32_t* currentIds, int32_t* matchIndex, std::vector<char>& currentFree) {
        startStreams(currentFree);
        size_t matches = 0;
        const size_t possible = std::min(P_, N_);
        while (matches < possible && !heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<PairKey>());
            const size_t i = indexOf(heap_.back());
            heap_.pop_back();
            Stream& stream = streams_[i];
            const PairKey key = pool_[stream.next];
            const size_t j = indexOf(key);
            if (currentFree[j]) {
                currentIds[j] = previousIds[i];
                matchIndex[j] = static_cast<int32_t>(i);
                currentFree[j] = 0;
                if (grid_) grid_->take(j);
                ++matches;
                continue;  // previous blob i is taken: its stream leaves the heap
            }
            if (++stream.next == stream.end) refill(i, key, currentFree);
            if (stream.next != stream.end) pushHead(i);
        }
    }

private:
    // Row i's width smallest keys above last among the free current blobs, into best in key order;
    // answers how many there are. state is the insertion before row i, and is moved past it.
    size_t candidates(size_t i, PairKey last, const std::vector<char>& currentFree, PairKey* best,
                      size_t width, InsertionState& state) const {
        if (grid_) return grid_->nearest(previous_[i], last, best, width);
        size_t held = 0;
        for (size_t j = 0; j < N_; ++j) {
            const PairKey key = keyOf(pairOrder(squaredDistance(previous_[i], current_[j]), state), j);
            if (currentFree[j] && key > last) keepIfAmongSmallest(key, best, width, held);
        }
        return held;
    }

    // Row i's head enters the heap keyed by its order and i.
    void pushHead(size_t i) {
        heap_.push_back(keyOf(orderOf(pool_[streams_[i].next]), i));
        std::push_heap(heap_.begin(), heap_.end(), std::greater<PairKey>());
    }

    // Every row's first candidates, the rows in order so that each knows the insertion before it.
    void startStreams(const std::vector<char>& currentFree) {
        // A whole row costs the same for one candidate as for several: take several at once.
        const size_t width = std::min(grid_ ? kFirstCandidates : kMostCandidates, N_);
        pool_.resize(P_ * width);
        heap_.reserve(P_);
        InsertionState state;
        for (size_t i = 0; i < P_; ++i) {
            Stream& stream = streams_[i];
            stream.before = state;
            stream.begin = stream.next = i * width;
            stream.capacity = width;
            stream.end = stream.begin + candidates(i, kBelowEveryPair, currentFree, &pool_[stream.begin], width, state);
            if (stream.next != stream.end) pushHead(i);
        }
    }

    // Row i's next candidates after the key last taken from it, twice as many as before up to the
    // most; a larger slice is taken from the end of the pool.
    void refill(size_t i, PairKey last, const std::vector<char>& currentFree) {
        Stream& stream = streams_[i];
        const size_t width = std::min({2 * stream.capacity, N_, kMostCandidates});
        if (width > stream.capacity) {
            stream.begin = pool_.size();
            stream.capacity = width;
            pool_.resize(pool_.size() + width);
        }
        InsertionState state = stream.before;
        stream.next = stream.begin;
        stream.end = stream.begin + candidates(i, last, currentFree, &pool_[stream.begin], stream.capacity, state);
    }

    const BlobPoint* previous_;
    const BlobPoint* current_;
    size_t P_, N_;
    std::optional<CurrentGrid> grid_;  // finite centres only
    std::vector<Stream> streams_;
    std::vector<PairKey> pool_;
    std::vector<PairKey> heap_;
};

}  // namespace

int matchBlobs(const BlobPoint* previous, const BlobPoint* current, int32_t previousCount, int32_t currentCount,
               const int32_t* previousIds, int32_t* currentIds, int32_t* matchIndex, int32_t& maxId, int32_t unique) {
    const size_t P = previousCount > 0 ? static_cast<size_t>(previousCount) : 0;
    const size_t N = currentCount > 0 ? static_cast<size_t>(currentCount) : 0;
    for (size_t j = 0; j < N; ++j) matchIndex[j] = -1;

    std::vector<char> currentFree(N, 1);
    if (P != 0 && N != 0) NearestFirstWalk(previous, current, P, N).run(previousIds, currentIds, matchIndex, currentFree);

    if (N > P) assignNewIdentifiers(previousIds, P, N, currentIds, currentFree, maxId, unique);
    return 1;
}

}  // namespace velsark
