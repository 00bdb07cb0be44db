// Identity matching: the worked identifier tables, the assignments checked against the literal
// one-by-one insertion on random tables full of ties and not-a-number distances, and geometric cases
// too large for the literal insertion (blobs that all want the same partners, 2^33 pairs).
#include "literal_matching.h"
#include "stages.h"
#include "velsark_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

using velsark::BlobPoint;
using literal::literalMatch;
using literal::LiteralResult;

struct Matched {
    std::vector<int32_t> ids, match;
    int32_t maxId;
};
Matched match(const std::vector<BlobPoint>& prev, const std::vector<BlobPoint>& curr,
              const std::vector<int32_t>& prevIds, int32_t maxId, int32_t unique) {
    Matched m{std::vector<int32_t>(curr.size(), -777), std::vector<int32_t>(curr.size(), 55), maxId};
    EXPECT_EQ(velsark::matchBlobs(prev.data(), curr.data(), int32_t(prev.size()), int32_t(curr.size()), prevIds.data(),
                                  m.ids.data(), m.match.data(), m.maxId, unique),
              1);
    return m;
}

TEST(MatchBlobs, SlightlyMovedBlobsKeepTheirIdentifiers) {
    const std::vector<BlobPoint> prev{{0.1f, 0.1f}, {-0.2f, 0.3f}, {0.4f, -0.4f}};
    const std::vector<BlobPoint> curr{{0.41f, -0.39f}, {0.11f, 0.1f}, {-0.2f, 0.31f}};
    const Matched m = match(prev, curr, {0, 1, 2}, 0, 0);
    EXPECT_EQ(m.ids, (std::vector<int32_t>{2, 0, 1}));
    EXPECT_EQ(m.match, (std::vector<int32_t>{2, 0, 1}));
    EXPECT_EQ(m.maxId, 0);
}

TEST(MatchBlobs, EqualDistancesFavourTheHigherIndex) {
    // One current blob halfway between two previous ones: the higher previous index wins.
    Matched m = match({{-0.1f, 0.0f}, {0.1f, 0.0f}}, {{0.0f, 0.0f}}, {5, 9}, 0, 0);
    EXPECT_EQ(m.ids, (std::vector<int32_t>{9}));
    EXPECT_EQ(m.match, (std::vector<int32_t>{1}));
    // Two current blobs equally far from one previous blob: the higher current index takes it.
    m = match({{0.0f, 0.0f}}, {{-0.1f, 0.0f}, {0.1f, 0.0f}}, {4}, 0, 0);
    EXPECT_EQ(m.ids, (std::vector<int32_t>{5, 4}));
    EXPECT_EQ(m.match, (std::vector<int32_t>{-1, 0}));
    EXPECT_EQ(m.maxId, 5);
}

TEST(MatchBlobs, AFarNewBlobTakesTheIdentifierOfTheOneThatIsGone) {
    const Matched m = match({{0.0f, 0.0f}, {0.2f, 0.2f}}, {{0.01f, 0.0f}, {-0.45f, -0.45f}}, {3, 6}, 0, 0);
    EXPECT_EQ(m.ids, (std::vector<int32_t>{3, 6}));
    EXPECT_EQ(m.match, (std::vector<int32_t>{0, 1}));
}

TEST(MatchBlobs, NewIdentifiersContinueAboveThePreviousOnesOrAboveMaxId) {
    const std::vector<BlobPoint> prev{{0.0f, 0.0f}, {0.3f, 0.3f}};
    const std::vector<BlobPoint> curr{{-0.4f, 0.4f}, {0.0f, 0.01f}, {0.4f, -0.4f}, {0.3f, 0.31f}};
    Matched m = match(prev, curr, {3, 7}, 20, 0);
    EXPECT_EQ(m.ids, (std::vector<int32_t>{8, 3, 9, 7}));
    EXPECT_EQ(m.maxId, 9);  // overwritten by the previous frame's largest, then raised by the new ones
    m = match(prev, curr, {3, 7}, 20, 1);
    EXPECT_EQ(m.ids, (std::vector<int32_t>{21, 3, 22, 7}));
    EXPECT_EQ(m.maxId, 22);
    // Fewer current blobs than previous: nothing new, maxId untouched even with "Unique ID" off.
    m = match(prev, {{0.3f, 0.3f}}, {3, 7}, 20, 0);
    EXPECT_EQ(m.ids, (std::vector<int32_t>{7}));
    EXPECT_EQ(m.maxId, 20);
}

TEST(MatchBlobs, EmptySidesMatchNothing) {
    Matched m = match({}, {{0.1f, 0.1f}, {0.2f, 0.2f}}, {}, 0, 0);
    EXPECT_EQ(m.ids, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(m.match, (std::vector<int32_t>{-1, -1}));
    m = match({}, {{0.1f, 0.1f}}, {}, 12, 1);
    EXPECT_EQ(m.ids, (std::vector<int32_t>{13}));
    m = match({{0.1f, 0.1f}}, {}, {4}, 12, 0);
    EXPECT_TRUE(m.ids.empty());
    EXPECT_EQ(m.maxId, 12);
}

// Centres on a coarse grid give equal distances everywhere. A share of them gets an odd coordinate:
// a NaN makes its blob's pairs all NaN; an infinity gives NaN only against an infinity of the same
// sign on the same axis (infinity minus infinity) and an infinite distance against the rest.
BlobPoint randomCentre(std::mt19937& rng, double oddShare) {
    std::uniform_int_distribution<int> grid(-2, 2), kind(0, 5);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    BlobPoint p{0.1f * float(grid(rng)), 0.1f * float(grid(rng))};
    if (std::bernoulli_distribution(oddShare)(rng)) {
        const float odd[] = {inf, inf, -inf, -inf, nan, nan};
        (rng() % 2 ? p.x : p.y) = odd[kind(rng)];
    }
    return p;
}

// The fast matching gives exactly the identifiers, matches and highest identifier of the literal one.
void expectLiteralMatching(const std::vector<BlobPoint>& prev, const std::vector<BlobPoint>& curr,
                           const std::vector<int32_t>& prevIds, int32_t maxId, int32_t unique) {
    const LiteralResult want = literalMatch(prev, curr, prevIds, maxId, unique);
    const Matched got = match(prev, curr, prevIds, maxId, unique);
    ASSERT_EQ(got.ids, want.ids);
    ASSERT_EQ(got.match, want.match);
    ASSERT_EQ(got.maxId, want.maxId);
}

TEST(MatchBlobs, AgreesWithTheLiteralMatchingOnSmallTablesFullOfTiesAndNaNs) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> count(0, 9), id(0, 30);
    for (double oddShare : {0.0, 0.05, 0.15, 0.3, 0.9}) {
        for (int round = 0; round < 800; ++round) {
            std::vector<BlobPoint> prev(size_t(count(rng))), curr(size_t(count(rng)));
            for (BlobPoint& p : prev) p = randomCentre(rng, oddShare);
            for (BlobPoint& p : curr) p = randomCentre(rng, oddShare);
            std::vector<int32_t> prevIds(prev.size());
            for (int32_t& v : prevIds) v = id(rng);
            const int32_t maxId = id(rng);
            SCOPED_TRACE("odd share " + std::to_string(oddShare) + ", round " + std::to_string(round));
            expectLiteralMatching(prev, curr, prevIds, maxId, round % 2);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    // Hand-made corners: a NaN row before any distance, NaN pairs between equal distances (infinite x
    // on both sides), infinite distances tied with each other, and a table of NaNs only.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Corner {
        std::vector<BlobPoint> prev, curr;
    };
    for (const Corner& c : std::vector<Corner>{
             {{{nan, 0.0f}, {0.0f, 0.0f}, {0.2f, 0.0f}}, {{0.1f, 0.0f}, {0.1f, 0.0f}, {0.3f, 0.0f}}},
             {{{0.0f, 0.0f}, {inf, 0.0f}, {0.0f, 0.2f}}, {{0.0f, 0.1f}, {inf, 0.1f}, {0.0f, 0.1f}, {inf, 0.0f}}},
             {{{inf, 0.0f}, {-inf, 0.0f}, {0.0f, inf}}, {{0.0f, 0.0f}, {inf, 1.0f}, {0.0f, -inf}, {1.0f, 1.0f}}},
             {{{0.0f, 0.0f}, {0.0f, 0.0f}}, {{0.0f, nan}, {0.0f, 0.0f}, {nan, 0.0f}}},
             {{{nan, nan}, {nan, 0.0f}}, {{nan, nan}, {0.0f, nan}, {nan, 1.0f}}}}) {
        std::vector<int32_t> prevIds(c.prev.size());
        for (size_t i = 0; i < prevIds.size(); ++i) prevIds[i] = int32_t(10 + i);
        expectLiteralMatching(c.prev, c.curr, prevIds, 0, 0);
    }
}

// Frames large enough that blobs run through their first few candidates and fetch more: centres on a
// 5 x 5 grid, so many blobs share a spot and ties are everywhere; every fourth frame has centres
// anywhere instead, and every fourth the odd infinite or NaN coordinate.
TEST(MatchBlobs, AgreesWithTheLiteralMatchingOnLargerFramesFullOfTies) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> count(10, 60), id(0, 1000);
    for (int round = 0; round < 40; ++round) {
        const bool oddCoordinates = round % 4 == 3, anywhere = round % 4 == 1;
        std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
        auto centre = [&] {
            if (oddCoordinates) return randomCentre(rng, 0.15);
            if (anywhere) return BlobPoint{unit(rng), unit(rng)};
            return BlobPoint{0.1f * float(rng() % 5), 0.1f * float(rng() % 5)};
        };
        std::vector<BlobPoint> prev(size_t(count(rng))), curr(size_t(count(rng)));
        for (BlobPoint& p : prev) p = centre();
        for (BlobPoint& p : curr) p = centre();
        std::vector<int32_t> prevIds(prev.size());
        for (int32_t& v : prevIds) v = id(rng);
        const int32_t maxId = id(rng);
        SCOPED_TRACE("round " + std::to_string(round));
        expectLiteralMatching(prev, curr, prevIds, maxId, round % 2);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Every blob prefers the same current blobs in the same order (all on one line, the previous ones
    // bunched together), so the blob matched last passes nearly all the others first.
    for (const auto& [P, N] : {std::pair<size_t, size_t>{60, 60}, {25, 70}, {70, 25}}) {
        std::vector<BlobPoint> prev(P), curr(N);
        for (size_t i = 0; i < P; ++i) prev[i] = {0.001f * float(i), 0.0f};
        for (size_t j = 0; j < N; ++j) curr[j] = {0.5f + 0.01f * float(j), 0.0f};
        std::vector<int32_t> prevIds(P);
        for (size_t i = 0; i < P; ++i) prevIds[i] = int32_t(3 * i);
        const LiteralResult want = literalMatch(prev, curr, prevIds, 0, 0);
        const Matched got = match(prev, curr, prevIds, 0, 0);
        EXPECT_EQ(got.ids, want.ids) << P << " x " << N;
        EXPECT_EQ(got.match, want.match) << P << " x " << N;
    }
}


// Previous blobs at whole-number x left of the current ones on one line: the nearest free pair is always
// the rightmost free previous blob with the leftmost free current one, so current k takes previous
// P - 1 - k. As every blob ranks the current ones alike, the blobs matched last first pass up to 260
// taken ones. With a NaN previous blob added at the end, its pairs come after every distance (the
// largest distance is put in before them), so it takes the first current blob left free, if any.
TEST(MatchBlobs, BlobsThatAllWantTheSamePartnersMatchFromTheInsideOut) {
    struct Case {
        size_t P, N;
        bool nanBlob;
    };
    for (const Case& c : {Case{200, 200, false}, Case{150, 260, false}, Case{260, 150, false},
                          Case{150, 260, true}, Case{200, 200, true}}) {
        std::vector<BlobPoint> prev(c.P), curr(c.N);
        for (size_t i = 0; i < c.P; ++i) prev[i] = {float(i), 0.0f};
        for (size_t j = 0; j < c.N; ++j) curr[j] = {float(c.P + 10 + j), 0.0f};
        if (c.nanBlob) prev.push_back({std::numeric_limits<float>::quiet_NaN(), 0.0f});
        std::vector<int32_t> prevIds(prev.size());
        for (size_t i = 0; i < prevIds.size(); ++i) prevIds[i] = int32_t(3 * i);

        std::vector<int32_t> ids(c.N), matchIndex(c.N, -1);
        int32_t next = prevIds.back();
        for (size_t k = 0; k < c.N; ++k) {
            if (k < c.P) {
                matchIndex[k] = int32_t(c.P - 1 - k);
            } else if (k == c.P && c.nanBlob) {
                matchIndex[k] = int32_t(c.P);
            } else {
                ids[k] = ++next;
                continue;
            }
            ids[k] = prevIds[size_t(matchIndex[k])];
        }
        const Matched got = match(prev, curr, prevIds, 0, 0);
        const std::string which = std::to_string(c.P) + " x " + std::to_string(c.N) + (c.nanBlob ? " + NaN" : "");
        EXPECT_EQ(got.match, matchIndex) << which;
        EXPECT_EQ(got.ids, ids) << which;
    }
}

// A table of 2^33 pairs: current blob k lies on previous blobs k and k + N, whose pairs with it are
// 2^32 places apart in the insertion order, and the later one, previous blob k + N, takes it. Fast,
// because every previous blob's nearest partner is its first candidate.
TEST(MatchBlobs, TiesInTablesOfMoreThan2To32PairsFavourTheHigherIndex) {
    const size_t N = size_t{1} << 16, P = 2 * N;
    std::vector<BlobPoint> prev(P), curr(N);
    for (size_t i = 0; i < P; ++i) prev[i] = {float(i % N), 0.0f};
    for (size_t k = 0; k < N; ++k) curr[k] = {float(k), 0.0f};
    std::vector<int32_t> prevIds(P);
    for (size_t i = 0; i < P; ++i) prevIds[i] = int32_t(5 * i + 1);

    const Matched got = match(prev, curr, prevIds, 9, 0);
    size_t wrong = 0, first = N;
    for (size_t k = 0; k < N; ++k) {
        if (got.match[k] == int32_t(k + N) && got.ids[k] == prevIds[k + N]) continue;
        if (wrong++ == 0) first = k;
    }
    EXPECT_EQ(wrong, 0u) << "first at current blob " << first;
    EXPECT_EQ(got.maxId, 9);
}

}  // namespace
