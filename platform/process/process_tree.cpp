/*
 * Reads processes from /proc, walks their parent links, and signals them through pidfds rather
 * than bare pids. Stopping a program combines these: a table is scanned for processes running it,
 * their groups and descendants are gathered, and those found alive are held by handle while they
 * last. Since a pid may be reused between the scan and the signal, the start time from the table
 * is compared again once the pidfd is open. The signal waiters rely on their signal being blocked
 * in every thread, so that sigwait in their own thread receives it.
 */
#include "platform/process/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <thread>

#include "platform/limits.hpp"

namespace velmorandi {
namespace {

using Clock = std::chrono::steady_clock;

// Takes one number off the front of rest, which is left starting just behind it, so that repeated
// calls walk the fields. Signed, because some fields of the line can be negative.
std::optional<std::int64_t> number(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return value;
}

// /proc/PID/stat: "pid (name) state ppid pgrp session ..." with the start
// time as field 22. The name may hold anything, so fields count from the
// last ')'.
std::optional<ProcessInfo> parseStat(pid_t pid, std::string_view stat) {
    const auto close = stat.rfind(')');
    // The state letter stands two characters after the parenthesis, and the check ensures it
    // exists before front() reads it. In "7 (a) b) S 1" the last parenthesis is the one after b,
    // so the letter is S.
    if (close == std::string_view::npos || close + 3 > stat.size()) return std::nullopt;
    std::string_view rest = stat.substr(close + 2);
    ProcessInfo info;
    info.pid = pid;
    info.exited = rest.front() == 'Z' || rest.front() == 'X';
    rest.remove_prefix(1);
    // Counted from the parent pid, field 4 of the line, so index 18 is field 4 + 18 = 22.
    std::int64_t fields[19];
    for (auto& field : fields) {
        const auto value = number(rest);
        if (!value) return std::nullopt;
        field = *value;
    }
    info.parent = static_cast<pid_t>(fields[0]);
    info.group = static_cast<pid_t>(fields[1]);
    info.session = static_cast<pid_t>(fields[2]);
    info.startTime = static_cast<std::uint64_t>(fields[18]);
    return info;
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::optional<std::filesystem::path> executableOf(pid_t pid) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    // readlink neither terminates the text nor reports that it was cut short, so a result that
    // fills the buffer is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
    std::string_view path(target, static_cast<std::size_t>(length));
    // A file replaced while it runs.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    return std::filesystem::path(path);
}

thread_local std::uint64_t tableReads = 0;

bool pollExited(int fd, int milliseconds) {
    pollfd readable{fd, POLLIN, 0};
    return ::poll(&readable, 1, milliseconds) > 0;
}

}  // namespace

std::optional<ProcessInfo> processInfo(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    // The fields up to the start time fit well within this.
    char buffer[1024];
    ssize_t length;
    do {
        length = ::read(file.get(), buffer, sizeof buffer);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return std::nullopt;
    return parseStat(pid, std::string_view(buffer, static_cast<std::size_t>(length)));
}

std::vector<ProcessInfo> processTable() {
    ++tableReads;
    std::vector<ProcessInfo> table;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return table;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string_view name = entry->d_name;
        pid_t pid = 0;
        // Only a name that is a number to its last character is a process; self or meminfo is
        // passed over.
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        if (table.size() >= maxProcessesScanned) break;
        if (const auto info = processInfo(pid)) table.push_back(*info);
    }
    return table;
}

std::vector<ProcessInfo> descendantsIn(const std::vector<ProcessInfo>& table, const std::vector<pid_t>& roots) {
    std::multimap<pid_t, const ProcessInfo*> children;
    for (const auto& process : table) children.emplace(process.parent, &process);
    std::vector<ProcessInfo> found;
    std::set<pid_t> seen;
    std::vector<pid_t> pending = roots;
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            // With roots 10 and 11, where 11 is a child of 10 and 12 of 11, process 12 is reached
            // twice but recorded once. The check also ends the walk should parent links form a
            // loop.
            if (!seen.insert(it->second->pid).second) continue;
            found.push_back(*it->second);
            pending.push_back(it->second->pid);
        }
    }
    return found;
}

std::optional<ProcessHandle> ProcessHandle::open(const ProcessInfo& process) {
    FileDescriptor fd(pidfdOpen(process.pid));
    if (!fd) return std::nullopt;
    // Opened after the look: the pid must still name that process.
    const auto now = processInfo(process.pid);
    if (!now || now->startTime != process.startTime || now->exited) return std::nullopt;
    return ProcessHandle(std::move(fd));
}

bool ProcessHandle::signal(int number) const {
    return ::syscall(SYS_pidfd_send_signal, fd_.get(), number, nullptr, 0) == 0;
}

bool ProcessHandle::exited() const {
    return pollExited(fd_.get(), 0);
}

void becomeChildSubreaper() {
    // macOS has no such thing and needs none: launchd adopts the orphans,
    // and its process-group kill is what stands in for this there.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void holdTerminationSignal() {
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
}

void onTerminationSignal(std::function<void()> handler) {
    std::thread([handler = std::move(handler)] {
        sigset_t termination;
        sigemptyset(&termination);
        sigaddset(&termination, SIGTERM);
        int number = 0;
        while (::sigwait(&termination, &number) != 0) {
        }
        handler();
        // _Exit runs no static destructors or atexit handlers, which other threads still at work
        // could otherwise trip over.
        std::_Exit(0);
    }).detach();
}

std::uint64_t processTableReadsOnThisThread() {
    return tableReads;
}

void onChildExit(std::function<void()> handler) {
    sigset_t childExit;
    sigemptyset(&childExit);
    sigaddset(&childExit, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &childExit, nullptr);
    // The waiting thread starts with every signal blocked, whatever the
    // caller still lets through: a signal meant for a handler elsewhere, or
    // one whose default ends the process, is never taken here.
    sigset_t all, before;
    // A new thread inherits its creator's mask, so the caller's is filled for the moment of
    // creation and put back on both paths. The saved mask was taken with SIGCHLD already blocked,
    // so that one stays blocked.
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread waiter;
    try {
        waiter = std::thread([handler = std::move(handler), childExit] {
            // One pending SIGCHLD stands for every exit since the last
            // sigwait returned, so one run of the handler after it sees them
            // all.
            for (;;) {
                int number = 0;
                if (::sigwait(&childExit, &number) == 0) handler();
            }
        });
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    waiter.detach();
}

std::size_t stopProcessesRunning(const std::filesystem::path& executable, std::chrono::milliseconds grace,
                                 const ProcessLister& processes) {
    // Held by pidfd from the first look, so that the group and the children
    // of a leader are still known once it has gone.
    std::map<pid_t, ProcessHandle> held;
    std::size_t signalled = 0;
    const auto lookAgain = [&](int signalNumber) {
        const auto table = processes();
        std::vector<pid_t> leaders;
        for (const auto& process : table)
            if (!process.exited && process.pid != ::getpid() && executableOf(process.pid) == executable)
                leaders.push_back(process.pid);
        // Each pid found is also taken as a group number, which catches members that are no longer
        // descendants: with leader 50, a process of group 50 whose parent is now 1 is still a
        // target.
        const std::set<pid_t> groups(leaders.begin(), leaders.end());
        std::vector<pid_t> roots = leaders;
        // Held processes stay roots, so a child that one of them starts between looks is found
        // even if its parent never ran the executable.
        for (const auto& entry : held) roots.push_back(entry.first);
        std::vector<ProcessInfo> targets = descendantsIn(table, roots);
        for (const auto& process : table)
            if (groups.contains(process.pid) || groups.contains(process.group)) targets.push_back(process);
        for (const auto& process : targets) {
            // One process can be a target twice, by descent and by group; once held it is neither
            // signalled nor counted again.
            if (process.exited || process.pid == ::getpid() || held.contains(process.pid)) continue;
            if (auto handle = ProcessHandle::open(process)) {
                handle->signal(signalNumber);
                held.emplace(process.pid, std::move(*handle));
                ++signalled;
            }
        }
        // With the exited ones dropped, an empty map means that everything held so far has gone.
        std::erase_if(held, [](const auto& entry) { return entry.second.exited(); });
    };
    const auto waitFor = [&](int signalNumber) {
        const auto deadline = Clock::now() + grace;
        // The first look happens even with a grace of zero. Processes that appear during the wait
        // are sent the signal of the current phase.
        for (lookAgain(signalNumber); !held.empty() && Clock::now() < deadline; lookAgain(signalNumber))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    waitFor(SIGTERM);
    if (held.empty()) return signalled;
    // A look passes over what is already held, so the survivors of SIGTERM have to be sent SIGKILL
    // here.
    for (const auto& [pid, handle] : held) handle.signal(SIGKILL);
    waitFor(SIGKILL);
    return signalled;
}

}  // namespace velmorandi
