/*
 * Starts a program with posix_spawn and follows it until its exit has been collected. Both running
 * and waitUntilExit collect the exit through waitpid and pass it to reaped, after which the
 * process id is no longer used. Signalling and timed waiting go through running first, so they
 * notice an exit by themselves. No lock guards this state, so threads sharing an object must take
 * turns.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"

extern char** environ;

namespace velmorandi {
namespace {

// Only a missing file is told apart: ENOENT gives 4, while EACCES, for one, gives 256.
Error launchError(int error) {
    return Error(std::string(cocoaErrorDomain), error == ENOENT ? 4 : 256);
}

}  // namespace

ChildProcess::ChildProcess(const ChildLaunch& launch) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);

    // The daemon ignores SIGPIPE and its threads block signals; the child
    // starts afresh.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags the signal sets stored above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const std::pair<int, int> streams[] = {{launch.standardInput, STDIN_FILENO},
                                           {launch.standardOutput, STDOUT_FILENO},
                                           {launch.standardError, STDERR_FILENO}};
    for (const auto& [from, to] : streams)
        if (from >= 0) posix_spawn_file_actions_adddup2(&actions, from, to);
    if (!launch.currentDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, launch.currentDirectory.c_str());

    const std::string path = launch.executable.string();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    std::vector<char*> envp;
    if (launch.environment) {
        // All strings are built before a pointer is taken, since growth of the vector could move
        // them. A set but empty map yields just the terminator, hence an empty environment rather
        // than ours.
        for (const auto& [name, value] : *launch.environment) variables.push_back(name + "=" + value);
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
    }

    // The error number is the return value, not errno.
    const int error = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(),
                                    launch.environment ? envp.data() : environ);
    // Released before the throw, because a constructor that throws never reaches the destructor.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw launchError(error);
    // A pidfd lets a wait end the moment the child exits.
    pidfd_ = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

ChildProcess::~ChildProcess() {
    if (exited_) return;
    signal(SIGKILL);
    waitUntilExit();
}

// Exit code 3 is stored as 3 and death by SIGKILL as 9, so an exit code of 9 looks the same.
// Without a wait status, status_ stays empty.
void ChildProcess::reaped(std::optional<int> waitStatus) {
    exited_ = true;
    if (waitStatus)
        status_ = WIFEXITED(*waitStatus)     ? WEXITSTATUS(*waitStatus)
                  : WIFSIGNALED(*waitStatus) ? WTERMSIG(*waitStatus)
                                             : 0;
    pidfd_.reset();
}

bool ChildProcess::running() {
    if (exited_) return false;
    int waitStatus = 0;
    // Zero comes back while the child still runs, and nothing changes then.
    const pid_t result = ::waitpid(pid_, &waitStatus, WNOHANG);
    if (result == pid_)
        reaped(waitStatus);
    else if (result < 0 && errno == ECHILD)
        reaped(std::nullopt);  // reaped elsewhere: gone all the same
    return !exited_;
}

void ChildProcess::signal(int number) {
    // A child that exits after this test stays a zombie until reaped, which keeps its id from
    // being reused before kill.
    if (running()) ::kill(pid_, number);
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is tested before the clock, so a zero timeout still makes one probe. The result of
    // poll is not needed, as an interrupted wait just leads to another test.
    while (running()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pidfd_) {
            pollfd readable{pidfd_.get(), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()));
        } else {
            ::usleep(50'000);  // no pidfd on this kernel: poll as the platform's task does
        }
    }
    return true;
}

void ChildProcess::waitUntilExit() {
    if (exited_) return;
    int waitStatus = 0;
    pid_t result;
    // Only an interrupted wait is repeated; another failure, such as ECHILD, ends the loop and
    // counts as gone with no status.
    do {
        result = ::waitpid(pid_, &waitStatus, 0);
    } while (result < 0 && errno == EINTR);
    if (result == pid_)
        reaped(waitStatus);
    else
        reaped(std::nullopt);
}

}  // namespace velmorandi
