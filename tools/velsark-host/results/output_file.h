// A result file written through a buffer with every write and the close checked: the first failure
// throws HostError with the reason, naming the file as the user will find it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velsark::host {

class OutputFile {
public:
    // Creates `path` (which must not exist yet); `shownName` is the name used in messages.
    OutputFile(const std::filesystem::path& path, std::string shownName);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Text is formatted straight into the buffer, then handed on with flushWhenFull().
    std::string& buffer() { return buffer_; }
    void flushWhenFull();
    void append(std::string_view bytes);
    // Writes what is buffered, then closes the file; both checked.
    void close();
    const std::string& shownName() const { return shownName_; }
    uint64_t bytesWritten() const { return written_; }

private:
    void flush();
    int fd_ = -1;
    std::string shownName_;
    std::string buffer_;
    uint64_t written_ = 0;
};

// A whole file in one go, through OutputFile.
void writeWholeFile(const std::filesystem::path& path, const std::string& shownName, std::string_view bytes);

}  // namespace velsark::host
