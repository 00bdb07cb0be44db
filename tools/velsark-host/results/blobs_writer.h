// blobs.csv: one row a blob a frame, from the per-blob outputs found by name, with the blob's true
// on-screen geometry, and the host's verdict on it: selected, and the track it continues.
#pragma once

#include "hostkit.h"
#include "loop/loop.h"
#include "output_file.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velsark::host {

class BlobsWriter {
public:
    BlobsWriter(const std::filesystem::path& folder, const std::string& shownFolder, const BlobColumns& columns);
    // `holes` as BlobColumns::holes gives them for the record, `screen` each blob's on-screen geometry,
    // `verdicts` the selection's and the tracker's (empty: every blob selected, none tracked).
    void write(const FrameRecord& record, const std::vector<std::optional<bool>>& holes, const std::vector<hostkit::ScreenBlob>& screen,
               const std::vector<BlobVerdict>& verdicts);
    void finish() { file_.close(); }
    static constexpr const char* kFileName = "blobs.csv";
    static constexpr const char* kHeader =
        "frame,timestamp,ID,X,Y,Width,Height,Orientation,Area,points,hole,source,screen_x,screen_y,screen_angle,screen_major,screen_minor,"
        "selected,track";

private:
    OutputFile file_;
    BlobColumns columns_;
};

}  // namespace velsark::host
