// The folder a run's results go to. A run writes into its own hidden temporary folder beside it and
// puts the finished set in place as a whole at the end, so that the folder only ever holds one
// complete run. A lock file beside it keeps a second run out while one is writing. A folder is
// replaced only when it is empty or holds exactly an earlier run's files (earlier_results.h), and
// it is looked at again just before the exchange; when it changed, the results go to a folder of
// their own beside it, NAME.kept-TIMESTAMP, which no run removes.
#pragma once

#include "earlier_results.h"

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace velsark::host {

class ResultsFolder {
public:
    // Takes the lock (.NAME.lock beside the folder), clears the temporary folders of runs that died,
    // checks that the folder may receive results and makes this run's temporary folder. Refuses
    // (HostError) a folder that another run is writing, an earlier run's results without `force`,
    // and anything else that is not an empty folder, `force` or not.
    ResultsFolder(const std::filesystem::path& out, bool force);
    ~ResultsFolder();  // removes the temporary folder's files unless the set was put in place or kept
    ResultsFolder(const ResultsFolder&) = delete;
    ResultsFolder& operator=(const ResultsFolder&) = delete;

    // Where the files are written during the run.
    const std::filesystem::path& temporary() const { return temporary_; }
    // A file's name as the user will find it, for messages.
    std::string shownName(const std::string& file) const;
    const std::filesystem::path& out() const { return shown_; }
    // True for the folder itself, anything inside it, and this run's temporary folder and lock.
    bool holds(const std::filesystem::path& candidate) const;

    // Makes the files durable and puts the set in place: exchanged with the existing folder, whose
    // earlier results are then removed file by file, or renamed into place. When the folder changed
    // during the run (files added, the folder replaced or made anew), or the exchange fails, the set
    // goes to NAME.kept-TIMESTAMP beside it instead and the HostError names that folder; nothing is
    // deleted then.
    void commit();
    // Removes the temporary folder's files at once; does nothing once the set is in place or kept.
    // Answers true when the set had been put in place already.
    bool abandon() noexcept;

private:
    void checkTarget(bool force);
    void putInPlace();
    [[noreturn]] void keepAside(const std::string& why);
    void removeEarlierSet(const std::filesystem::path& old);
    std::filesystem::path shown_;      // as given
    std::filesystem::path target_;     // absolute, links resolved
    std::filesystem::path temporary_;
    int lockFd_ = -1;
    // The folder as found at the start: absent, or this inode with these contents.
    bool targetExists_ = false;
    dev_t targetDevice_ = 0;
    ino_t targetInode_ = 0;
    FolderVerdict found_;
    std::mutex commitLock_;            // commit() against abandon() from the interrupt watcher
    bool committed_ = false;
    bool kept_ = false;                // a complete set that could not be put in place
};

}  // namespace velsark::host
