// Blob identities: the bookkeeping before the blob loop, and the nearest-first matching of this
// frame's centres to the previous frame's.
#include "stages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

}  // namespace

void orderPairs(const std::vector<float>& distances, std::vector<size_t>& order) {
    std::vector<PairKey> keys = keysOf(distances);
    std::sort(keys.begin(), keys.end(), before);
    order.resize(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].pair;
}

int matchBlobs(const BlobPoint* previous, const BlobPoint* current, int32_t previousCount, int32_t currentCount,
               const int32_t* previousIds, int32_t* currentIds, int32_t* matchIndex, int32_t& maxId, int32_t unique) {
    const size_t P = previousCount > 0 ? static_cast<size_t>(previousCount) : 0;
    const size_t N = currentCount > 0 ? static_cast<size_t>(currentCount) : 0;
    for (size_t j = 0; j < N; ++j) matchIndex[j] = -1;

    std::vector<float> distances;
    fillDistances(previous, current, P, N, distances);
    std::vector<size_t> order;
    orderPairs(distances, order);

    std::vector<char> previousFree(P, 1), currentFree(N, 1);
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

    if (N > P) assignNewIdentifiers(previousIds, P, N, currentIds, currentFree, maxId, unique);
    return 1;
}

void saveIdentities(PluginInstance& instance) {
    const size_t previousCount = static_cast<size_t>(std::max(instance.prevBlobCount, 0));
    const size_t blobs = static_cast<size_t>(std::max(instance.blobCount, 0));
    instance.prevIds.resize(previousCount);
    instance.prevCentroids.resize(previousCount);
    if (instance.firstFrame) {
        instance.currIds.resize(blobs);
        for (size_t d = 0; d < blobs; ++d) instance.currIds[d] = static_cast<int32_t>(d);
        instance.currCentroids.resize(blobs);
    }
    // The current arrays still hold the previous frame's blobs; bounded by what they hold, so a
    // frame that was cut short before they were sized cannot make this read past them.
    const size_t saved = std::min({previousCount, instance.currIds.size(), instance.currCentroids.size()});
    for (size_t i = 0; i < saved; ++i) {
        instance.prevCentroids[i] = instance.currCentroids[i];
        instance.prevIds[i] = instance.currIds[i];
    }
    instance.currCentroids.resize(blobs);
    instance.currIds.resize(blobs);
}

void matchIdentities(PluginInstance& instance) {
    if (instance.firstFrame) return;
    const int32_t unique = truncateSetting(instance.params[kUniqueId].value.load());
    matchBlobs(instance.prevCentroids.data(), instance.currCentroids.data(), instance.prevBlobCount,
               instance.blobCount, instance.prevIds.data(), instance.currIds.data(), instance.matchIndex.data(),
               instance.maxId, unique);
}

}  // namespace velsark
