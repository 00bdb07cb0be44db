// fork/exec with a deadline, and Xvfb started with -displayfd so that parallel runs never race for
// a display number.
#include "headless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs programs under a deadline: a child is forked with its output sent to a log file, then
// polled with a non-blocking waitpid until it ends or its time is up. A Child's pid_ is also its
// mark of ownership: a positive value is a process still to be reaped, -1 means there is nothing
// to do, and moving, waiting and destruction all keep to that. XvfbDisplay builds on this by
// giving the server the write end of a pipe and waiting for a line with the display number, or for
// end of file.
extern char** environ;

namespace gemtest {
namespace {

std::string keyOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // Names are compared whole, so an extra "PATH=/x" replaces "PATH=/usr/bin" but leaves
        // "PATHS=1" in place.
        for (const std::string& x : extra) replaced = replaced || keyOf(x) == keyOf(entry);
        if (!replaced) merged.push_back(entry);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

// The pointers refer to the strings' own buffers, so the vector passed in must stay alive and
// unchanged while they are used. The closing null is the end mark that exec expects.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeChild(const char* dir, const char* logPath, char** argv, char** envp) {
    const int log = open(logPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 stands for a failed set-up and 127 for a program that could not be run.
    if (log < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0) _exit(126);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    if (chdir(dir) != 0) _exit(126);
    execvpe(argv[0], argv, envp);
    const char* why = strerror(errno);
    (void)!write(STDERR_FILENO, "cannot run ", 11);
    (void)!write(STDERR_FILENO, argv[0], strlen(argv[0]));
    (void)!write(STDERR_FILENO, ": ", 2);
    (void)!write(STDERR_FILENO, why, strlen(why));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(127);
}

}  // namespace

std::string Outcome::describe() const {
    if (!finished) return "still running at the deadline (killed)";
    if (signal != 0) return std::string("killed by signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "exit status " + std::to_string(exitStatus);
}

Child Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::string& dir, const std::string& logPath, int keepFd) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(extraEnv);
    std::vector<char*> argp = pointersTo(args);
    std::vector<char*> envp = pointersTo(env);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        // Descriptor flags belong to each process, so clearing close-on-exec here leaves the
        // parent's descriptor as it was.
        if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
        becomeChild(dir.c_str(), logPath.c_str(), argp.data(), envp.data());
    }
    return Child(pid);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held so far must be stopped before its pid is overwritten, or it could no
        // longer be reaped.
        killAndReap();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

Child::~Child() { killAndReap(); }

// A polite stop first, so that Xvfb removes its lock file and socket; then a hard one.
void Child::killAndReap() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

Outcome Child::waitUntil(Clock::time_point deadline) {
    Outcome outcome;
    if (pid_ <= 0) return outcome;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A reaped pid may be given to another process, so it is forgotten at once and no
            // later kill can use it.
            pid_ = -1;
            outcome.finished = true;
            if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
            if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
            return outcome;
        }
        if (Clock::now() >= deadline) {
            killAndReap();
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

XvfbDisplay::XvfbDisplay(const std::string& logPath) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    // Xvfb writes the display number it picked to this descriptor once it accepts connections.
    server_ = Child::start({"Xvfb", "-displayfd", std::to_string(ends[1]), "-screen", "0", "640x480x24",
                            "-nolisten", "tcp"},
                           {}, "/", logPath, ends[1]);
    // While the parent held this end open, read would not report end of file after the server's
    // death, and the loop would last the full 20 seconds.
    close(ends[1]);

    std::string number;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    // The line may come in pieces: "9" and then "9\n" make the name ":99".
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd ready{ends[0], POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char chunk[16];
        const ssize_t got = read(ends[0], chunk, sizeof chunk);
        if (got <= 0) break;  // the server ended without naming a display
        number.append(chunk, static_cast<size_t>(got));
    }
    close(ends[0]);
    if (number.find('\n') == std::string::npos) {
        // A deadline of now allows one look at the child and then kills it, so the log is read
        // after the server has stopped.
        server_.waitUntil(Clock::now());
        throw std::runtime_error("Xvfb could not start, so Gem cannot render (packages: scripts/install-deps.sh test). "
                                 "Its output:\n" + readFile(logPath));
    }
    name_ = ":" + number.substr(0, number.find('\n'));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace gemtest
