// What counts as an earlier run's results, so that a run replaces nothing else: a folder whose
// run.json this tool wrote, holding exactly the files that manifest lists (format 3 on), or for
// the older formats, which listed no single frame files, exactly the files those versions wrote.
// Also the removal of such files, which takes away only the files a run writes, by name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velsark::host {

// The name of the manifest that marks a folder as a run's results.
inline constexpr const char* kManifestName = "run.json";

// The format versions whose folders a run may replace: the older ones by the names they wrote.
inline constexpr int kOldestResultsFormat = 1;

struct FolderVerdict {
    enum class Kind {
        kEmpty,           // nothing in it
        kEarlierResults,  // exactly one earlier run's files, as its manifest names them
        kOther,           // anything else: left as it is
    };
    Kind kind = Kind::kOther;
    std::vector<std::string> files;  // kEarlierResults: the files, relative to the folder
    std::string why;                 // kOther: what is in it, for the message ("holds src/notes.txt, which ...")
    int formatVersion = 0;           // kEarlierResults
};

// Looks at an existing folder; never changes it.
FolderVerdict judgeFolder(const std::filesystem::path& folder);

// The names a run writes: the manifest, the spreads, the blobs, tracks.png, frames.mp4 and
// frames/NNNNNN.png, relative to the results folder.
bool isResultFileName(const std::string& relative);

// Removes `files` (relative, each a name a run writes, regular files only), then the frames folder and
// `folder` itself when nothing else is in them. Answers whether `folder` is gone: anything it did not
// write stays, and with it the folder.
bool removeResultFiles(const std::filesystem::path& folder, const std::vector<std::string>& files) noexcept;

// The first entry below `folder` that is not one of `files` nor a folder holding one of them, for
// messages about a folder that changed; none when there is no such entry.
std::optional<std::string> firstEntryBesides(const std::filesystem::path& folder, const std::vector<std::string>& files);

// Every regular file below `folder` that is a name a run writes; for a folder a killed run left.
std::vector<std::string> resultFilesIn(const std::filesystem::path& folder);

}  // namespace velsark::host
