// Output files that only appear under their own names once they are complete: each is written to a
// hidden temporary name in the same folder and renamed when it is finished.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vhost {

// Creates the output folder when needed and checks that files can be made in it (HostError if not).
void prepareOutputFolder(const std::filesystem::path& folder);

class PartialFile {
public:
    // The temporary name keeps the final extension, for writers that choose a format by it.
    explicit PartialFile(std::filesystem::path finalPath);
    ~PartialFile();  // removes the temporary file unless it was committed
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const std::filesystem::path& temporary() const { return temporary_; }
    const std::filesystem::path& final() const { return final_; }
    // Renames the finished file to its final name; HostError when that fails.
    void commit();

private:
    std::filesystem::path final_, temporary_;
    bool committed_ = false;
};

// Writes bytes to a file through a temporary name.
void writeWholeFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

}  // namespace vhost
