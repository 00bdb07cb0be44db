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

constexpr double kLargest = std::numeric_limits<double>::max();

// A search that has scanned this many rows gives up: its row takes its miss; and once the searches
// of one solve have scanned kBudgetPerRow rows for each row (and kBudgetBase more), every later
// search gives up at its first taken column. Conflicts between tracks are local on real footage (a
// few rows a search, far from either bound); a crowd denser than the gates makes every search wander
// over all of it, one search a row, which would cost seconds a frame.
constexpr size_t kSearchRows = 64;
constexpr size_t kBudgetPerRow = 8, kBudgetBase = 1024;

bool usableCost(double cost) { return cost >= 0.0 && cost <= kLargest; }  // finite and not negative

}  // namespace

// The heap's order: the least distance on top, free columns before taken ones, then the lower index.
bool GatedAssignment::later(const Reached& a, const Reached& b) {
    if (a.distance != b.distance) return a.distance > b.distance;
    if (a.taken != b.taken) return a.taken;
    return a.column > b.column;
}

std::vector<int> assignWithinGate(int rows, int columns, const std::vector<Candidate>& candidates, const std::vector<double>& missCosts) {
    if (rows < 0) throw std::invalid_argument("assignment: negative row count");
    if (missCosts.size() != static_cast<size_t>(rows)) throw std::invalid_argument("assignment: one miss cost per row is needed");
    for (const Candidate& c : candidates)
        if (c.row < 0 || c.row >= rows)
            throw std::invalid_argument("assignment: pair (" + std::to_string(c.row) + ", " + std::to_string(c.column) + ") out of range");
    // The pairs in row order, by counting.
    std::vector<int> rowStart(static_cast<size_t>(rows) + 1, 0);
    for (const Candidate& c : candidates) ++rowStart[static_cast<size_t>(c.row) + 1];
    for (int r = 0; r < rows; ++r) rowStart[r + 1] += rowStart[r];
    std::vector<int> pairColumn(candidates.size()), fill(rowStart.begin(), rowStart.end() - 1);
    std::vector<double> pairCost(candidates.size());
    for (const Candidate& c : candidates) {
        const int k = fill[c.row]++;
        pairColumn[k] = c.column;
        pairCost[k] = c.cost;
    }
    GatedAssignment solver;
    return solver.solve({rows, columns, rowStart.data(), pairColumn.data(), pairCost.data(), missCosts.data()});
}

const std::vector<int>& GatedAssignment::solve(const SparseCosts& p) {
    if (p.rows < 0 || p.columns < 0) throw std::invalid_argument("assignment: negative row or column count");
    for (int r = 0; r < p.rows; ++r)
        if (!usableCost(p.missCost[r])) throw std::invalid_argument("assignment: a miss cost is negative or not finite");
    if (p.rows > 0 && (p.rowStart[0] != 0)) throw std::invalid_argument("assignment: the first row's pairs must start at 0");
    for (int r = 0; r < p.rows; ++r)
        if (p.rowStart[r + 1] < p.rowStart[r]) throw std::invalid_argument("assignment: rows out of order");
    // One pass over the pairs, without a branch per pair, then the one that is wrong when any is.
    const int pairs = p.rows > 0 ? p.rowStart[p.rows] : 0;
    bool usable = true;
    for (int k = 0; k < pairs; ++k)
        usable &= (p.pairColumn[k] >= 0) & (p.pairColumn[k] < p.columns) & (p.pairCost[k] >= 0.0) & (p.pairCost[k] <= kLargest);
    if (!usable)
        for (int r = 0; r < p.rows; ++r)
            for (int k = p.rowStart[r]; k < p.rowStart[r + 1]; ++k) {
                if (p.pairColumn[k] < 0 || p.pairColumn[k] >= p.columns)
                    throw std::invalid_argument("assignment: pair (" + std::to_string(r) + ", " + std::to_string(p.pairColumn[k]) +
                                                ") out of range");
                if (!usableCost(p.pairCost[k])) throw std::invalid_argument("assignment: a pair's cost is negative or not finite");
            }
    p_ = p;
    const int rows = p.rows, columns = p.columns;
    const size_t allColumns = static_cast<size_t>(columns) + static_cast<size_t>(rows);
    rowPrice_.assign(static_cast<size_t>(rows), 0.0);
    rowToColumn_.assign(static_cast<size_t>(rows), -1);
    column_.assign(allColumns, Column{0.0, kUnreached, -1, -1, false});
    touched_.clear();
    givenUp_ = 0;
    scannedTotal_ = 0;
    budget_ = kBudgetPerRow * static_cast<size_t>(rows) + kBudgetBase;

    // Row reduction: each row's price is its cheapest choice, which it takes when that column is
    // still free (a detection before a miss at equal cost, the lower index among equal detections).
    for (int r = 0; r < rows; ++r) {
        double best = p.missCost[r];
        int bestColumn = columns + r;
        for (int k = p.rowStart[r]; k < p.rowStart[r + 1]; ++k) {
            const double cost = p.pairCost[k];
            const int column = p.pairColumn[k];
            if (cost < best || (cost == best && (bestColumn >= columns || column < bestColumn))) {
                best = cost;
                bestColumn = column;
            }
        }
        rowPrice_[r] = best;
        if (column_[bestColumn].row < 0) {
            column_[bestColumn].row = r;
            rowToColumn_[r] = bestColumn;
        }
    }
    for (int r = 0; r < rows; ++r)
        if (rowToColumn_[r] < 0) placeRow(r);

    result_.resize(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) result_[r] = rowToColumn_[r] < columns ? rowToColumn_[r] : -1;
    p_ = SparseCosts{};  // the caller's arrays are not kept
    return result_;
}

void GatedAssignment::placeRow(int start) {
    scannedRows_.assign(1, start);
    scannedColumns_.clear();
    heap_.clear();
    double reached = 0.0;  // the distance of the last column scanned
    int row = start, sink = -1;
    const auto relax = [&](int index, double cost) {
        Column& c = column_[index];
        if (c.scanned) return;
        const double d = reached + cost - rowPrice_[row] - c.price;
        if (!(d < c.distance)) return;
        if (c.distance == kUnreached) touched_.push_back(index);
        c.distance = d;
        c.previousRow = row;
        heap_.push_back({d, c.row >= 0, index});
        std::push_heap(heap_.begin(), heap_.end(), later);
    };
    while (sink < 0) {
        for (int k = p_.rowStart[row]; k < p_.rowStart[row + 1]; ++k) relax(p_.pairColumn[k], p_.pairCost[k]);
        relax(p_.columns + row, p_.missCost[row]);
        int index = -1;
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            const Reached top = heap_.back();
            heap_.pop_back();
            const Column& c = column_[top.column];
            if (!c.scanned && top.distance == c.distance) {
                index = top.column;
                break;
            }
        }
        // The start row's own miss column is always reachable, so a search cannot run dry.
        if (index < 0) throw std::logic_error("assignment: a search found no free column");
        Column& c = column_[index];
        reached = c.distance;
        c.scanned = true;
        scannedColumns_.push_back(index);
        if (c.row < 0) {
            sink = index;
        } else if (scannedRows_.size() == kSearchRows || scannedTotal_ >= budget_) {
            giveUp(start);
            return;
        } else {
            row = c.row;
            scannedRows_.push_back(row);
            ++scannedTotal_;
        }
    }

    // Prices: the pairs on the path and every scanned row's own pair become tight, the rest stay
    // reduced-cost non-negative.
    rowPrice_[start] += reached;
    for (size_t k = 1; k < scannedRows_.size(); ++k) {
        const int r = scannedRows_[k];
        rowPrice_[r] += reached - column_[rowToColumn_[r]].distance;
    }
    for (const int index : scannedColumns_) column_[index].price -= reached - column_[index].distance;

    // Flip the path from the sink back to the start row.
    for (int index = sink;;) {
        const int r = column_[index].previousRow;
        column_[index].row = r;
        std::swap(rowToColumn_[r], index);
        if (r == start) break;
    }

    forgetSearch();
}

void GatedAssignment::forgetSearch() {
    for (const int index : touched_) {
        column_[index].distance = kUnreached;
        column_[index].scanned = false;
    }
    touched_.clear();
}

// The row takes its own miss column, which no other row can reach: every later search leaves it
// alone, and the prices of the rest stay as they were, so the others' assignment is still optimal
// among themselves. Only this row may lose a pair an unbounded search would have found.
void GatedAssignment::giveUp(int start) {
    const int miss = p_.columns + start;
    column_[miss].row = start;
    rowToColumn_[start] = miss;
    ++givenUp_;
    forgetSearch();
}

}  // namespace velsark::host
