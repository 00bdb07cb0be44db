// Blob identities: the nearest-first matching of this frame's centres to the previous frame's.
#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

namespace velsark {
namespace {

// Squared distance of two float centres, formed in double and kept as a float.
float squaredDistance(BlobPoint previous, BlobPoint current) {
    const double dx = static_cast<double>(current.x) - static_cast<double>(previous.x);
    const double dy = static_cast<double>(current.y) - static_cast<double>(previous.y);
    return static_cast<float>(dx * dx + dy * dy);
}

void fillDistances(const BlobPoint* previous, const BlobPoint* current, size_t P, size_t N,
                   std::vector<float>& distances) {
    distances.resize(P * N);
    for (size_t i = 0; i < P; ++i)
        for (size_t j = 0; j < N; ++j) distances[i * N + j] = squaredDistance(previous[i], current[j]);
}

// Where a pair ends up in the list that inserting pairs one by one would build (each before the first
// pair already there whose distance is greater or equal, by float comparison):
// - pairs with a distance come out sorted by distance, the later pair first among equal ones; a
//   not-a-number pair before them never stops them, so their order among themselves is that alone;
// - a not-a-number pair goes to the end at its turn, and the later pairs that pass it are exactly
//   those not greater than the largest distance inserted before it. So it sits just behind every
//   pair whose distance is at most that largest one, among such pairs in insertion order.
struct PairKey {
    bool behindSome;  // false for a not-a-number pair inserted before any pair with a distance
    float distance;   // own distance, or the largest distance inserted before a not-a-number pair
    bool notANumber;
    size_t tie;       // reversed insertion rank for pairs with a distance, the rank itself otherwise
    size_t pair;
};

bool before(const PairKey& a, const PairKey& b) {
    if (a.behindSome != b.behindSome) return b.behindSome;
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
    if (a.notANumber != b.notANumber) return b.notANumber;
    return a.tie < b.tie;
}

std::vector<PairKey> keysOf(const std::vector<float>& distances) {
    const size_t count = distances.size();
    std::vector<PairKey> keys(count);
    bool seenDistance = false;
    float largest = 0.0f;
    for (size_t t = 0; t < count; ++t) {
        const float d = distances[t];
        if (std::isnan(d)) {
            keys[t] = PairKey{seenDistance, largest, true, t, t};
        } else {
            keys[t] = PairKey{true, d, false, count - 1 - t, t};
            if (!seenDistance || largest < d) largest = d;
            seenDistance = true;
        }
    }
    return keys;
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

// The nearest-first walk without ordering all pairs. Every pair gets a 64-bit key whose order is the
// order of the pair list: the distance's order-keeping code in the high half (a not-a-number pair
// takes the code of the largest distance inserted before it, or 0 when there was none), then a
// not-a-number bit, then the insertion rank, reversed for pairs with a distance so that the later of
// two equal pairs comes first. Keys are unique, so each previous blob's pairs form one sorted stream;
// a heap that merges the streams of the previous blobs still free walks the whole list, skipping
// exactly what the list walk skips, while each stream is selected only a few keys ahead.
constexpr uint64_t kNotANumberBit = uint64_t{1} << 31;
constexpr uint64_t kRankMask = kNotANumberBit - 1;
constexpr size_t kMaxKeyedPairs = size_t{1} << 31;
constexpr size_t kFirstCandidates = 8;  // per previous blob; a stream that runs out takes twice as many

// The float's place in float order as an unsigned code, -0 and +0 alike; never 0 for a number.
uint64_t distanceCode(float d) {
    if (d == 0.0f) d = 0.0f;
    uint32_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// The insertion so far: the largest distance inserted, if any (what a later not-a-number pair sees).
struct InsertionState {
    bool seenDistance = false;
    float largest = 0.0f;
};

bool allFinite(const BlobPoint* points, size_t count) {
    for (size_t k = 0; k < count; ++k)
        if (!std::isfinite(points[k].x) || !std::isfinite(points[k].y)) return false;
    return true;
}

// One previous blob's candidates: keys [next, end) of the pool, in order; state is the insertion
// state before its first pair, for recomputing its keys.
struct Stream {
    size_t next = 0, end = 0;
    size_t width = kFirstCandidates;
    InsertionState state;
};

class NearestFirstWalk {
public:
    NearestFirstWalk(const BlobPoint* previous, const BlobPoint* current, size_t P, size_t N)
        : previous_(previous), current_(current), P_(P), N_(N), count_(P * N),
          finite_(allFinite(previous, P) && allFinite(current, N)), streams_(P) {
        if (finite_) splitCurrent();
    }

    // Assigns along the walk until every possible match is made; marks the matched current blobs.
    void run(const int32_t* previousIds, int32_t* currentIds, int32_t* matchIndex, std::vector<char>& currentFree) {
        startStreams();
        size_t matches = 0;
        const size_t possible = std::min(P_, N_);
        while (matches < possible && !heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<uint64_t>());
            const uint64_t key = heap_.back();
            heap_.pop_back();
            const size_t t = rankOf(key), i = t / N_, j = t - i * N_;
            if (currentFree[j]) {
                currentIds[j] = previousIds[i];
                matchIndex[j] = static_cast<int32_t>(i);
                currentFree[j] = 0;
                ++matches;
                continue;  // previous blob i is taken: its stream leaves the heap
            }
            Stream& stream = streams_[i];
            if (++stream.next == stream.end) extendStream(i, key, currentFree);
            if (stream.next != stream.end) pushHead(stream);
        }
    }

private:
    size_t rankOf(uint64_t key) const {
        const size_t low = static_cast<size_t>(key & kRankMask);
        return (key & kNotANumberBit) ? low : count_ - 1 - low;
    }

    // Finite centres: the current coordinates as doubles side by side, so that a row's distances
    // are formed in vector registers by the same double operations as squaredDistance; and the same
    // again sorted by x, for finding a blob's nearest partners without looking at the far ones.
    void splitCurrent() {
        coordinates_.resize(3 * N_);
        currentX_ = coordinates_.data();
        currentY_ = currentX_ + N_;
        sortedX_ = currentY_ + N_;
        indices_.resize(2 * N_);
        byX_ = indices_.data();
        rowBits_ = byX_ + N_;
        for (size_t j = 0; j < N_; ++j) {
            currentX_[j] = current_[j].x;
            currentY_[j] = current_[j].y;
        }
        for (size_t j = 0; j < N_; ++j) byX_[j] = static_cast<uint32_t>(j);
        std::sort(byX_, byX_ + N_, [&](uint32_t a, uint32_t b) { return currentX_[a] < currentX_[b]; });
        for (size_t k = 0; k < N_; ++k) sortedX_[k] = currentX_[byX_[k]];
    }

    // Finite centres give no not-a-number distance and no -0: a distance's float bits keep its
    // order, and its code is those bits with the top bit set.
    const uint32_t* distanceBitsOfRow(size_t i) {
        const double px = previous_[i].x, py = previous_[i].y;
        const double* cx = currentX_;
        const double* cy = currentY_;
        uint32_t* out = rowBits_;
        const size_t n = N_;  // a local bound: the stores below could otherwise alias the member
        for (size_t j = 0; j < n; ++j) {
            const double dx = cx[j] - px, dy = cy[j] - py;
            const float d = static_cast<float>(dx * dx + dy * dy);
            std::memcpy(&out[j], &d, sizeof d);
        }
        return out;
    }
    static uint64_t finiteKey(uint32_t bits, uint64_t reversedRank) {
        return (static_cast<uint64_t>(bits | 0x80000000u) << 32) | reversedRank;
    }

    // The keys of row i in current-index order; state is advanced over the row.
    const uint64_t* keysOfRow(size_t i, InsertionState& state) {
        const uint64_t reversedBase = count_ - 1 - i * N_;
        rowKeys_.resize(N_);
        uint64_t* out = rowKeys_.data();
        if (finite_) {
            const uint32_t* bits = distanceBitsOfRow(i);
            const size_t n = N_;
            for (size_t j = 0; j < n; ++j) out[j] = finiteKey(bits[j], reversedBase - j);
            return out;
        }
        const BlobPoint p = previous_[i];
        for (size_t j = 0; j < N_; ++j) {
            const float d = squaredDistance(p, current_[j]);
            if (std::isnan(d)) {
                const uint64_t code = state.seenDistance ? distanceCode(state.largest) : 0;
                out[j] = (code << 32) | kNotANumberBit | (i * N_ + j);
            } else {
                out[j] = (distanceCode(d) << 32) | (reversedBase - j);
                if (!state.seenDistance || state.largest < d) state.largest = d;
                state.seenDistance = true;
            }
        }
        return out;
    }

    void pushHead(const Stream& stream) {
        heap_.push_back(pool_[stream.next]);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<uint64_t>());
    }

    // Keeps the key if it is among the width smallest seen so far; best holds them sorted.
    static void keepIfAmongSmallest(uint64_t key, uint64_t* best, size_t width, size_t& held) {
        if (held == width && key >= best[width - 1]) return;
        size_t at = held < width ? held++ : width - 1;
        for (; at > 0 && best[at - 1] > key; --at) best[at] = best[at - 1];
        best[at] = key;
    }

    // Row i's width smallest keys, from the current blobs in x order outwards from the previous
    // blob's x, first to the right, then to the left. A pair's float distance is at least the float
    // of its dx squared (rounding keeps order), so once that exceeds the worst distance held, nothing
    // further out on that side can enter; an equal distance still can, by its rank.
    size_t smallestNearby(size_t i, uint64_t* best, size_t width) {
        const double px = previous_[i].x, py = previous_[i].y;
        const uint64_t reversedBase = count_ - 1 - i * N_;
        const size_t n = N_;
        size_t held = 0;
        float worst = std::numeric_limits<float>::infinity();
        auto beyondWorst = [&](double dx) { return held == width && static_cast<float>(dx * dx) > worst; };
        auto consider = [&](size_t k) {
            const uint32_t j = byX_[k];
            const double dx = currentX_[j] - px, dy = currentY_[j] - py;
            const float d = static_cast<float>(dx * dx + dy * dy);
            uint32_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            keepIfAmongSmallest(finiteKey(bits, reversedBase - j), best, width, held);
            if (held == width) {
                const uint32_t worstBits = static_cast<uint32_t>(best[width - 1] >> 32) & 0x7FFFFFFFu;
                std::memcpy(&worst, &worstBits, sizeof worst);
            }
        };
        const size_t start = static_cast<size_t>(std::lower_bound(sortedX_, sortedX_ + N_, px) - sortedX_);
        for (size_t k = start; k < n && !beyondWorst(sortedX_[k] - px); ++k) consider(k);
        for (size_t k = start; k > 0 && !beyondWorst(px - sortedX_[k - 1]); --k) consider(k - 1);
        return held;
    }

    // Row i's width smallest keys into best, sorted; answers how many there are.
    size_t smallestOfRow(size_t i, InsertionState& state, uint64_t* best, size_t width) {
        if (finite_) return smallestNearby(i, best, width);
        size_t held = 0;
        const uint64_t* keys = keysOfRow(i, state);
        for (size_t j = 0; j < N_; ++j) keepIfAmongSmallest(keys[j], best, width, held);
        return held;
    }

    // Every row's first few candidates.
    void startStreams() {
        const size_t width = std::min(kFirstCandidates, N_);
        pool_.resize(P_ * width);
        heap_.reserve(P_);
        InsertionState state;
        for (size_t i = 0; i < P_; ++i) {
            Stream& stream = streams_[i];
            stream.state = state;
            stream.next = i * width;
            stream.end = stream.next + smallestOfRow(i, state, pool_.data() + stream.next, width);
            if (stream.end != stream.next) pushHead(stream);
        }
    }

    // The next candidates of row i after the key last taken from it, among current blobs still free.
    void extendStream(size_t i, uint64_t last, const std::vector<char>& currentFree) {
        Stream& stream = streams_[i];
        InsertionState state = stream.state;
        const uint64_t* keys = keysOfRow(i, state);
        // Branch-free: every key is written, and kept by advancing past it.
        scratch_.resize(N_);
        size_t kept = 0;
        for (size_t j = 0; j < N_; ++j) {
            scratch_[kept] = keys[j];
            kept += static_cast<size_t>(currentFree[j] != 0 && keys[j] > last);
        }
        scratch_.resize(kept);
        stream.width = std::min(stream.width * 2, N_);
        if (scratch_.size() > stream.width) {
            std::nth_element(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(stream.width), scratch_.end());
            scratch_.resize(stream.width);
        }
        std::sort(scratch_.begin(), scratch_.end());
        stream.next = pool_.size();
        pool_.insert(pool_.end(), scratch_.begin(), scratch_.end());
        stream.end = pool_.size();
    }

    const BlobPoint* previous_;
    const BlobPoint* current_;
    size_t P_, N_, count_;
    bool finite_;
    // Finite centres only: one block of doubles and one of indices, each cut into its arrays.
    std::vector<double> coordinates_;
    double* currentX_ = nullptr;
    double* currentY_ = nullptr;
    double* sortedX_ = nullptr;  // current x in ascending order
    std::vector<uint32_t> indices_;
    uint32_t* byX_ = nullptr;  // current indices by ascending x
    uint32_t* rowBits_ = nullptr;
    std::vector<uint64_t> rowKeys_;  // made on first use
    std::vector<Stream> streams_;
    std::vector<uint64_t> pool_;
    std::vector<uint64_t> heap_;
    std::vector<uint64_t> scratch_;
};

}  // namespace

void orderPairs(const std::vector<float>& distances, std::vector<size_t>& order) {
    std::vector<PairKey> keys = keysOf(distances);
    std::sort(keys.begin(), keys.end(), before);
    order.resize(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].pair;
}

namespace {

// The walk over the fully ordered pair list, for tables too large for the keys' rank field.
void walkOrderedPairs(const BlobPoint* previous, const BlobPoint* current, size_t P, size_t N,
                      const int32_t* previousIds, int32_t* currentIds, int32_t* matchIndex,
                      std::vector<char>& currentFree) {
    std::vector<float> distances;
    fillDistances(previous, current, P, N, distances);
    std::vector<size_t> order;
    orderPairs(distances, order);
    std::vector<char> previousFree(P, 1);
    size_t matches = 0;
    const size_t possible = std::min(P, N);
    for (size_t k = 0; k < order.size() && matches < possible; ++k) {
        const size_t i = order[k] / N, j = order[k] % N;
        if (!previousFree[i] || !currentFree[j]) continue;
        currentIds[j] = previousIds[i];
        matchIndex[j] = static_cast<int32_t>(i);
        previousFree[i] = 0;
        currentFree[j] = 0;
        ++matches;
    }
}

}  // namespace

int matchBlobs(const BlobPoint* previous, const BlobPoint* current, int32_t previousCount, int32_t currentCount,
               const int32_t* previousIds, int32_t* currentIds, int32_t* matchIndex, int32_t& maxId, int32_t unique) {
    const size_t P = previousCount > 0 ? static_cast<size_t>(previousCount) : 0;
    const size_t N = currentCount > 0 ? static_cast<size_t>(currentCount) : 0;
    for (size_t j = 0; j < N; ++j) matchIndex[j] = -1;

    std::vector<char> currentFree(N, 1);
    if (P != 0 && N != 0) {
        if (P * N < kMaxKeyedPairs)
            NearestFirstWalk(previous, current, P, N).run(previousIds, currentIds, matchIndex, currentFree);
        else
            walkOrderedPairs(previous, current, P, N, previousIds, currentIds, matchIndex, currentFree);
    }

    if (N > P) assignNewIdentifiers(previousIds, P, N, currentIds, currentFree, maxId, unique);
    return 1;
}

}  // namespace velsark
