// The folder a run's results go to. A run writes into its own hidden temporary folder beside it and
// puts the finished set in place as a whole at the end, so that the folder only ever holds one
// complete run. A lock file beside it keeps a second run out while one is writing.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace velsark::host {

// The name of the manifest that marks a folder as a run's results.
inline constexpr const char* kManifestName = "run.json";

class ResultsFolder {
public:
    // Takes the lock (.NAME.lock beside the folder), removes the temporary folders of runs that died,
    // checks that the folder may receive results and makes this run's temporary folder. Refuses
    // (HostError) a folder that another run is writing, an earlier run's results without `force`,
    // and anything else that is not an empty folder, `force` or not.
    ResultsFolder(const std::filesystem::path& out, bool force);
    ~ResultsFolder();  // removes the temporary folder unless the set was put in place
    ResultsFolder(const ResultsFolder&) = delete;
    ResultsFolder& operator=(const ResultsFolder&) = delete;

    // Where the files are written during the run.
    const std::filesystem::path& temporary() const { return temporary_; }
    // A file's name as the user will find it, for messages.
    std::string shownName(const std::string& file) const;
    const std::filesystem::path& out() const { return shown_; }
    // True for the folder itself, anything inside it, and this run's temporary folder and lock.
    bool holds(const std::filesystem::path& candidate) const;

    // Makes the files durable and puts the set in place: exchanged with an existing folder, whose
    // old contents are then removed, or renamed into place. When that fails the temporary folder is
    // kept, and the HostError names it.
    void commit();
    // Removes the temporary folder at once (a second Ctrl-C); does nothing once the set is in place.
    // Answers true when the set had been put in place already.
    bool abandon() noexcept;

private:
    void putInPlace();
    std::filesystem::path shown_;      // as given
    std::filesystem::path target_;     // absolute, links resolved
    std::filesystem::path temporary_;
    int lockFd_ = -1;
    bool targetExists_ = false;
    std::mutex commitLock_;            // commit() against abandon() from the interrupt watcher
    bool committed_ = false;
    bool kept_ = false;                // a complete set that could not be put in place
};

}  // namespace velsark::host
