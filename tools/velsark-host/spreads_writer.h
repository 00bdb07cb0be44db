// spreads.jsonl: one JSON object a frame, with every output spread under its name.
#pragma once

#include "frame_record.h"
#include "output_files.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vhost {

class SpreadsWriter {
public:
    SpreadsWriter(const std::filesystem::path& folder, std::vector<std::string> outputNames);
    void write(const FrameRecord& record);
    void finish();
    std::string describe() const { return file_.final().string(); }

private:
    PartialFile file_;
    std::ofstream out_;
    std::vector<std::string> names_;
};

}  // namespace vhost
