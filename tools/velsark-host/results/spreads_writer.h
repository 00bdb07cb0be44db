// spreads.jsonl: one JSON object a frame, with every output spread under its name and the parameter
// changes that took effect at the frame.
#pragma once

#include "loop/loop.h"
#include "output_file.h"

#include <filesystem>
#include <string>
#include <vector>

namespace velsark::host {

class SpreadsWriter {
public:
    SpreadsWriter(const std::filesystem::path& folder, const std::string& shownFolder, const std::vector<std::string>& outputNames);
    // `changes`: the parameter changes that took effect at this frame (a "changes" key when any).
    void write(const FrameRecord& record, const std::vector<AppliedChange>& changes = {});
    void finish() { file_.close(); }
    static constexpr const char* kFileName = "spreads.jsonl";

private:
    OutputFile file_;
    std::vector<std::string> keys_;  // each output's `"name":` text
    std::vector<bool> whole_;        // counts and identifiers, written without an exponent
};

// Outputs whose values are whole numbers (point counts, identifiers).
bool isWholeNumberOutput(const std::string& name);

}  // namespace velsark::host
