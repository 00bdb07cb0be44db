// Locking, refusal rules, the second look just before the exchange, and the exchange itself.
#include "results_folder.h"

#include "report/report.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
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
// left belong to runs that were killed: their files go, anything else in them stays.
void removeDeadRunsFolders(const fs::path& target) {
    const std::string prefix = temporaryPrefix(target);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(target.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || !entry.is_directory(error) || entry.is_symlink(error)) continue;
        removeResultFiles(entry.path(), resultFilesIn(entry.path()));
    }
}

// A name beside the target that nothing holds yet: NAME.WHAT-20261224T153000Z, then -2, -3, ...
fs::path besideWithTime(const fs::path& target, const std::string& what) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
    const std::string base = target.filename().string() + "." + what + "-" + stamp;
    std::error_code error;
    for (int n = 1;; ++n) {
        const fs::path candidate = target.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
    }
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

bool sameVerdict(const FolderVerdict& a, const FolderVerdict& b) { return a.kind == b.kind && a.files == b.files; }

}  // namespace

ResultsFolder::ResultsFolder(const fs::path& out, bool force) : shown_(out), target_(resolvedTarget(out)) {
    std::error_code error;
    fs::create_directories(target_.parent_path(), error);
    if (error) throw HostError("cannot create output folder " + shown_.string() + ": " + error.message());
    lockFd_ = takeLock(target_, shown_.string());
    try {
        removeDeadRunsFolders(target_);
        checkTarget(force);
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

// Whether the folder may receive results, and what it holds now, for the second look at the end.
void ResultsFolder::checkTarget(bool force) {
    const std::string shown = shown_.string();
    struct stat folder {};
    if (::lstat(target_.c_str(), &folder) != 0) {
        if (errno == ENOENT) return;
        throw HostError(withReason("cannot use output folder " + shown, errno));
    }
    if (!S_ISDIR(folder.st_mode)) throw HostError("output folder " + shown + " is a file, not a folder", kExitUsage);
    // A mount point cannot be exchanged with a folder beside it.
    struct stat parent {};
    if (::stat(target_.parent_path().c_str(), &parent) == 0 && folder.st_dev != parent.st_dev)
        throw HostError("output folder " + shown + " is a mount point; name a folder inside it", kExitUsage);
    found_ = judgeFolder(target_);
    if (found_.kind == FolderVerdict::Kind::kOther)
        throw HostError("output folder " + shown + " " + found_.why + "; it is left as it is, with or without --force; name a new or empty folder",
                        kExitUsage);
    if (found_.kind == FolderVerdict::Kind::kEarlierResults && !force)
        throw HostError("output folder " + shown + " holds the results of an earlier run; add --force to replace them", kExitUsage);
    targetExists_ = true;
    targetDevice_ = folder.st_dev;
    targetInode_ = folder.st_ino;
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
    std::lock_guard<std::mutex> hold(commitLock_);
    try {
        putInPlace();
    } catch (const HostError& error) {
        if (committed_ || kept_) throw;
        // The set is complete; rather than lose it, it goes beside the folder.
        keepAside(error.what());
    }
}

// The folder is looked at again just before the exchange: it must be the folder found at the start,
// holding what it held then.
void ResultsFolder::putInPlace() {
    syncTree(temporary_);
    const std::string shown = shown_.string();
    struct stat now {};
    const bool existsNow = ::lstat(target_.c_str(), &now) == 0;
    if (!existsNow && errno != ENOENT) throw HostError(withReason("cannot look at output folder " + shown, errno));
    if (!targetExists_ || !existsNow) {
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) keepAside("output folder " + shown + " appeared during the run");
            if (errno != EINVAL && errno != ENOSYS) throw HostError(withReason("cannot put the results in place in " + shown, errno));
            // Without RENAME_NOREPLACE (file systems that lack it) the look just made has to do.
            std::error_code error;
            if (fs::exists(fs::symlink_status(target_, error))) keepAside("output folder " + shown + " appeared during the run");
            if (::rename(temporary_.c_str(), target_.c_str()) != 0) throw HostError(withReason("cannot put the results in place in " + shown, errno));
        }
        committed_ = true;
        syncPath(target_.parent_path(), true);
        return;
    }
    if (now.st_dev != targetDevice_ || now.st_ino != targetInode_ || !S_ISDIR(now.st_mode))
        keepAside("output folder " + shown + " was replaced during the run");
    if (!sameVerdict(judgeFolder(target_), found_)) {
        const std::optional<std::string> added = firstEntryBesides(target_, found_.files);
        keepAside("output folder " + shown + " changed during the run (" + (added ? "it now holds " + *added : std::string("files of it are gone")) + ")");
    }
    fs::path old = temporary_;
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
        // Without the exchange (file systems that lack it), the old set steps aside first.
        if (errno != EINVAL && errno != ENOSYS) throw HostError(withReason("cannot put the results in place in " + shown, errno));
        old = temporary_.string() + "-old";
        if (::rename(target_.c_str(), old.c_str()) != 0) throw HostError(withReason("cannot put the results in place in " + shown, errno));
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            const int error = errno;
            ::rename(old.c_str(), target_.c_str());
            throw HostError(withReason("cannot put the results in place in " + shown, error));
        }
    }
    committed_ = true;
    removeEarlierSet(old);
    syncPath(target_.parent_path(), true);
}

// The earlier run's files, by name; whatever came in between the look and the exchange stays beside.
void ResultsFolder::removeEarlierSet(const fs::path& old) {
    if (removeResultFiles(old, found_.files)) return;
    const fs::path aside = besideWithTime(target_, "earlier");
    if (::rename(old.c_str(), aside.c_str()) == 0)
        warn("files added to " + shown_.string() + " while the results were put in place were kept in " + aside.string());
}

void ResultsFolder::keepAside(const std::string& why) {
    const fs::path kept = besideWithTime(target_, "kept");
    if (::rename(temporary_.c_str(), kept.c_str()) != 0) {
        kept_ = true;
        throw HostError(withReason(why + "; the complete results are left in " + temporary_.string() + " (they could not be moved beside it)", errno));
    }
    kept_ = true;
    temporary_ = kept;
    try {
        syncPath(target_.parent_path(), true);
    } catch (const HostError&) {
    }
    throw HostError(why + "; the results were kept in " + kept.string() + " instead, and nothing was deleted");
}

bool ResultsFolder::abandon() noexcept {
    std::lock_guard<std::mutex> hold(commitLock_);
    if (committed_ || kept_ || temporary_.empty()) return committed_;
    // Files still being made in it may survive one pass.
    for (int pass = 0; pass < 3 && !removeResultFiles(temporary_, resultFilesIn(temporary_)); ++pass) {
    }
    return false;
}

}  // namespace velsark::host
