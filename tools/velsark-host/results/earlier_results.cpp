// The manifest is read as JSON and trusted only as far as the names go: whatever it lists, a run
// removes only files with the names a run writes.
#include "earlier_results.h"

#include "manifest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>

namespace velsark::host {
namespace {

namespace fs = std::filesystem;

// Decides whether a folder is empty, holds an earlier run's results or holds something else, and
// removes such results. judgeFolder() lists the folder once and holds that listing against the
// manifest: by its list of files from format 3 on, chiefly by the file names before that. Its
// verdict carries the files found, or a reason in words. removeResultFiles() tests each name it is
// given with isResultFileName() again, so judging and removing share one rule for names. Apart
// from the table of fixed names, no state is kept between calls.
constexpr const char* kFramesFolder = "frames";
// 256u << 20 is 268,435,456 bytes; readManifest() refuses a larger file before parsing it.
constexpr std::uintmax_t kLargestManifest = 256u << 20;  // a manifest listing millions of frame files

const std::set<std::string>& fixedNames() {
    static const std::set<std::string> names = {kManifestName, "spreads.jsonl", "blobs.csv", "tracks.png", "frames.mp4"};
    return names;
}

// Every entry below a folder, links not followed.
struct Listing {
    std::set<std::string> files;    // regular files, relative
    std::set<std::string> folders;  // relative
    std::string other;              // the first entry that is neither (a link, a device, a pipe)
    bool unreadable = false;
};

Listing listFolder(const fs::path& folder) {
    Listing listing;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, error), end;
    if (error) listing.unreadable = true;
    // increment() reports a failure through error instead of throwing. The loop then ends with the
    // entries read so far, and the check after it marks the listing unreadable.
    for (; !error && it != end; it.increment(error)) {
        const std::string relative = it->path().lexically_relative(folder).generic_string();
        // The status is that of the link itself, so a link to a regular file lands in other and
        // not in files.
        const fs::file_status status = it->symlink_status(error);
        if (error) break;
        if (fs::is_regular_file(status)) listing.files.insert(relative);
        else if (fs::is_directory(status)) listing.folders.insert(relative);
        else if (listing.other.empty()) listing.other = relative;
    }
    if (error) listing.unreadable = true;
    return listing;
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Gives nothing when the size cannot be read or is over the limit, or when the text is not a JSON
// object. With false as its last argument, parse() returns a discarded value on bad JSON instead
// of throwing.
std::optional<nlohmann::json> readManifest(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size > kLargestManifest) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
    return manifest;
}

// Checks only that the version is an integer; judgeFolder() judges its range, and relies on this
// check when it reads format_version with at(), which throws on a missing key.
bool writtenByThisTool(const nlohmann::json& manifest) {
    const auto tool = manifest.find("tool");
    if (tool == manifest.end() || !tool->is_object()) return false;
    const auto name = tool->find("name");
    const auto version = manifest.find("format_version");
    return name != tool->end() && *name == "velsark-host" && version != manifest.end() && version->is_number_integer();
}

// The kind stays at FolderVerdict's default. The reason is worded to follow the folder's name, as
// in "cannot be read in full".
FolderVerdict other(std::string why) {
    FolderVerdict verdict;
    verdict.why = std::move(why);
    return verdict;
}

// "holds X, which no velsark-host run wrote there".
FolderVerdict foreign(const std::string& name) { return other("holds " + name + ", which no velsark-host run wrote there"); }

// The first of `found` that is not in `allowed`.
std::optional<std::string> firstNotIn(const std::set<std::string>& found, const std::set<std::string>& allowed) {
    // A set is walked in sorted order, so the same two sets always name the same entry.
    for (const auto& name : found)
        if (!allowed.count(name)) return name;
    return std::nullopt;
}

FolderVerdict earlier(const Listing& listing, int version) {
    FolderVerdict verdict;
    verdict.kind = FolderVerdict::Kind::kEarlierResults;
    verdict.files.assign(listing.files.begin(), listing.files.end());
    verdict.formatVersion = version;
    return verdict;
}

// From format 3 on the manifest lists every file, each frame file included.
FolderVerdict judgeListed(const Listing& listing, const nlohmann::json& manifest, int version) {
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) return other("holds a run.json without its list of files");
    std::set<std::string> listed;
    for (const auto& f : *files) {
        if (!f.is_string() || !isResultFileName(f.get<std::string>())) return other("holds a run.json that lists files no run writes");
        listed.insert(f.get<std::string>());
    }
    // Together the two checks demand equal sets, so the manifest has to list itself too. If it
    // lists blobs.csv and not frames/000007.png, finding that picture fails the first check and a
    // missing blobs.csv fails the second.
    if (const auto extra = firstNotIn(listing.files, listed)) return foreign(*extra);
    if (const auto missing = firstNotIn(listed, listing.files)) return other("lacks " + *missing + ", which its run.json lists");
    // Folder names are relative to the top, so frames passes, even when empty, while frames/old is
    // refused.
    for (const auto& folder : listing.folders)
        if (folder != kFramesFolder) return foreign(folder + "/");
    return earlier(listing, version);
}

// Formats 1 and 2 listed the frames folder, not its files: the folder must hold exactly what those
// versions wrote, each file by its name.
FolderVerdict judgeByNames(const Listing& listing, const nlohmann::json& manifest, int version) {
    for (const auto& file : listing.files)
        if (!isResultFileName(file)) return foreign(file);
    for (const auto& folder : listing.folders)
        if (folder != kFramesFolder) return foreign(folder + "/");
    for (const char* required : {kManifestName, "spreads.jsonl", "blobs.csv", "tracks.png"})
        if (!listing.files.count(required)) return other(std::string("lacks ") + required + ", which every run writes");
    const bool video = listing.files.count("frames.mp4") > 0, pictures = listing.folders.count(kFramesFolder) > 0;
    if (video && pictures) return other("holds both frames.mp4 and frames/, which no one run writes");
    // The manifest's own list names the entries at the top.
    const auto files = manifest.find("files");
    if (files != manifest.end() && files->is_array()) {
        // The listing is cut down to its top level before the comparison: frames/000001.png is
        // left out, and the folder frames stands for it. Only entries the manifest does not list
        // are refused here; a manifest without an array of files skips this step.
        std::set<std::string> top, listed;
        for (const auto& f : listing.files)
            if (f.find('/') == std::string::npos) top.insert(f);
        for (const auto& f : listing.folders) top.insert(f);
        for (const auto& f : *files)
            if (f.is_string()) listed.insert(f.get<std::string>());
        if (const auto extra = firstNotIn(top, listed)) return foreign(*extra);
    }
    return earlier(listing, version);
}

}  // namespace

bool isResultFileName(const std::string& relative) {
    if (fixedNames().count(relative)) return true;
    const std::string prefix = std::string(kFramesFolder) + "/", suffix = ".png";
    // The length test keeps prefix and suffix from overlapping and leaves at least one character
    // between them.
    if (relative.size() <= prefix.size() + suffix.size() || relative.compare(0, prefix.size(), prefix) != 0 ||
        relative.compare(relative.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // For frames/000012.png this takes the 6 characters after the prefix, 000012. Seven digits
    // pass as well, but frames/a/000012.png leaves a/000012, which allDigits() refuses for its
    // slash.
    const std::string number = relative.substr(prefix.size(), relative.size() - prefix.size() - suffix.size());
    return number.size() >= 6 && allDigits(number);
}

FolderVerdict judgeFolder(const fs::path& folder) {
    const Listing listing = listFolder(folder);
    if (listing.unreadable) return other("cannot be read in full");
    // This has to come before the test for an empty folder: a folder holding nothing but a link
    // has no files and no folders in its listing.
    if (!listing.other.empty()) return foreign(listing.other);
    if (listing.files.empty() && listing.folders.empty()) {
        FolderVerdict verdict;
        verdict.kind = FolderVerdict::Kind::kEmpty;
        return verdict;
    }
    if (!listing.files.count(kManifestName))
        return other(std::string("is not empty and holds no velsark-host results (no ") + kManifestName + ")");
    const std::optional<nlohmann::json> manifest = readManifest(folder / kManifestName);
    if (!manifest || !writtenByThisTool(*manifest))
        return other(std::string("is not empty and holds no velsark-host results (its ") + kManifestName + " is not one velsark-host wrote)");
    const int version = manifest->at("format_version").get<int>();
    if (version > kResultsFormatVersion)
        return other("holds results of format " + std::to_string(version) + ", newer than this velsark-host writes (" +
                     std::to_string(kResultsFormatVersion) + ")");
    if (version < kOldestResultsFormat) return other("holds a run.json of an unknown format version");
    return version >= 3 ? judgeListed(listing, *manifest, version) : judgeByNames(listing, *manifest, version);
}

// Errors do not stop the loop, and names no run writes are passed over. Files go first, then
// frames, then the folder itself, since each folder must be empty by its turn.
bool removeResultFiles(const fs::path& folder, const std::vector<std::string>& files) noexcept {
    std::error_code error;
    for (const auto& relative : files) {
        if (!isResultFileName(relative)) continue;
        const fs::path file = folder / relative;
        // The link's own status is asked, so an entry that is itself a link stays, even under a
        // result's name.
        if (fs::is_regular_file(fs::symlink_status(file, error))) fs::remove(file, error);
    }
    // remove() takes a folder only when it is empty.
    if (fs::is_directory(fs::symlink_status(folder / kFramesFolder, error))) fs::remove(folder / kFramesFolder, error);
    fs::remove(folder, error);
    return !fs::exists(fs::symlink_status(folder, error));
}

// Names the first entry that the given files do not account for: links and devices first, then
// files, then folders, which get a trailing slash.
std::optional<std::string> firstEntryBesides(const fs::path& folder, const std::vector<std::string>& files) {
    const Listing listing = listFolder(folder);
    const std::set<std::string> known(files.begin(), files.end());
    if (!listing.other.empty()) return listing.other;
    if (const auto extra = firstNotIn(listing.files, known)) return extra;
    std::set<std::string> holding;
    // Collects each folder above a given file: frames/000001.png adds frames, whose own parent is
    // empty and ends the loop. The names must therefore be relative.
    for (const auto& f : files)
        for (fs::path p = fs::path(f).parent_path(); !p.empty(); p = p.parent_path()) holding.insert(p.generic_string());
    for (const auto& f : listing.folders)
        if (!holding.count(f)) return f + "/";
    return std::nullopt;
}

// Returns the names in sorted order and leaves out files a run would not write, which makes the
// list fit for removeResultFiles().
std::vector<std::string> resultFilesIn(const fs::path& folder) {
    const Listing listing = listFolder(folder);
    std::vector<std::string> files;
    for (const auto& f : listing.files)
        if (isResultFileName(f)) files.push_back(f);
    return files;
}

}  // namespace velsark::host
