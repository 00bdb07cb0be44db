// The rows between a media host's picture and the plugin's frame: the only copies a frame costs
// besides the plugin's own work, so that they can be measured and, where the plugin can scan rows in
// either order, left out.
#include "mediakit.h"

#include <cstring>

namespace velsark::mediakit {

size_t bytesPerPixel(PixelFormat format) { return format == PixelFormat::kBgr ? 3 : 4; }

void copyRows(const uint8_t* from, ptrdiff_t fromStride, uint8_t* to, ptrdiff_t toStride, size_t rowBytes, uint32_t rows) {
    // One copy when both layouts are the same contiguous block.
    if (fromStride == toStride && fromStride > 0 && size_t(fromStride) == rowBytes) {
        std::memcpy(to, from, rowBytes * rows);
        return;
    }
    for (uint32_t k = 0; k < rows; ++k) std::memcpy(to + ptrdiff_t(k) * toStride, from + ptrdiff_t(k) * fromStride, rowBytes);
}

}  // namespace velsark::mediakit
