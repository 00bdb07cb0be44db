// Which of the plugin's blobs go on to the tracker and the live outputs: an area range in pixels
// and whether the borders of holes count. Every blob stays in the result files, with the verdict.
#pragma once

#include <limits>
#include <optional>

namespace velsark::host {

enum class Holes { kInclude, kExclude };

struct SelectionSettings {
    double minArea = 0.0;                                      // pixels, inclusive
    double maxArea = std::numeric_limits<double>::infinity();  // pixels, inclusive
    Holes holes = Holes::kInclude;
};

// areaPixels: the blob's area in pixels (the plugin's "Area" times the frame's width times height).
// hole: whether its outline is a hole's border; unknown (the points enclose no area) counts as an
// outer border, since only a known hole is a hole. An area that is not a number is never selected.
bool isSelected(const SelectionSettings& settings, double areaPixels, std::optional<bool> hole);

}  // namespace velsark::host
