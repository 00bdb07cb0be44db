// Finding the per-blob outputs, and each blob's outline points among all of them.
#include "frame_record.h"

#include "blob_geometry.h"

#include <algorithm>
#include <cmath>

namespace velsark::host {

// The search runs from the front, so of two outputs with the same name the first is found.
int outputIndex(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}

BlobColumns::BlobColumns(const std::vector<std::string>& names)
    : id(outputIndex(names, "ID")),
      x(outputIndex(names, "X")),
      y(outputIndex(names, "Y")),
      width(outputIndex(names, "Width")),
      height(outputIndex(names, "Height")),
      orientation(outputIndex(names, "Orientation")),
      area(outputIndex(names, "Area")),
      points(outputIndex(names, "Contours BinSize")),
      contoursX(outputIndex(names, "Contours X")),
      contoursY(outputIndex(names, "Contours Y")) {}

size_t BlobColumns::blobCount(const FrameRecord& record) const {
    size_t count = 0;
    // "Contours X" and "Contours Y" are left out because they hold one entry per outline point,
    // not per blob. Absent columns are skipped, so with none present the count is 0.
    for (int k : {id, x, y, width, height, orientation, area, points})
        if (k >= 0) count = std::max(count, record.outputs[k].size());
    return count;
}

std::vector<std::optional<bool>> BlobColumns::holes(const FrameRecord& record) const {
    std::vector<std::optional<bool>> result(blobCount(record));
    if (points < 0 || contoursX < 0 || contoursY < 0) return result;
    const auto& bins = record.outputs[points];
    const auto& xs = record.outputs[contoursX];
    const auto& ys = record.outputs[contoursY];
    const size_t available = std::min(xs.size(), ys.size());
    size_t start = 0;
    for (size_t d = 0; d < bins.size() && d < result.size(); ++d) {
        // The negated test also catches NaN. The loop stops rather than skips, because after a bad
        // count the start of the next outline is unknown: with 6 points and counts 4 and 3, the
        // first blob takes points 0 to 3, the second finds only 2 left, and it and the later ones
        // stay none.
        if (!(bins[d] >= 0.0f) || bins[d] > static_cast<float>(available - start)) break;  // not a usable count
        const auto n = static_cast<size_t>(bins[d]);
        result[d] = outlineIsHole(xs.data() + start, ys.data() + start, n);
        start += n;
    }
    return result;
}

}  // namespace velsark::host
