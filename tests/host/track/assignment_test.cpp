// The gated assignment against exhaustive optima on random instances, and the case where taking the
// nearest pair first is wrong.
#include "track/track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using namespace velsark::host;

struct Instance {
    int rows, columns;
    std::vector<Candidate> candidates;
    std::vector<double> missCosts;
};

// The cheapest listed cost of a pair, or infinity when the pair is not allowed.
std::vector<std::vector<double>> costTable(const Instance& p) {
    std::vector<std::vector<double>> cost(p.rows, std::vector<double>(p.columns, std::numeric_limits<double>::infinity()));
    for (const Candidate& c : p.candidates) cost[c.row][c.column] = std::min(cost[c.row][c.column], c.cost);
    return cost;
}

// The exact optimum by dynamic programming over the rows with the set of columns used so far.
double optimum(const Instance& p) {
    const auto cost = costTable(p);
    const size_t states = size_t(1) << p.columns;
    std::vector<double> best(states, std::numeric_limits<double>::infinity()), next(states);
    best[0] = 0;
    for (int r = 0; r < p.rows; ++r) {
        std::fill(next.begin(), next.end(), std::numeric_limits<double>::infinity());
        for (size_t used = 0; used < states; ++used) {
            if (!std::isfinite(best[used])) continue;
            next[used] = std::min(next[used], best[used] + p.missCosts[r]);
            for (int c = 0; c < p.columns; ++c)
                if (!(used >> c & 1) && std::isfinite(cost[r][c]))
                    next[used | size_t(1) << c] = std::min(next[used | size_t(1) << c], best[used] + cost[r][c]);
        }
        best.swap(next);
    }
    return *std::min_element(best.begin(), best.end());
}

// What a solution costs; fails the test when it takes a pair that is not allowed or a column twice.
double totalOf(const Instance& p, const std::vector<int>& choice) {
    const auto cost = costTable(p);
    std::vector<bool> used(p.columns, false);
    double total = 0;
    EXPECT_EQ(choice.size(), size_t(p.rows));
    for (int r = 0; r < p.rows; ++r) {
        if (choice[r] < 0) {
            total += p.missCosts[r];
            continue;
        }
        EXPECT_LT(choice[r], p.columns);
        EXPECT_FALSE(used[choice[r]]) << "column " << choice[r] << " taken twice";
        EXPECT_TRUE(std::isfinite(cost[r][choice[r]])) << "pair (" << r << ", " << choice[r] << ") is not allowed";
        used[choice[r]] = true;
        total += cost[r][choice[r]];
    }
    return total;
}

Instance randomInstance(std::mt19937& rng, int maxSide, bool integerCosts) {
    std::uniform_int_distribution<int> side(0, maxSide);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Instance p{side(rng), side(rng), {}, {}};
    const double density = unit(rng);
    for (int r = 0; r < p.rows; ++r) {
        // Integer costs make ties, which a solver must still resolve to an optimum.
        p.missCosts.push_back(integerCosts ? std::floor(unit(rng) * 12) : unit(rng) * 12);
        for (int c = 0; c < p.columns; ++c) {
            if (unit(rng) >= density) continue;
            p.candidates.push_back({r, c, integerCosts ? std::floor(unit(rng) * 10) : unit(rng) * 10});
            if (unit(rng) < 0.1) p.candidates.push_back({r, c, unit(rng) * 10});  // listed twice
        }
    }
    std::shuffle(p.candidates.begin(), p.candidates.end(), rng);
    return p;
}

// The instance's pairs row by row, as a tracker hands them to a solver it keeps.
struct RowByRow {
    std::vector<int> rowStart, columns;
    std::vector<double> costs;
    SparseCosts view(const Instance& p) const {
        return {p.rows, p.columns, rowStart.data(), columns.data(), costs.data(), p.missCosts.data()};
    }
};

RowByRow rowByRow(const Instance& p) {
    RowByRow r;
    r.rowStart.push_back(0);
    for (int row = 0; row < p.rows; ++row) {
        for (const Candidate& c : p.candidates)
            if (c.row == row) r.columns.push_back(c.column), r.costs.push_back(c.cost);
        r.rowStart.push_back(int(r.columns.size()));
    }
    return r;
}

TEST(GatedAssignment, ReachesTheExhaustiveOptimumOnRandomInstances) {
    std::mt19937 rng(2024);
    GatedAssignment reused;  // one solver across all instances, as a tracker uses it
    for (int n = 0; n < 3000; ++n) {
        const bool small = n < 2000;
        const Instance p = randomInstance(rng, small ? 5 : 11, n % 2 == 0);
        SCOPED_TRACE("instance " + std::to_string(n) + ": " + std::to_string(p.rows) + " x " + std::to_string(p.columns));
        const double best = optimum(p);
        EXPECT_NEAR(totalOf(p, assignWithinGate(p.rows, p.columns, p.candidates, p.missCosts)), best, 1e-9);
        const RowByRow rows = rowByRow(p);
        EXPECT_NEAR(totalOf(p, reused.solve(rows.view(p))), best, 1e-9);
        if (HasFailure()) break;
    }
}

// Two tracks on a line at 0 and 4 predicted, detections at 3 and 7, gate 5. Taking the nearest pair
// first gives 3 to the track at 4 and leaves the one at 0 with nothing in its gate; the optimum
// moves each track by 3.
TEST(GatedAssignment, BeatsNearestFirstWhereThatBreaksATrack) {
    const std::vector<double> tracks = {0, 4}, detections = {3, 7};
    const double gate = 5;
    std::vector<Candidate> candidates;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
            const double d = std::abs(detections[c] - tracks[r]);
            if (d <= gate) candidates.push_back({r, c, d * d});
        }
    // Nearest first, as a greedy matcher does it.
    std::vector<Candidate> byDistance = candidates;
    std::sort(byDistance.begin(), byDistance.end(), [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
    std::vector<int> greedy(2, -1);
    std::vector<bool> taken(2, false);
    for (const Candidate& c : byDistance)
        if (greedy[c.row] < 0 && !taken[c.column]) greedy[c.row] = c.column, taken[c.column] = true;
    ASSERT_EQ(greedy, (std::vector<int>{-1, 0})) << "the case must be one that nearest-first gets wrong";

    EXPECT_EQ(assignWithinGate(2, 2, candidates, {gate * gate, gate * gate}), (std::vector<int>{0, 1}));
}

TEST(GatedAssignment, LeavesARowUnmatchedWhenThatIsCheaper) {
    // One detection that both rows could take; row 1 is cheap to leave, row 0 is not.
    EXPECT_EQ(assignWithinGate(2, 1, {{0, 0, 5.0}, {1, 0, 1.0}}, {100.0, 2.0}), (std::vector<int>{0, -1}));
    EXPECT_EQ(assignWithinGate(2, 1, {{0, 0, 5.0}, {1, 0, 1.0}}, {3.0, 2.0}), (std::vector<int>{-1, 0}));
    EXPECT_EQ(assignWithinGate(1, 3, {}, {1.0}), (std::vector<int>{-1}));
    EXPECT_TRUE(assignWithinGate(0, 4, {}, {}).empty());
}

// Two thousand rows that all want the same hundred columns, every row a candidate of every column:
// the searches give up once they have scanned their share, and what comes out is still an
// assignment (each column once, only allowed pairs, a row that gave up left unmatched) that holds a
// pair for every column.
TEST(GatedAssignment, AContestTooLargeForItsSearchesStillGivesAnAssignment) {
    constexpr int kRows = 2000, kColumns = 100;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> cost(0.0, 100.0);
    std::vector<Candidate> candidates;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c) candidates.push_back({r, c, cost(rng)});
    const Instance p{kRows, kColumns, candidates, std::vector<double>(kRows, 100.0)};
    const RowByRow rows = rowByRow(p);
    GatedAssignment solver;
    const std::vector<int> choice = solver.solve(rows.view(p));
    EXPECT_GT(solver.givenUp(), 0u) << "the case must be one the bounds cut short";
    std::vector<int> holders(kColumns, 0);
    for (int r = 0; r < kRows; ++r)
        if (choice[r] >= 0) ++holders.at(static_cast<size_t>(choice[r]));
    for (int c = 0; c < kColumns; ++c) EXPECT_EQ(holders[c], 1) << "column " << c;
}

TEST(GatedAssignment, RefusesWhatIsOutOfRange) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    const struct {
        int rows, columns;
        std::vector<Candidate> candidates;
        std::vector<double> missCosts;
    } cases[] = {
        {1, 1, {{0, 1, 1.0}}, {1.0}},   // column out of range
        {1, 1, {{-1, 0, 1.0}}, {1.0}},  // row out of range
        {1, 1, {{0, 0, -1.0}}, {1.0}},  // negative cost
        {1, 1, {{0, 0, nan}}, {1.0}},  {1, 1, {{0, 0, inf}}, {1.0}},
        {1, 1, {{0, 0, 1.0}}, {}},  // no miss cost for the row
        {1, 1, {{0, 0, 1.0}}, {inf}},  {-1, 1, {}, {}},
    };
    for (const auto& c : cases) EXPECT_THROW(assignWithinGate(c.rows, c.columns, c.candidates, c.missCosts), std::invalid_argument);
}

}  // namespace
