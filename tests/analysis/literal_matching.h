// The identity matching done literally, as the oracle of the fast one: the pair list built by one
// insertion after another, then walked nearest first. Shared by the matching's tests and by the
// comparison of whole frames with the OpenCV chain.
#pragma once

#include "velsark_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <list>
#include <numeric>
#include <vector>

namespace literal {

using velsark::BlobPoint;

// The pair list built literally: pairs in order (i, j), each inserted before the first
// pair already there whose distance is greater than or equal to its own, else at the end.
inline std::vector<size_t> insertionOrder(const std::vector<float>& distances) {
    std::list<size_t> list;
    for (size_t t = 0; t < distances.size(); ++t) {
        auto at = list.begin();
        while (at != list.end() && !(distances[*at] >= distances[t])) ++at;
        list.insert(at, t);
    }
    return {list.begin(), list.end()};
}

// The same list for distances that are all numbers, by sorting: ascending distance, and among equal
// distances the later pair first, which is where each insertion puts it. Fast enough for the frames
// of many blobs that the literal insertion (its cost grows with the square of the pairs) cannot take.
inline std::vector<size_t> sortedOrder(const std::vector<float>& distances) {
    std::vector<size_t> order(distances.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return distances[a] != distances[b] ? distances[a] < distances[b] : a > b;
    });
    return order;
}

// The whole matching done literally, on top of the literal pair list (or, when asked, its sorted twin
// for large tables without NaN).
struct LiteralResult {
    std::vector<int32_t> ids, match;
    int32_t maxId;
};
inline LiteralResult literalMatch(const std::vector<BlobPoint>& prev, const std::vector<BlobPoint>& curr,
                                  const std::vector<int32_t>& prevIds, int32_t maxId, int32_t unique,
                                  bool sortLargeTables = false) {
    const size_t P = prev.size(), N = curr.size();
    std::vector<float> d(P * N);
    for (size_t i = 0; i < P; ++i)
        for (size_t j = 0; j < N; ++j) {
            const double dx = double(curr[j].x) - double(prev[i].x), dy = double(curr[j].y) - double(prev[i].y);
            d[i * N + j] = float(dx * dx + dy * dy);
        }
    LiteralResult r{std::vector<int32_t>(N, -777), std::vector<int32_t>(N, -1), maxId};
    std::vector<bool> pf(P, true), cf(N, true);
    const bool large = sortLargeTables && d.size() > 2000 && std::none_of(d.begin(), d.end(), [](float v) { return std::isnan(v); });
    for (size_t t : large ? sortedOrder(d) : insertionOrder(d)) {
        const size_t i = t / N, j = t % N;
        if (pf[i] && cf[j]) {
            r.ids[j] = prevIds[i];
            r.match[j] = int32_t(i);
            pf[i] = cf[j] = false;
        }
    }
    if (N > P) {
        int32_t start = 0;
        for (int32_t id : prevIds) if (id > start) start = id;
        if (unique) { if (r.maxId > start) start = r.maxId; } else r.maxId = start;
        for (size_t j = 0; j < N; ++j)
            if (cf[j]) { r.ids[j] = ++start; r.maxId = start; }
    }
    return r;
}

}  // namespace literal
