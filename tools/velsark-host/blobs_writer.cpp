// Writes blobs.csv. A cell stays empty when the plugin has no such output or its spread is shorter.
#include "blobs_writer.h"

#include "host_error.h"

#include <algorithm>
#include <charconv>

namespace vhost {

// Turns each frame's per-blob outputs into CSV rows beneath a header written at construction.
// Output names are resolved to indices once, and the rows reuse them. Rows go to a temporary file
// that finish() commits, so it must follow the last write().
std::string floatText(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars adds no terminating zero, so result.ptr marks the end.
    return std::string(text, result.ptr);
}

BlobColumns::BlobColumns(const std::vector<std::string>& names)
    : id(outputIndex(names, "ID")),
      x(outputIndex(names, "X")),
      y(outputIndex(names, "Y")),
      width(outputIndex(names, "Width")),
      height(outputIndex(names, "Height")),
      orientation(outputIndex(names, "Orientation")),
      area(outputIndex(names, "Area")),
      points(outputIndex(names, "Contours BinSize")) {}

size_t BlobColumns::blobCount(const FrameRecord& record) const {
    size_t count = 0;
    // An absent output's -1 must be skipped before indexing; spreads of 3, 3 and 2 give 3.
    for (int k : {id, x, y, width, height, orientation, area, points})
        if (k >= 0) count = std::max(count, record.outputs[k].size());
    return count;
}

BlobsWriter::BlobsWriter(const std::filesystem::path& folder, const BlobColumns& columns)
    : file_(folder / "blobs.csv"), out_(file_.temporary()), columns_(columns) {
    if (!out_) throw HostError("cannot write " + file_.final().string());
    out_ << "frame,ID,X,Y,Width,Height,Orientation,Area,points\n";
}

void BlobsWriter::write(const FrameRecord& record) {
    const auto cell = [&](int output, size_t blob) {
        // With 3 blobs, a spread of 2 leaves its last cell empty; the comma still keeps later
        // columns aligned.
        if (output < 0 || blob >= record.outputs[output].size()) return std::string();
        return floatText(record.outputs[output][blob]);
    };
    const size_t blobs = columns_.blobCount(record);
    for (size_t d = 0; d < blobs; ++d) {
        out_ << record.number;
        for (int k : {columns_.id, columns_.x, columns_.y, columns_.width, columns_.height, columns_.orientation, columns_.area,
                      columns_.points})
            out_ << ',' << cell(k, d);
        out_ << '\n';
    }
}

void BlobsWriter::finish() {
    // Closing flushes buffered rows, and stream errors persist, so the check below also catches
    // earlier failed writes before the commit.
    out_.close();
    if (!out_) throw HostError("cannot write " + file_.final().string());
    file_.commit();
}

}  // namespace vhost
