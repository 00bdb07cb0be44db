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
// 8 smallest, then, each time it runs out, twice as many (up to 64) of its next pairs with current
// blobs still free. A heap holds the heads of the streams of the previous blobs still free; when the
// smallest head's current blob is free, that pair is the list walk's next match, else its stream moves
// on. A stream is one previous blob's, and the heap holds one head per stream, so a stored key needs
// one index only: j in a stream, i in the heap. Keys are 64 bits whatever the size of the table.
//
// A stream's pairs. With finite centres, the current blobs in x order are searched outwards from the
// previous blob's x: a pair's distance is at least its dx², so each side stops at the first dx² above
// the worst key held. Otherwise the row's distances are formed in the order of t, since a NaN pair's
// key needs the largest distance before it.
//
// Cost: sorting the current blobs by x, then per previous blob the current blobs within the x reach
// of its nearest few, and log P per heap step: about 1 ms for P = N = 1000 random centres, where
// sorting all pairs takes 60 times as long. Memory: at most 120 keys per previous blob, never one per
// pair.
//
// How it fails. Nothing is approximated, so what gives is the time:
// - A NaN or infinite centre anywhere (the frame's own blobs never have one, since a blob encloses
//   area, but any caller's floats are taken as they come)
//   leaves no x order: every row is formed whole, P·N distances, and again at each refill.
// - Blobs that all want the same partners (the previous frame bunched far from the current one) run
//   their streams down: a refill per 64 taken partners, and a heap step per taken pair.
// - Large frames: a previous blob looks at every current blob in its x band, which spans the frame's
//   height, so half a million blobs take seconds.
// - Ties cost nothing: they are part of the key.
#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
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

constexpr size_t kFirstCandidates = 8;
constexpr size_t kMostCandidates = 64;

// One previous blob's candidates: keys [next, end) of the pool, in key order, inside its slice.
struct Stream {
    size_t begin = 0, capacity = 0;
    size_t next = 0, end = 0;
    InsertionState before;  // the insertion up to its row, for its NaN keys
};

class NearestFirstWalk {
public:
    NearestFirstWalk(const BlobPoint* previous, const BlobPoint* current, size_t P, size_t N)
        : previous_(previous), current_(current), P_(P), N_(N),
          searchByX_(allFinite(previous, P) && allFinite(current, N)), streams_(P) {
        if (searchByX_) sortCurrentByX();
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
                ++matches;
                continue;  // previous blob i is taken: its stream leaves the heap
            }
            if (++stream.next == stream.end) refill(i, key, currentFree);
            if (stream.next != stream.end) pushHead(i);
        }
    }

private:
    void sortCurrentByX() {
        byX_.resize(N_);
        for (size_t j = 0; j < N_; ++j) byX_[j] = static_cast<uint32_t>(j);
        std::sort(byX_.begin(), byX_.end(), [&](uint32_t a, uint32_t b) { return current_[a].x < current_[b].x; });
        sortedCurrent_.resize(N_);
        for (size_t k = 0; k < N_; ++k) sortedCurrent_[k] = current_[byX_[k]];
    }

    // Row i's width smallest keys above last among the free current blobs, into best in key order;
    // answers how many there are. state is the insertion before row i, and is moved past it.
    size_t candidates(size_t i, PairKey last, const std::vector<char>& currentFree, PairKey* best,
                      size_t width, InsertionState& state) const {
        if (searchByX_) return searchByX(i, last, currentFree, best, width);
        size_t held = 0;
        for (size_t j = 0; j < N_; ++j) {
            const PairKey key = keyOf(pairOrder(squaredDistance(previous_[i], current_[j]), state), j);
            if (currentFree[j] && key > last) keepIfAmongSmallest(key, best, width, held);
        }
        return held;
    }

    // The same among the current blobs in x order, outwards from the previous blob's x, first to the
    // right, then to the left. Finite centres give no NaN distance, so no key needs the insertion.
    size_t searchByX(size_t i, PairKey last, const std::vector<char>& currentFree, PairKey* best,
                     size_t width) const {
        const BlobPoint p = previous_[i];
        const double px = p.x;
        size_t held = 0;
        // The float of dx² is at most the pair's distance (rounding keeps order); an equal distance
        // can still enter, by its index.
        auto beyondWorst = [&](double dx) {
            return held == width && distanceOrder(static_cast<float>(dx * dx)) > orderOf(best[width - 1]);
        };
        auto consider = [&](size_t k) {
            const uint32_t j = byX_[k];
            if (!currentFree[j]) return;
            const PairKey key = keyOf(distanceOrder(squaredDistance(p, sortedCurrent_[k])), j);
            if (key > last) keepIfAmongSmallest(key, best, width, held);
        };
        const size_t start = static_cast<size_t>(
            std::lower_bound(sortedCurrent_.begin(), sortedCurrent_.end(), px,
                             [](const BlobPoint& c, double x) { return c.x < x; }) -
            sortedCurrent_.begin());
        for (size_t k = start; k < N_ && !beyondWorst(sortedCurrent_[k].x - px); ++k) consider(k);
        for (size_t k = start; k > 0 && !beyondWorst(px - sortedCurrent_[k - 1].x); --k) consider(k - 1);
        return held;
    }

    // Row i's head enters the heap keyed by its order and i.
    void pushHead(size_t i) {
        heap_.push_back(keyOf(orderOf(pool_[streams_[i].next]), i));
        std::push_heap(heap_.begin(), heap_.end(), std::greater<PairKey>());
    }

    // Every row's first candidates, the rows in order so that each knows the insertion before it.
    void startStreams(const std::vector<char>& currentFree) {
        const size_t width = std::min(kFirstCandidates, N_);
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
    bool searchByX_;
    std::vector<uint32_t> byX_;            // current indices by ascending x
    std::vector<BlobPoint> sortedCurrent_;  // current centres by ascending x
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
