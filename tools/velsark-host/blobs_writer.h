// blobs.csv: one row a blob a frame, from the per-blob outputs found by name.
#pragma once

#include "frame_record.h"
#include "output_files.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vhost {

// The per-blob outputs, by the names the plugin publishes them under; "points" is the blob's number
// of outline points ("Contours BinSize").
struct BlobColumns {
    explicit BlobColumns(const std::vector<std::string>& outputNames);
    int id, x, y, width, height, orientation, area, points;  // output indices, -1 when absent
    // Blobs in the frame: the longest of the per-blob spreads present.
    size_t blobCount(const FrameRecord& record) const;
};

class BlobsWriter {
public:
    BlobsWriter(const std::filesystem::path& folder, const BlobColumns& columns);
    void write(const FrameRecord& record);
    void finish();
    std::string describe() const { return file_.final().string(); }

private:
    PartialFile file_;
    std::ofstream out_;
    BlobColumns columns_;
};

// The shortest text that reads back as the same 32-bit float.
std::string floatText(float value);

}  // namespace vhost
