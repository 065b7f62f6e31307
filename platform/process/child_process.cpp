#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/error.hpp"
#include "platform/process/pipe_reader.hpp"

extern char** environ;

namespace velmorandi {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often descendants, which have no pidfd of ours, are looked at.
constexpr milliseconds descendantPoll{50};

// Descendants held by pidfd from one reading of the process table to the
// next, oldest first: while any of them runs, so does the child. Each costs a
// descriptor, and one suffices to answer; a few spare most readings when the
// youngest come and go.
constexpr std::size_t descendantsHeld = 8;

Error launchError(int error) {
    return Error(std::string(cocoaErrorDomain), error == ENOENT ? 4 : 256);
}

// Every child started here and not yet reaped. Spawning and reaping hold the
// lock, so the orphan collector, which holds it too, never takes a child of
// ours for an orphan, nor reaps one.
std::mutex& childrenLock() {
    static std::mutex lock;
    return lock;
}

std::multiset<pid_t>& children() {
    static std::multiset<pid_t> pids;
    return pids;
}

void forget(pid_t pid) {
    const auto found = children().find(pid);
    if (found != children().end()) children().erase(found);
}

// Writes `bytes` into a child's standard input (non-blocking) until all is
// written, the child closes its end, `exitNotice` (the child's pidfd) tells
// that it has exited, or `stop` is set.
void feed(FileDescriptor input, FileDescriptor exitNotice, std::string bytes, const std::atomic<bool>& stop) {
    // A closed input makes the write fail with EPIPE instead of signalling us.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::string_view rest = bytes;
    while (!rest.empty() && !stop) {
        const ssize_t count = ::write(input.get(), rest.data(), rest.size());
        if (count > 0) {
            rest.remove_prefix(static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN) return;
        pollfd ready[2] = {{input.get(), POLLOUT, 0}, {exitNotice.get(), POLLIN, 0}};
        const nfds_t watched = exitNotice ? 2 : 1;
        ::poll(ready, watched, exitNotice ? -1 : static_cast<int>(descendantPoll.count()));
        if (watched == 2 && ready[1].revents != 0) return;
    }
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

ChildProcess::ChildProcess(const ChildLaunch& launch) : ownGroup_(launch.ownProcessGroup) {
    std::optional<Pipe> input;
    int standardInput = launch.standardInput;
    if (launch.input) {
        input = makePipe();
        standardInput = input->readEnd.get();
    }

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
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup_) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    const std::pair<int, int> streams[] = {
        {standardInput, STDIN_FILENO}, {launch.standardOutput, STDOUT_FILENO}, {launch.standardError, STDERR_FILENO}};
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
        for (const auto& [name, value] : *launch.environment) variables.push_back(name + "=" + value);
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
    }

    int error = 0;
    {
        const std::lock_guard lock(childrenLock());
        error = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(),
                              launch.environment ? envp.data() : environ);
        if (error == 0) children().insert(pid_);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw launchError(error);
    // A pidfd lets a wait end the moment the child exits.
    pidfd_ = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    // Unreaped, the child's entry stays readable even if it has exited.
    if (const auto info = processInfo(pid_)) startTime_ = info->startTime;

    if (input) {
        input->readEnd.reset();
        setNonBlocking(input->writeEnd.get());
        FileDescriptor exitNotice(pidfd_ ? ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0) : -1);
        try {
            feeder_ = std::thread(feed, std::move(input->writeEnd), std::move(exitNotice), *launch.input,
                                  std::cref(stopFeeding_));
        } catch (...) {
            kill();
            throw;
        }
    }
}

ChildProcess::~ChildProcess() {
    if (!exited_) kill();
    stopFeeding_ = true;
    if (feeder_.joinable()) feeder_.join();
}

void ChildProcess::reaped(std::optional<int> waitStatus) {
    exited_ = true;
    if (waitStatus) {
        status_ = WIFEXITED(*waitStatus)     ? WEXITSTATUS(*waitStatus)
                  : WIFSIGNALED(*waitStatus) ? WTERMSIG(*waitStatus)
                                             : 0;
        signalled_ = WIFSIGNALED(*waitStatus);
    }
    pidfd_.reset();
    held_.clear();
}

bool ChildProcess::tryReap() {
    const std::lock_guard lock(childrenLock());
    int waitStatus = 0;
    const pid_t result = ::waitpid(pid_, &waitStatus, WNOHANG);
    if (result == pid_)
        reaped(waitStatus);
    else if (result < 0 && errno == ECHILD)
        reaped(std::nullopt);  // reaped elsewhere: gone all the same
    if (exited_) forget(pid_);
    return exited_;
}

// Whether the child itself has exited; it stays unreaped.
bool ChildProcess::leaderExited() {
    if (reapedElsewhere_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid_;
    if (errno == ECHILD) {
        reapedElsewhere_ = true;
        const std::lock_guard lock(childrenLock());
        forget(pid_);
    }
    return reapedElsewhere_;
}

std::vector<ProcessInfo> ChildProcess::descendants() {
    if (!ownGroup_ || exited_) return {};
    const pid_t self = ::getpid();
    const pid_t ownGroup = ::getpgrp();
    std::vector<ProcessInfo> ours;
    std::vector<pid_t> roots;
    {
        const std::lock_guard lock(childrenLock());
        ours = descendantsIn(processTable(), {self});
        // Reaped by someone else, the child's pid may name another process.
        if (!reapedElsewhere_) roots.push_back(pid_);
        for (const auto& process : ours) {
            if (process.pid == pid_) continue;
            const bool orphan = process.parent == self && !children().contains(process.pid) &&
                                process.group != ownGroup && process.startTime >= startTime_;
            if (orphan || process.group == pid_) roots.push_back(process.pid);
        }
    }
    std::set<pid_t> members(roots.begin(), roots.end());
    for (const auto& process : descendantsIn(ours, roots)) members.insert(process.pid);
    std::vector<ProcessInfo> found;
    for (const auto& process : ours)
        if (process.pid != pid_ && !process.exited && members.contains(process.pid)) found.push_back(process);
    return found;
}

void ChildProcess::collectOrphans() {
    const pid_t self = ::getpid();
    // The table is read without the lock, which every spawn needs. A zombie
    // keeps its pid until it is reaped, and our own children are reaped under
    // the lock: a pid seen here that is not among them once the lock is held
    // is still that orphan's, or has gone to a process that came here as an
    // orphan since, which WNOHANG leaves alone while it runs.
    std::vector<pid_t> zombies;
    for (const auto& process : processTable())
        if (process.parent == self && process.exited) zombies.push_back(process.pid);
    if (zombies.empty()) return;
    const std::lock_guard lock(childrenLock());
    for (const pid_t pid : zombies)
        if (!children().contains(pid)) ::waitpid(pid, nullptr, WNOHANG);
}

bool ChildProcess::anyHeldRunning() {
    std::erase_if(held_, [](const ProcessHandle& handle) { return handle.exited(); });
    return !held_.empty();
}

bool ChildProcess::holdDescendants() {
    auto found = descendants();
    std::sort(found.begin(), found.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.startTime < b.startTime; });
    held_.clear();
    for (const auto& process : found) {
        if (held_.size() == descendantsHeld) break;
        if (auto handle = ProcessHandle::open(process)) held_.push_back(std::move(*handle));
    }
    // Counted as read, even if none could be held (gone meanwhile, or no
    // descriptor to spare): the next call then reads the table again.
    return !found.empty();
}

bool ChildProcess::running() {
    if (exited_) return false;
    if (!ownGroup_) return !tryReap();
    if (!leaderExited()) return true;
    // A descendant held since the last reading that still runs is enough to
    // tell. Only once every one of them has gone is the table read again;
    // whatever joined the child meanwhile was started by one of its
    // processes, and is found then.
    if (anyHeldRunning()) return true;
    if (holdDescendants()) return true;
    // Looked at once more before the child goes: a process forked while the
    // table was being read can be missed by one reading.
    collectOrphans();
    if (holdDescendants()) return true;
    if (reapedElsewhere_)
        reaped(std::nullopt);
    else
        tryReap();
    return !exited_;
}

void ChildProcess::signal(int number) {
    if (!running()) return;
    if (!reapedElsewhere_) ::kill(pid_, number);  // unreaped: the pid is still the child's
    if (!ownGroup_) return;
    // The unreaped child holds the group's id, so the group is ours alone.
    if (!reapedElsewhere_) ::killpg(pid_, number);
    for (const auto& process : descendants())
        if (reapedElsewhere_ || process.group != pid_)
            if (const auto handle = ProcessHandle::open(process)) handle->signal(number);
}

bool ChildProcess::waitForExit(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        // Rounded up: a wait never ends before its timeout has passed.
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const auto slice = ownGroup_ ? std::min(left, descendantPoll) : left;
        if (pidfd_ && !(ownGroup_ && leaderExited())) {
            pollfd readable{pidfd_.get(), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(slice.count()));
        } else {
            ::usleep(static_cast<useconds_t>(std::min(slice, descendantPoll).count() * 1000));
        }
    }
    return true;
}

void ChildProcess::waitUntilExit() {
    if (ownGroup_) {
        while (!waitForExit(std::chrono::hours(1))) {
        }
        return;
    }
    // Waited for unreaped, so that the reaping can hold the lock.
    while (!tryReap()) {
        siginfo_t info{};
        if (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno != EINTR) {
            const std::lock_guard lock(childrenLock());
            reaped(std::nullopt);
            forget(pid_);
        }
    }
}

void ChildProcess::kill() {
    do {
        signal(SIGKILL);
    } while (!waitForExit(descendantPoll));
}

}  // namespace velmorandi
