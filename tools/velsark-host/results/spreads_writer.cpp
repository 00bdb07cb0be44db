// Writes spreads.jsonl as it goes, without building a document: the shortest text of each float,
// null for NaN and ±inf, which JSON lacks.
#include "spreads_writer.h"

#include "number_text.h"

namespace vhost {

bool isWholeNumberOutput(const std::string& name) { return name == "Contours BinSize" || name == "ID"; }

SpreadsWriter::SpreadsWriter(const std::filesystem::path& folder, const std::string& shownFolder, const std::vector<std::string>& names)
    : file_(folder / kFileName, shownFolder + "/" + kFileName) {
    for (const auto& name : names) {
        std::string key;
        appendJsonString(key, name);
        keys_.push_back(key + ":[");
        whole_.push_back(isWholeNumberOutput(name));
    }
}

void SpreadsWriter::write(const FrameRecord& record, const std::vector<AppliedChange>& changes) {
    std::string& out = file_.buffer();
    out += "{\"frame\":";
    appendInteger(out, record.number);
    out += ",\"timestamp\":";
    appendJsonDouble(out, record.timestamp);
    if (!record.source.empty()) {
        out += ",\"source\":";
        appendJsonString(out, record.source);
    }
    if (!changes.empty()) {
        out += ",\"changes\":[";
        for (size_t i = 0; i < changes.size(); ++i) {
            const AppliedChange& c = changes[i];
            out += i > 0 ? ",{\"name\":" : "{\"name\":";
            appendJsonString(out, c.name);
            out += ",\"value\":";
            appendJsonFloat(out, c.value);
            out += ",\"display\":";
            appendJsonString(out, c.display);
            out += ",\"by\":";
            appendJsonString(out, c.by);
            out += '}';
        }
        out += ']';
    }
    out += ",\"outputs\":{";
    for (size_t k = 0; k < keys_.size(); ++k) {
        if (k > 0) out += ',';
        out += keys_[k];
        const auto& values = record.outputs[k];
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out += ',';
            if (whole_[k]) appendJsonWholeFloat(out, values[i]);
            else appendJsonFloat(out, values[i]);
        }
        out += ']';
    }
    out += "}}\n";
    file_.flushWhenFull();
}

}  // namespace vhost
