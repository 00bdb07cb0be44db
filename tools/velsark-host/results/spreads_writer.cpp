// Writes spreads.jsonl as it goes, without building a document: the shortest text of each float,
// null for NaN and ±inf, which JSON lacks.
#include "spreads_writer.h"

#include "hostkit.h"

namespace velsark::host {

// Streams one JSON line per frame. The constructor turns each output name into ready key text and
// a whole-number flag, and write() appends the record to the file's buffer piece by piece, walking
// keys, flags and record.outputs by one shared index. This name test runs once per output, at
// construction, and compares exactly, so "id" would be written like an ordinary float. finish()
// closes the file and therefore comes after the last write().
bool isWholeNumberOutput(const std::string& name) { return name == "Contours BinSize" || name == "ID"; }

SpreadsWriter::SpreadsWriter(const std::filesystem::path& folder, const std::string& shownFolder, const std::vector<std::string>& names)
    : file_(folder / kFileName, shownFolder + "/" + kFileName) {
    for (const auto& name : names) {
        std::string key;
        hostkit::appendJsonString(key, name);
        // The stored text includes the opening bracket: an output named ID becomes "ID":[ and
        // write() adds the values and the closing bracket.
        keys_.push_back(key + ":[");
        whole_.push_back(isWholeNumberOutput(name));
    }
}

void SpreadsWriter::write(const FrameRecord& record, const std::vector<AppliedChange>& changes) {
    std::string& out = file_.buffer();
    out += "{\"frame\":";
    hostkit::appendInteger(out, record.number);
    out += ",\"timestamp\":";
    hostkit::appendJsonDouble(out, record.timestamp);
    if (!record.source.empty()) {
        out += ",\"source\":";
        hostkit::appendJsonString(out, record.source);
    }
    if (!changes.empty()) {
        out += ",\"changes\":[";
        for (size_t i = 0; i < changes.size(); ++i) {
            const AppliedChange& c = changes[i];
            out += i > 0 ? ",{\"name\":" : "{\"name\":";
            hostkit::appendJsonString(out, c.name);
            out += ",\"value\":";
            hostkit::appendJsonFloat(out, c.value);
            out += ",\"display\":";
            hostkit::appendJsonString(out, c.display);
            out += ",\"by\":";
            hostkit::appendJsonString(out, c.by);
            out += ",\"replaced\":";
            hostkit::appendInteger(out, static_cast<long long>(c.replaced));
            out += '}';
        }
        out += ']';
    }
    out += ",\"outputs\":{";
    for (size_t k = 0; k < keys_.size(); ++k) {
        if (k > 0) out += ',';
        out += keys_[k];
        // Outputs are matched to names by position alone, so a record must hold at least as many
        // outputs as the constructor was given names.
        const auto& values = record.outputs[k];
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out += ',';
            if (whole_[k]) hostkit::appendJsonWholeFloat(out, values[i]);
            else hostkit::appendJsonFloat(out, values[i]);
        }
        out += ']';
    }
    out += "}}\n";
    file_.flushWhenFull();
}

}  // namespace velsark::host
