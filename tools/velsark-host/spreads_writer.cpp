// Writes spreads.jsonl. Floats are printed in their shortest form that reads back as the same 32-bit
// float, so the file holds exactly what the plugin published (a NaN, which JSON lacks, becomes null).
#include "spreads_writer.h"

#include "host_error.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace vhost {
namespace {

// Keys in the order written; numbers as 32-bit floats.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

}  // namespace

SpreadsWriter::SpreadsWriter(const std::filesystem::path& folder, std::vector<std::string> outputNames)
    : file_(folder / "spreads.jsonl"), out_(file_.temporary()), names_(std::move(outputNames)) {
    if (!out_) throw HostError("cannot write " + file_.final().string());
}

void SpreadsWriter::write(const FrameRecord& record) {
    Json outputs = Json::object();
    for (size_t k = 0; k < names_.size(); ++k) outputs[names_[k]] = record.outputs[k];
    // The timestamp is the host's double, not one of the plugin's floats, so it is printed as a double.
    out_ << "{\"frame\":" << record.number << ",\"timestamp\":" << nlohmann::json(record.timestamp).dump()
         << ",\"outputs\":" << outputs.dump() << "}\n";
}

void SpreadsWriter::finish() {
    out_.close();
    if (!out_) throw HostError("cannot write " + file_.final().string());
    file_.commit();
}

}  // namespace vhost
