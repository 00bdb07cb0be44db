// The shortest augmenting path method of Jonker and Volgenant (as Crouse 2016 states it for
// rectangular problems), run on the allowed pairs only. Prices u (rows) and v (columns) keep every
// reduced cost c - u - v of an allowed pair at 0 or more and at exactly 0 on the pairs taken; a
// search from a free row finds the cheapest alternating path to a free column by Dijkstra on those
// reduced costs, then the prices of what it reached are moved so that the path's pairs become tight
// and the path is flipped. Rows and columns it never reached keep their prices, which is what makes
// a search local: it stops as soon as it pops a free column.
#include "assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace velsark::host {
namespace {

constexpr double kUnreached = std::numeric_limits<double>::infinity();

bool usableCost(double cost) { return std::isfinite(cost) && cost >= 0.0; }

}  // namespace

// The heap's order: the least distance on top, free columns before taken ones, then the lower index.
bool GatedAssignment::later(const Reached& a, const Reached& b) {
    if (a.distance != b.distance) return a.distance > b.distance;
    if (a.taken != b.taken) return a.taken;
    return a.column > b.column;
}

std::vector<int> assignWithinGate(int rows, int columns, const std::vector<Candidate>& candidates, const std::vector<double>& missCosts) {
    GatedAssignment solver;
    return solver.solve(rows, columns, candidates, missCosts);
}

const std::vector<int>& GatedAssignment::solve(int rows, int columns, const std::vector<Candidate>& candidates,
                                               const std::vector<double>& missCosts) {
    if (rows < 0 || columns < 0) throw std::invalid_argument("assignment: negative row or column count");
    if (missCosts.size() != static_cast<size_t>(rows)) throw std::invalid_argument("assignment: one miss cost per row is needed");
    for (const double cost : missCosts)
        if (!usableCost(cost)) throw std::invalid_argument("assignment: a miss cost is negative or not finite");
    for (const Candidate& c : candidates) {
        if (c.row < 0 || c.row >= rows || c.column < 0 || c.column >= columns)
            throw std::invalid_argument("assignment: pair (" + std::to_string(c.row) + ", " + std::to_string(c.column) + ") out of range");
        if (!usableCost(c.cost)) throw std::invalid_argument("assignment: a pair's cost is negative or not finite");
    }
    rows_ = rows;
    columns_ = columns;
    missCosts_ = missCosts;

    // The allowed pairs row by row; leaving row r unmatched is column columns + r, its own.
    rowStart_.assign(static_cast<size_t>(rows) + 1, 0);
    for (const Candidate& c : candidates) ++rowStart_[static_cast<size_t>(c.row) + 1];
    for (int r = 0; r < rows; ++r) rowStart_[r + 1] += rowStart_[r];
    edges_.resize(candidates.size());
    std::vector<int>& fill = touched_;
    fill.assign(rowStart_.begin(), rowStart_.end() - 1);
    for (const Candidate& c : candidates) edges_[static_cast<size_t>(fill[c.row]++)] = {c.column, c.cost};

    const size_t allColumns = static_cast<size_t>(columns) + static_cast<size_t>(rows);
    rowPrice_.assign(static_cast<size_t>(rows), 0.0);
    columnPrice_.assign(allColumns, 0.0);
    rowToColumn_.assign(static_cast<size_t>(rows), -1);
    columnToRow_.assign(allColumns, -1);
    distance_.assign(allColumns, kUnreached);
    previousRow_.assign(allColumns, -1);
    scanned_.assign(allColumns, 0);
    touched_.clear();

    // Row reduction: each row's price is its cheapest choice, which it takes when that column is
    // still free (a detection before a miss at equal cost, the lower index among equal detections).
    for (int r = 0; r < rows; ++r) {
        double best = missCosts[r];
        int bestColumn = columns + r;
        for (int e = rowStart_[r]; e < rowStart_[r + 1]; ++e) {
            const Edge& edge = edges_[static_cast<size_t>(e)];
            if (edge.cost < best || (edge.cost == best && (bestColumn >= columns || edge.column < bestColumn))) {
                best = edge.cost;
                bestColumn = edge.column;
            }
        }
        rowPrice_[r] = best;
        if (columnToRow_[bestColumn] < 0) {
            columnToRow_[bestColumn] = r;
            rowToColumn_[r] = bestColumn;
        }
    }
    for (int r = 0; r < rows; ++r)
        if (rowToColumn_[r] < 0) placeRow(r);

    result_.resize(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) result_[r] = rowToColumn_[r] < columns ? rowToColumn_[r] : -1;
    return result_;
}

void GatedAssignment::placeRow(int start) {
    scannedRows_.assign(1, start);
    scannedColumns_.clear();
    heap_.clear();
    double reached = 0.0;  // the distance of the last column scanned
    int row = start, sink = -1;
    const auto relax = [&](int column, double cost) {
        if (scanned_[column]) return;
        const double d = reached + cost - rowPrice_[row] - columnPrice_[column];
        if (!(d < distance_[column])) return;
        if (distance_[column] == kUnreached) touched_.push_back(column);
        distance_[column] = d;
        previousRow_[column] = row;
        heap_.push_back({d, columnToRow_[column] >= 0, column});
        std::push_heap(heap_.begin(), heap_.end(), later);
    };
    while (sink < 0) {
        for (int e = rowStart_[row]; e < rowStart_[row + 1]; ++e) relax(edges_[e].column, edges_[e].cost);
        relax(columns_ + row, missCosts_[row]);
        int column = -1;
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            const Reached top = heap_.back();
            heap_.pop_back();
            if (!scanned_[top.column] && top.distance == distance_[top.column]) {
                column = top.column;
                break;
            }
        }
        // The start row's own miss column is always reachable, so a search cannot run dry.
        if (column < 0) throw std::logic_error("assignment: a search found no free column");
        reached = distance_[column];
        scanned_[column] = 1;
        scannedColumns_.push_back(column);
        if (columnToRow_[column] < 0) {
            sink = column;
        } else {
            row = columnToRow_[column];
            scannedRows_.push_back(row);
        }
    }

    // Prices: the pairs on the path and every scanned row's own pair become tight, the rest stay
    // reduced-cost non-negative.
    rowPrice_[start] += reached;
    for (size_t k = 1; k < scannedRows_.size(); ++k) {
        const int r = scannedRows_[k];
        rowPrice_[r] += reached - distance_[rowToColumn_[r]];
    }
    for (const int c : scannedColumns_) columnPrice_[c] -= reached - distance_[c];

    // Flip the path from the sink back to the start row.
    for (int column = sink;;) {
        const int r = previousRow_[column];
        columnToRow_[column] = r;
        std::swap(rowToColumn_[r], column);
        if (r == start) break;
    }

    for (const int c : touched_) {
        distance_[c] = kUnreached;
        scanned_[c] = 0;
    }
    touched_.clear();
}

}  // namespace velsark::host
