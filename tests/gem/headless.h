// Child processes for the Gem test: a private Xvfb display and the Pd sessions that run on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace gemtest {

using Clock = std::chrono::steady_clock;

struct Outcome {
    bool finished = false;  // false: still running at the deadline, then killed
    int exitStatus = -1;    // valid when finished without a signal
    int signal = 0;         // the signal that ended it, or 0
    bool clean() const { return finished && signal == 0 && exitStatus == 0; }
    std::string describe() const;
};

// One child process, killed and reaped when the object goes if it is still running.
class Child {
public:
    Child() = default;
    // Runs argv[0] (looked up in PATH) in `dir`, with `extraEnv` ("NAME=value") over this process's
    // environment, stdout and stderr into `logPath`. `keepFd` stays open in the child; -1 for none.
    static Child start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                       const std::string& dir, const std::string& logPath, int keepFd = -1);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    Outcome waitUntil(Clock::time_point deadline);

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    void killAndReap();
    pid_t pid_ = -1;
};

// A private X server for the sessions. Throws std::runtime_error, with Xvfb's own output, when the
// server cannot start, so the test fails with the reason instead of passing or hanging.
class XvfbDisplay {
public:
    explicit XvfbDisplay(const std::string& logPath);
    const std::string& name() const { return name_; }  // ":N"

private:
    Child server_;
    std::string name_;
};

std::string readFile(const std::string& path);

}  // namespace gemtest
