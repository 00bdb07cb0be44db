// Locking, refusal rules and the exchange of the finished set.
#include "results_folder.h"

#include "report/report.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velsark::host {
namespace {

namespace fs = std::filesystem;

// Absolute, without a trailing separator, a link to a folder replaced by the folder itself.
fs::path resolvedTarget(const fs::path& out) {
    std::error_code error;
    fs::path path = fs::absolute(out, error).lexically_normal();
    if (error) throw HostError("cannot use output folder " + out.string() + ": " + error.message());
    if (path.filename().empty()) path = path.parent_path();
    if (fs::is_symlink(fs::symlink_status(path, error))) {
        path = fs::canonical(path, error);
        if (error) throw HostError("cannot use output folder " + out.string() + ": " + error.message(), kExitUsage);
    }
    if (path.filename().empty() || path == path.root_path())
        throw HostError("cannot use output folder " + out.string() + ": name a folder below the root", kExitUsage);
    return path;
}

std::string lockName(const fs::path& target) { return "." + target.filename().string() + ".lock"; }
std::string temporaryPrefix(const fs::path& target) { return "." + target.filename().string() + ".tmp-"; }

int takeLock(const fs::path& target, const std::string& shown) {
    const fs::path lock = target.parent_path() / lockName(target);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw HostError(withReason("cannot make the lock file " + lock.string(), errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw HostError("another velsark-host run is writing to " + shown + " (it holds " + lock.string() + ")");
        throw HostError(withReason("cannot lock " + lock.string(), error));
    }
    return fd;
}

// Only a run that holds the lock can own a temporary folder, so with the lock taken any that are
// left belong to runs that were killed.
void removeDeadRunsFolders(const fs::path& target) {
    const std::string prefix = temporaryPrefix(target);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(target.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || !entry.is_directory(error) || entry.is_symlink(error)) continue;
        fs::remove_all(entry.path(), error);
    }
}

// Whether the folder may receive results; answers whether it exists.
bool checkTarget(const fs::path& target, const std::string& shown, bool force) {
    std::error_code error;
    const auto status = fs::status(target, error);
    if (!fs::exists(status)) return false;
    if (!fs::is_directory(status)) throw HostError("output folder " + shown + " is a file, not a folder", kExitUsage);
    // A mount point cannot be exchanged with a folder beside it.
    struct stat folder {}, parent {};
    if (::stat(target.c_str(), &folder) == 0 && ::stat(target.parent_path().c_str(), &parent) == 0 && folder.st_dev != parent.st_dev)
        throw HostError("output folder " + shown + " is a mount point; name a folder inside it", kExitUsage);
    if (fs::is_empty(target, error)) return true;
    if (error) throw HostError("cannot read output folder " + shown + ": " + error.message());
    if (!fs::is_regular_file(target / kManifestName, error))
        throw HostError("output folder " + shown + " is not empty and holds no velsark-host results (no " + kManifestName +
                            "); it is left as it is, with or without --force; name a new or empty folder",
                        kExitUsage);
    if (!force)
        throw HostError("output folder " + shown + " holds the results of an earlier run; add --force to replace them", kExitUsage);
    return true;
}

// mkdtemp makes the folder private; results get the modes a new folder would get.
fs::path makeTemporary(const fs::path& target) {
    std::string pattern = (target.parent_path() / (temporaryPrefix(target) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw HostError(withReason("cannot make a folder beside " + target.string(), errno));
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ::chmod(pattern.c_str(), 0777 & ~mask);
    return pattern;
}

void syncPath(const fs::path& path, bool folder) {
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) throw HostError(withReason("cannot finish " + path.string(), errno));
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0 && error != EINVAL) throw HostError(withReason("cannot finish " + path.string(), error));
}

void syncTree(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.is_directory(error)) syncPath(entry.path(), true);
        else if (entry.is_regular_file(error)) syncPath(entry.path(), false);
    }
    if (error) throw HostError("cannot finish the results: " + error.message());
    syncPath(folder, true);
}

}  // namespace

ResultsFolder::ResultsFolder(const fs::path& out, bool force) : shown_(out), target_(resolvedTarget(out)) {
    std::error_code error;
    fs::create_directories(target_.parent_path(), error);
    if (error) throw HostError("cannot create output folder " + shown_.string() + ": " + error.message());
    lockFd_ = takeLock(target_, shown_.string());
    try {
        removeDeadRunsFolders(target_);
        targetExists_ = checkTarget(target_, shown_.string(), force);
        temporary_ = makeTemporary(target_);
    } catch (...) {
        ::close(lockFd_);
        throw;
    }
}

ResultsFolder::~ResultsFolder() {
    abandon();
    if (lockFd_ >= 0) ::close(lockFd_);  // closing the file releases the lock
}

std::string ResultsFolder::shownName(const std::string& file) const { return (shown_ / file).string(); }

bool ResultsFolder::holds(const fs::path& candidate) const {
    std::error_code error;
    const auto real = [&](const fs::path& p) { return fs::weakly_canonical(fs::absolute(p, error), error); };
    const fs::path path = real(candidate);
    const auto inside = [&](const fs::path& folder) {
        const fs::path container = real(folder);
        auto p = path.begin();
        for (auto f = container.begin(); f != container.end(); ++f, ++p)
            if (p == path.end() || *p != *f) return false;
        return true;
    };
    return inside(target_) || inside(temporary_) || path == real(target_.parent_path() / lockName(target_));
}

void ResultsFolder::commit() {
    try {
        putInPlace();
    } catch (const HostError& error) {
        // The set is complete; rather than lose it, leave it where it is and say so.
        std::lock_guard<std::mutex> hold(commitLock_);
        kept_ = true;
        throw HostError(std::string(error.what()) + "; the complete results are left in " + temporary_.string());
    }
}

void ResultsFolder::putInPlace() {
    syncTree(temporary_);
    std::lock_guard<std::mutex> hold(commitLock_);
    if (targetExists_) {
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
            // Without the exchange (file systems that lack it), the old set steps aside first.
            if (errno != EINVAL && errno != ENOSYS) throw HostError(withReason("cannot put the results in place in " + shown_.string(), errno));
            const fs::path aside = temporary_.string() + "-old";
            if (::rename(target_.c_str(), aside.c_str()) != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0)
                throw HostError(withReason("cannot put the results in place in " + shown_.string(), errno));
            committed_ = true;
            std::error_code ignored;
            fs::remove_all(aside, ignored);
            syncPath(target_.parent_path(), true);
            return;
        }
        committed_ = true;
        std::error_code ignored;
        fs::remove_all(temporary_, ignored);  // now the earlier set
    } else {
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) throw HostError("output folder " + shown_.string() + " appeared during the run; the results were not put there");
            if ((errno != EINVAL && errno != ENOSYS) || ::rename(temporary_.c_str(), target_.c_str()) != 0)
                throw HostError(withReason("cannot put the results in place in " + shown_.string(), errno));
        }
        committed_ = true;
    }
    syncPath(target_.parent_path(), true);
}

bool ResultsFolder::abandon() noexcept {
    std::lock_guard<std::mutex> hold(commitLock_);
    if (committed_ || kept_ || temporary_.empty()) return committed_;
    std::error_code ignored;
    // Files still being made in it may survive one pass.
    for (int pass = 0; pass < 3 && fs::exists(temporary_, ignored); ++pass) fs::remove_all(temporary_, ignored);
    return false;
}

}  // namespace velsark::host
