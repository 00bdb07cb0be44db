// Plain write(2) calls, so that errno tells why a write failed (a full disk, a file size limit).
#include "output_file.h"

#include "report/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velsark::host {
namespace {

// Collects output in memory and hands it to the kernel in blocks of at least 64 KiB, the remainder
// going out at close(). Bytes enter through append() or straight through buffer() followed by
// flushWhenFull(), and both paths end in flush(), the one place that writes. A caller must end
// with close(), because the destructor only releases the descriptor and drops what is still
// buffered.
constexpr size_t kFlushBytes = 1 << 16;

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path, std::string shownName) : shownName_(std::move(shownName)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) throw HostError(withReason("cannot write " + shownName_, errno));
    // After a flush check fewer than 65536 bytes remain, so a further piece of up to 65536 fits in
    // the 131072 reserved without reallocation.
    buffer_.reserve(2 * kFlushBytes);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::flushWhenFull() {
    if (buffer_.size() >= kFlushBytes) flush();
}

void OutputFile::append(std::string_view bytes) {
    buffer_.append(bytes);
    flushWhenFull();
}

void OutputFile::flush() {
    const char* next = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
        // write may take only part: of 70000 bytes it may accept 4096, and the loop goes on with
        // the remaining 65904. A call interrupted by a signal before writing anything is simply
        // repeated.
        const ssize_t done = ::write(fd_, next, left);
        if (done < 0) {
            if (errno == EINTR) continue;
            throw HostError(withReason("cannot write " + shownName_, errno));
        }
        next += done;
        left -= static_cast<size_t>(done);
        written_ += static_cast<uint64_t>(done);
    }
    buffer_.clear();
}

void OutputFile::close() {
    if (fd_ < 0) return;
    flush();
    const int fd = fd_;
    // Cleared before the close so that the destructor cannot close the same number again, which
    // may by then belong to another file. If flush() throws, the descriptor is still set and the
    // destructor closes it.
    fd_ = -1;
    if (::close(fd) != 0) throw HostError(withReason("cannot write " + shownName_, errno));
}

void writeWholeFile(const std::filesystem::path& path, const std::string& shownName, std::string_view bytes) {
    OutputFile file(path, shownName);
    file.append(bytes);
    file.close();
}

}  // namespace velsark::host
