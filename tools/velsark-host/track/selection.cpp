// The selection's verdict on one blob.
#include "selection.h"

namespace velsark::host {

bool isSelected(const SelectionSettings& settings, double areaPixels, std::optional<bool> hole) {
    if (settings.holes == Holes::kExclude && hole.value_or(false)) return false;
    return areaPixels >= settings.minArea && areaPixels <= settings.maxArea;  // false for NaN
}

}  // namespace velsark::host
