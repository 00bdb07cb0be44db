// Optimal assignment of tracks to detections when only some pairs are allowed (those within a gate):
// each track takes at most one detection, each detection at most one track, and the total of the
// taken pairs' costs plus the miss cost of every track left without a detection is the least there is.
// A detection left over costs nothing (it starts a track of its own elsewhere).
#pragma once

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
//
// A Jonker-Volgenant style shortest augmenting path method on the sparse graph: every row starts
// with its cheapest choice (row reduction), and each row left without a column of its own is then
// placed by one Dijkstra search over alternating paths on reduced costs, stopping at the first free
// column, with the dual prices updated on the part it visited. Leaving row r unmatched is its private
// column, so every search ends. Cost: O(E log E) for E candidates when conflicts are local (each
// search visits only the rows that compete around it); in the worst case, one search per row over the
// whole graph, O(R E log E).
std::vector<int> assignWithinGate(int rows, int columns, const std::vector<Candidate>& candidates, const std::vector<double>& missCosts);

// The same, keeping its working memory from one call to the next (a tracker solves once a frame).
class GatedAssignment {
public:
    const std::vector<int>& solve(int rows, int columns, const std::vector<Candidate>& candidates, const std::vector<double>& missCosts);

private:
    struct Edge {
        int column;
        double cost;
    };
    struct Reached {
        double distance;
        bool taken;  // the column belongs to a row: free columns come first among equals
        int column;
    };
    static bool later(const Reached& a, const Reached& b);
    void placeRow(int row);

    int rows_ = 0, columns_ = 0;
    std::vector<int> rowStart_;
    std::vector<Edge> edges_;
    std::vector<double> missCosts_;
    std::vector<double> rowPrice_, columnPrice_;
    std::vector<int> rowToColumn_, columnToRow_;
    // One search's state, reset on the columns it touched.
    std::vector<double> distance_;
    std::vector<int> previousRow_;
    std::vector<char> scanned_;
    std::vector<int> touched_, scannedColumns_, scannedRows_;
    std::vector<Reached> heap_;
    std::vector<int> result_;
};

}  // namespace velsark::host
