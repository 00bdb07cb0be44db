// Optimal assignment of tracks to detections when only some pairs are allowed (those within a gate):
// each track takes at most one detection, each detection at most one track, and the total of the
// taken pairs' costs plus the miss cost of every track left without a detection is the least there is.
// A detection left over costs nothing (it starts a track of its own elsewhere).
//
// A Jonker-Volgenant style shortest augmenting path method on the sparse graph: every row starts
// with its cheapest choice (row reduction), and each row left without a column of its own is then
// placed by one Dijkstra search over alternating paths on reduced costs, stopping at the first free
// column, with the dual prices updated on the part it visited. Leaving row r unmatched is its private
// column, so every search ends. Cost: O(E) and one search per conflict, each visiting only the rows
// that compete around it when conflicts are local, O(E log E) for them together; in the worst case
// one search per row over the whole graph, O(R E log E). A search that scans 64 rows gives up and
// leaves its row unmatched (givenUp() counts them), and so does every search once all of them
// together scanned 8 rows per row (and 1024 more): the worst case is O((8 R + 1024) d log E) for d
// pairs a row. Only a crowd denser than the gates comes near either bound.
#pragma once

#include <cstddef>
#include <vector>

namespace velsark::host {

// One allowed pair and what it costs; a pair not listed is not allowed.
struct Candidate {
    int row;     // the track, 0 .. rows - 1
    int column;  // the detection, 0 .. columns - 1
    double cost;
};

// Per row, the column it takes, or -1 when leaving it unmatched is cheaper. Costs and miss costs are
// finite and not negative; a row or a column may appear in any number of candidates (a pair listed
// twice counts with its lower cost). Throws std::invalid_argument for indices or costs out of range.
std::vector<int> assignWithinGate(int rows, int columns, const std::vector<Candidate>& candidates, const std::vector<double>& missCosts);

// The allowed pairs row by row, as a caller that walks its rows makes them: row r's pairs are
// pairColumn[k] and pairCost[k] for k from rowStart[r] to rowStart[r + 1].
struct SparseCosts {
    int rows = 0, columns = 0;
    const int* rowStart = nullptr;  // rows + 1 offsets
    const int* pairColumn = nullptr;
    const double* pairCost = nullptr;
    const double* missCost = nullptr;  // one per row
};

// The same method, keeping its working memory from one call to the next (a tracker solves once a
// frame). The costs are only read during solve; the same checks apply.
class GatedAssignment {
public:
    const std::vector<int>& solve(const SparseCosts& costs);
    // Rows of the last solve() whose search gave up (left unmatched, perhaps not optimally).
    size_t givenUp() const { return givenUp_; }

private:
    struct Reached {
        double distance;
        bool taken;  // the column belongs to a row: free columns come first among equals
        int column;
    };
    // What a search reads and writes of a column, together so that a visit costs one cache line.
    struct Column {
        double price;
        double distance;  // this search's, reset on the columns it touched
        int row;          // the row that holds it, -1 when free
        int previousRow;  // this search's path to it
        bool scanned;
    };
    static bool later(const Reached& a, const Reached& b);
    void placeRow(int row);
    void giveUp(int row);
    void forgetSearch();

    SparseCosts p_;
    std::vector<double> rowPrice_;
    std::vector<int> rowToColumn_;
    std::vector<Column> column_;
    std::vector<int> touched_, scannedColumns_, scannedRows_;
    std::vector<Reached> heap_;
    std::vector<int> result_;
    size_t givenUp_ = 0;
    size_t scannedTotal_ = 0, budget_ = 0;
};

}  // namespace velsark::host
