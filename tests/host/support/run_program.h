// Runs the built velsark-host as a user would and captures what it printed, for end-to-end tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hosttest {

namespace fs = std::filesystem;

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder, removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "velsark-host-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// How a program is started: its logs, and what the test does while it runs.
struct Launch {
    fs::path logs;                              // folder of the two log files
    std::string logName = "";                   // prefix of their names, for programs that run side by side
    std::function<void(pid_t)> whileRunning;    // called with the child's pid before the wait
    long long fileSizeLimit = -1;               // RLIMIT_FSIZE of the child; SIGXFSZ is left as it comes
    bool stderrTerminal = false;                // stderr on a pseudo-terminal, read back into Result::err
};

inline fs::path stdoutLog(const Launch& launch) { return launch.logs / (launch.logName + "stdout.txt"); }
inline fs::path stderrLog(const Launch& launch) { return launch.logs / (launch.logName + "stderr.txt"); }

// Starts the program with stdout and stderr going to files, waits for it and reads them. Between fork
// and exec the child only makes async-signal-safe calls.
inline Result runProgram(const std::vector<std::string>& args, const Launch& launch) {
    const std::string outPath = stdoutLog(launch).string(), errPath = stderrLog(launch).string();
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int terminal = -1;
    std::string terminalName;
    if (launch.stderrTerminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) throw std::runtime_error("no pseudo-terminal");
        terminalName = ptsname(terminal);
    }
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot start " + args[0]);
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = terminal >= 0 ? open(terminalName.c_str(), O_WRONLY | O_NOCTTY) : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
        if (launch.fileSizeLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(launch.fileSizeLimit), static_cast<rlim_t>(launch.fileSizeLimit)};
            signal(SIGXFSZ, SIG_DFL);  // as a shell's ulimit leaves it: the program must guard itself
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    if (launch.whileRunning) launch.whileRunning(pid);
    std::string fromTerminal;
    int status = 0;
    // A terminal holds little, so it is read while the program runs.
    while (terminal >= 0 && waitpid(pid, &status, WNOHANG) == 0) {
        char chunk[4096];
        pollfd wanted{terminal, POLLIN, 0};
        if (poll(&wanted, 1, 20) > 0) {
            const ssize_t got = read(terminal, chunk, sizeof chunk);
            if (got > 0) fromTerminal.append(chunk, static_cast<size_t>(got));
        }
    }
    if (terminal >= 0) {
        for (char chunk[4096];;) {
            pollfd wanted{terminal, POLLIN, 0};
            if (poll(&wanted, 1, 0) <= 0) break;
            const ssize_t got = read(terminal, chunk, sizeof chunk);
            if (got <= 0) break;
            fromTerminal.append(chunk, static_cast<size_t>(got));
        }
        close(terminal);
    } else {
        waitpid(pid, &status, 0);
    }
    Result result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = terminal >= 0 ? fromTerminal : readFile(errPath);
    return result;
}

inline Result runProgram(const std::vector<std::string>& args, const fs::path& logs,
                         const std::function<void(pid_t)>& whileRunning = {}) {
    Launch launch;
    launch.logs = logs;
    launch.whileRunning = whileRunning;
    return runProgram(args, launch);
}

// Waits up to `seconds` for the condition; answers whether it came true.
inline bool waitFor(const std::function<bool()>& condition, double seconds = 30.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

}  // namespace hosttest
