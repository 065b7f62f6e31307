/*
 * Loads, finds and stops jobs through one lock file per job: a job counts as loaded for as long as
 * some process holds the flock on it. bootstrapJob takes that lock and hands it, by inheritance
 * across two forks, to a detached supervisor, which reports back over a pipe. The other functions
 * probe the lock through an open of their own and learn process ids from the JSON state that the
 * supervisor writes.
 */
#include "sim/launchd/loading.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/files/file_descriptor.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/json.hpp"
#include "sim/launchd/supervisor.hpp"

namespace velmorandi::sim {
namespace {

bool lockFree(int fd) {
    // A flock belongs to the open file description, so fd must come from a separate open; on a
    // descriptor inherited from the holder this would succeed and the next line would drop the
    // holder's lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(fd, LOCK_UN);
    return true;
}

// Leaves the supervisor only its standard streams (input the null device,
// output and errors the job's log), the job's lock and the readiness pipe,
// so that it holds on to nothing of the process that ran launchctl (a pipe
// the caller reads to its end, a terminal).
void detachDescriptors(const JobFiles& files, int lock, int ready) {
    const FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const FileDescriptor log(::open(files.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    ::dup2(null.get(), STDIN_FILENO);
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) ::dup2(log ? log.get() : null.get(), fd);
    std::vector<int> open;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(directory)) open.push_back(std::atoi(entry->d_name));
        ::closedir(directory);
    }
    // The numbers are collected first because closing descriptors during the listing would change
    // the directory being read. "." and ".." become 0 through atoi and are passed over here.
    for (int fd : open)
        if (fd > STDERR_FILENO && fd != lock && fd != ready && fd != null.get() && fd != log.get()) ::close(fd);
}

std::optional<pid_t> supervisorOf(const JobFiles& files) {
    // The supervisor writes its state before bootstrap returns; a bootstrap
    // still under way may not have written it yet.
    for (int attempt = 0; attempt < 200; ++attempt) {
        try {
            const Json state = readJSON(readFile(files.state));
            if (state.contains("supervisor") && state["supervisor"].is_number_integer())
                return state["supervisor"].get<pid_t>();
        } catch (...) {
        }
        // 200 attempts with pauses of 10 ms give the state about two seconds to appear.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace

bool bootstrapJob(const Job& job) {
    const JobFiles files(job.label);
    createDirectories(launchdStateDirectory(), 0755);
    const FileDescriptor lock(::open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    FileDescriptor readyRead(ends[0]), readyWrite(ends[1]);
    // Output still buffered here would be copied into the supervisor and written a second time
    // when std::exit flushes it.
    std::cout.flush();
    std::cerr.flush();
    const pid_t intermediate = ::fork();
    if (intermediate < 0) return false;
    if (intermediate == 0) {
        // A new session, then a second fork: the supervisor is nobody's
        // child that anyone waits for and can never regain a terminal.
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        readyRead.reset();
        detachDescriptors(files, lock.get(), readyWrite.get());
        if (::chdir("/") != 0) ::_exit(1);
        ::umask(022);
        ::signal(SIGPIPE, SIG_DFL);
        // std::exit destroys no locals, so the lock's descriptor stays open until the supervisor
        // process ends, and the kernel then releases the lock.
        std::exit(superviseJob(job, readyWrite.get()));
    }
    // While this copy of the write end is open, the read below would never see end of file if the
    // supervisor died early.
    readyWrite.reset();
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    char byte = 0;
    ssize_t count;
    while ((count = ::read(readyRead.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    // The byte follows the first launch attempt even if that failed; a count of 0 means the
    // supervisor ended before reporting.
    return count == 1;
}

bool bootoutJob(const Job& job) {
    const JobFiles files(job.label);
    const FileDescriptor lock(::open(files.lock.c_str(), O_RDWR | O_CLOEXEC));
    if (!lock || lockFree(lock.get())) return false;
    // Read only after the lock proved held, so that a state file left behind does not get an
    // unrelated process signalled.
    const auto supervisor = supervisorOf(files);
    return supervisor && ::kill(*supervisor, SIGTERM) == 0;
}

bool jobLoaded(const std::string& label) {
    const FileDescriptor lock(::open(JobFiles(label).lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    return lock && !lockFree(lock.get());
}

std::vector<std::string> loadedLabels() {
    std::vector<std::string> labels;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(launchdStateDirectory(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= 5 || !name.ends_with(".lock")) continue;
        const std::string label = name.substr(0, name.size() - 5);
        // Lock files outlive their jobs, so a name alone proves nothing.
        if (jobLoaded(label)) labels.push_back(label);
    }
    std::sort(labels.begin(), labels.end());
    return labels;
}

std::optional<JobState> readJobState(const std::string& label) {
    try {
        const Json state = readJSON(readFile(JobFiles(label).state));
        JobState job;
        if (!state.contains("supervisor") || !state["supervisor"].is_number_integer()) return std::nullopt;
        job.supervisor = state["supervisor"].get<pid_t>();
        if (state.contains("pid") && state["pid"].is_number_integer()) job.pid = state["pid"].get<pid_t>();
        if (state.contains("launches") && state["launches"].is_number_integer())
            job.launches = state["launches"].get<long>();
        return job;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velmorandi::sim
