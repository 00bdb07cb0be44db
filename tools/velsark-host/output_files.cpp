// Output folder checks and write-then-rename files.
#include "output_files.h"

#include "host_error.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace vhost {

namespace fs = std::filesystem;

void prepareOutputFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw HostError("cannot create output folder " + folder.string() + ": " + error.message());
    if (!fs::is_directory(folder)) throw HostError("output folder " + folder.string() + " is not a folder");
    // The process number keeps two hosts that check the same folder at once from using the same
    // probe file.
    const fs::path probe = folder / (".velsark-host-probe-" + std::to_string(getpid()));
    {
        std::ofstream file(probe);
        if (!file) throw HostError("cannot write to output folder " + folder.string() + ": " + std::strerror(errno));
    }
    fs::remove(probe, error);
}

PartialFile::PartialFile(fs::path finalPath) : final_(std::move(finalPath)) {
    // For example, out/tracks.png is written as out/.tracks.partial.png. Staying in the same
    // folder lets the rename work without copying.
    temporary_ = final_.parent_path() / ("." + final_.stem().string() + ".partial" + final_.extension().string());
}

PartialFile::~PartialFile() {
    if (committed_) return;
    std::error_code ignored;
    fs::remove(temporary_, ignored);
}

void PartialFile::commit() {
    std::error_code error;
    fs::rename(temporary_, final_, error);
    if (error) throw HostError("cannot finish " + final_.string() + ": " + error.message());
    // Set only after the rename has succeeded, so after a failed one the destructor still removes
    // the temporary file.
    committed_ = true;
}

void writeWholeFile(const fs::path& path, const std::vector<unsigned char>& bytes) {
    PartialFile file(path);
    {
        std::ofstream out(file.temporary(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so a disk that fills up at the last moment shows in the test
        // below, before the rename.
        out.close();
        if (!out) throw HostError("cannot write " + path.string());
    }
    file.commit();
}

}  // namespace vhost
