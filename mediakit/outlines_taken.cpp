// Why this file reads a private header: the media hosts say when "Max Countours" dropped outlines,
// and only the count of outlines a frame took tells it. The spreads give the blobs alone; outlines
// that enclose no area (a line, a point) count toward the cap but leave no blob, so a frame with
// fewer blobs than the cap may still have reached it. The plugin's public interface (plugMain and its
// output extension) carries no such count, so the count is read from the instance's record, found by
// its identifier, read and never written. This is the only file of mediakit that includes the
// plugin's own headers (CMakeLists.txt gives the include path to it alone); should the plugin publish
// the count, this function reads it there instead.
#include "outlines_taken.h"

#include "instance.h"

#include <algorithm>

namespace velsark::mediakit {

size_t outlinesTaken(uint32_t instanceId) {
    const InstanceRef record = findInstance(instanceId);
    return record == nullptr ? 0 : size_t(std::max(record->contourCount, 0));
}

}  // namespace velsark::mediakit
