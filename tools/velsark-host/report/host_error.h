// The one kind of failure the program reports: a single line for the user, and an exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace velsark::host {

// Exit statuses (docs/velsark-host.md, "Exit codes").
enum ExitStatus : int {
    kExitSuccess = 0,
    kExitFailure = 1,       // the run failed; nothing of it was put in place
    kExitUsage = 2,         // the command line cannot be used, or --out may not receive results
    kExitShortfall = 3,     // --strict: the results are in place, but frames of the input were missing
    kExitInterrupted = 130, // Ctrl-C (128 + SIGINT)
    kExitTerminated = 143,  // a termination request (128 + SIGTERM)
};

class HostError : public std::runtime_error {
public:
    explicit HostError(const std::string& message, int status = kExitFailure)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// "what: reason" with the text of errno's current value.
std::string withReason(const std::string& what, int errorNumber);

}  // namespace velsark::host
