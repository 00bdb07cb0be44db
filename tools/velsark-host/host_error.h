// The one kind of failure the program reports: a single line for the user, and an exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace vhost {

// Exit statuses: 1 for a failed run, 2 for a command line that cannot be used, 130 after Ctrl-C.
enum ExitStatus : int { kExitFailure = 1, kExitUsage = 2, kExitInterrupted = 130 };

class HostError : public std::runtime_error {
public:
    explicit HostError(const std::string& message, int status = kExitFailure)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

}  // namespace vhost
