// What one processed frame published: its number, its time and source, and every output spread by
// index; and where the per-blob outputs are among them, by the names the plugin publishes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velsark::host {

struct FrameRecord {
    long number = 0;
    double timestamp = 0.0;  // seconds from the first frame, on the run's clock
    std::string source;      // the image file, for image inputs
    std::vector<std::vector<float>> outputs;
};

// The index of the output with this name, or -1.
int outputIndex(const std::vector<std::string>& names, const std::string& name);

// The per-blob outputs; "points" is a blob's number of outline points ("Contours BinSize"), and
// "Contours X" and "Contours Y" hold the points of all blobs, blob after blob.
struct BlobColumns {
    explicit BlobColumns(const std::vector<std::string>& outputNames);
    int id, x, y, width, height, orientation, area, points, contoursX, contoursY;  // -1 when absent
    // Blobs in the frame: the longest of the per-blob spreads present.
    size_t blobCount(const FrameRecord& record) const;
    // Per blob, whether its outline is a hole's (outlineIsHole); none where the points are missing
    // or enclose no area.
    std::vector<std::optional<bool>> holes(const FrameRecord& record) const;
};

}  // namespace velsark::host
