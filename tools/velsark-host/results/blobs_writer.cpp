// Writes blobs.csv. A cell stays empty for NaN and ±inf, and where the plugin has no such output or
// its spread is shorter. Numbers have the same text as in spreads.jsonl.
#include "blobs_writer.h"

#include "hostkit.h"

#include <cmath>

namespace velsark::host {

BlobsWriter::BlobsWriter(const std::filesystem::path& folder, const std::string& shownFolder, const BlobColumns& columns)
    : file_(folder / kFileName, shownFolder + "/" + kFileName), columns_(columns) {
    file_.append(std::string(kHeader) + "\n");
}

void BlobsWriter::write(const FrameRecord& record, const std::vector<std::optional<bool>>& holes,
                        const std::vector<hostkit::ScreenBlob>& screen, const std::vector<BlobVerdict>& verdicts) {
    std::string& out = file_.buffer();
    const auto cell = [&](int output, size_t blob, bool whole) {
        out += ',';
        if (output < 0 || blob >= record.outputs[output].size()) return;
        const float value = record.outputs[output][blob];
        if (whole) hostkit::appendWholeFloat(out, value);
        else hostkit::appendFloat(out, value);
    };
    const size_t blobs = columns_.blobCount(record);
    for (size_t d = 0; d < blobs; ++d) {
        hostkit::appendInteger(out, record.number);
        out += ',';
        hostkit::appendDouble(out, record.timestamp);
        cell(columns_.id, d, true);
        for (int k : {columns_.x, columns_.y, columns_.width, columns_.height, columns_.orientation, columns_.area}) cell(k, d, false);
        cell(columns_.points, d, true);
        out += ',';
        if (d < holes.size() && holes[d]) out += *holes[d] ? '1' : '0';
        out += ',';
        hostkit::appendCsvText(out, record.source);
        if (d < screen.size()) {
            const hostkit::ScreenBlob& s = screen[d];
            // A blob without a direction has no angle: its cell stays empty.
            const double angle = s.directed ? s.angle : std::nan("");
            for (double v : {s.x, s.y, angle, s.major, s.minor}) {
                out += ',';
                hostkit::appendFloat(out, static_cast<float>(v));
            }
        } else {
            out += ",,,,,";
        }
        // A blob the host has no verdict on (a run without its stages) counts as selected.
        const bool selected = d >= verdicts.size() || verdicts[d].selected;
        out += selected ? ",1," : ",0,";
        if (d < verdicts.size() && verdicts[d].track != 0) hostkit::appendInteger(out, verdicts[d].track);
        out += '\n';
    }
    file_.flushWhenFull();
}

}  // namespace velsark::host
