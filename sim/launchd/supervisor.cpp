#include "sim/launchd/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/json.hpp"
#include "platform/xpc/xpc_frames.hpp"

namespace velmorandi::sim {
namespace {

using Clock = std::chrono::steady_clock;

// The stack limit a job starts under, from SIM_JOB_STACK_LIMIT: a number of
// KiB or "unlimited"; nothing (the supervisor's own) when unset or empty,
// and 0 for any other text, which no job is started under. The C library
// sizes every thread's default stack from RLIMIT_STACK as the program
// starts, so 512 gives a job's threads a Mac's 512 KiB.
std::optional<rlim_t> jobStackLimit() {
    const char* setting = std::getenv("SIM_JOB_STACK_LIMIT");
    if (!setting || !*setting) return std::nullopt;
    if (std::string_view(setting) == "unlimited") return RLIM_INFINITY;
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(setting, &end, 10);
    if (*end != '\0' || kib == 0 || kib > (RLIM_INFINITY - 1) / 1024) return 0;
    return static_cast<rlim_t>(kib * 1024);
}

// Sets the supervisor's own soft stack limit for as long as it lives, so
// that a job spawned meanwhile inherits it (posix_spawn has no attribute for
// limits); error() is the errno of a limit that could not be set.
class StackLimitForJob {
public:
    explicit StackLimitForJob(std::optional<rlim_t> limit) {
        if (!limit) return;
        if (*limit == 0) {
            error_ = EINVAL;
            return;
        }
        if (::getrlimit(RLIMIT_STACK, &saved_) != 0) {
            error_ = errno;
            return;
        }
        rlimit wanted = saved_;
        wanted.rlim_cur = *limit;
        if (wanted.rlim_max != RLIM_INFINITY && (*limit == RLIM_INFINITY || *limit > wanted.rlim_max))
            wanted.rlim_max = *limit;  // root may raise its hard limit
        if (::setrlimit(RLIMIT_STACK, &wanted) != 0)
            error_ = errno;
        else
            set_ = true;
    }
    ~StackLimitForJob() {
        if (set_) ::setrlimit(RLIMIT_STACK, &saved_);
    }
    StackLimitForJob(const StackLimitForJob&) = delete;
    StackLimitForJob& operator=(const StackLimitForJob&) = delete;

    int error() const { return error_; }

private:
    rlimit saved_{};
    bool set_ = false;
    int error_ = 0;
};

// A listening socket at a Mach service's path while its job is down: a
// connection to it is the demand that starts the job. The lock is the XPC
// listener's own, so that the socket never replaces a live listener's.
struct DemandSocket {
    std::filesystem::path path;
    FileDescriptor lock;
    FileDescriptor socket;
};

class Supervisor {
public:
    explicit Supervisor(const Job& job) : job_(job), files_(job.label) {
        sigemptyset(&signals_);
        for (int number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals_, number);
        ::sigprocmask(SIG_BLOCK, &signals_, nullptr);
        signalFile_ = FileDescriptor(::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
    }

    int run(int ready) {
        launch();
        if (::write(ready, "1", 1) < 0) note("cannot report readiness");
        ::close(ready);
        for (;;) {
            switch (nextEvent()) {
                case Event::child:
                    if (reapIfExited()) afterEnd();
                    break;
                case Event::demand:
                    note("a connection to " + demanded_ + " asks for the job");
                    closeDemandSockets();
                    launchDue_ = true;
                    break;
                case Event::launchTime:
                    launch();
                    break;
                case Event::stop:
                    stop();
                    return 0;
            }
        }
    }

private:
    enum class Event { child, demand, launchTime, stop };

    // Waits for the job's exit, the stop signal, a connection to a demand
    // socket, or the end of the throttle interval of a launch that is due.
    Event nextEvent() {
        for (;;) {
            std::vector<pollfd> watched{{signalFile_.get(), POLLIN, 0}};
            for (const auto& demand : demand_) watched.push_back({demand.socket.get(), POLLIN, 0});
            int timeout = -1;
            if (launchDue_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextLaunch() - Clock::now());
                if (left.count() <= 0) return Event::launchTime;
                timeout = static_cast<int>(left.count());
            }
            const int ready = ::poll(watched.data(), watched.size(), timeout);
            // Nothing could be waited for any more: the job is stopped
            // rather than left unsupervised.
            if (ready < 0 && errno != EINTR) return Event::stop;
            if (ready == 0 && launchDue_) return Event::launchTime;
            if (ready <= 0) continue;
            if (watched[0].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(signalFile_.get(), &info, sizeof info) != sizeof info) continue;
                return info.ssi_signo == SIGCHLD ? Event::child : Event::stop;
            }
            for (std::size_t i = 1; i < watched.size(); ++i)
                if (watched[i].revents != 0) {
                    demanded_ = demand_[i - 1].path.filename().string();
                    return Event::demand;
                }
        }
    }

    Clock::time_point nextLaunch() const { return lastLaunch_ + throttleInterval(job_); }

    // Spawned here rather than through ChildProcess: the job needs a session
    // of its own, and its group must be killed while the exited job, not yet
    // reaped, still holds the group id (see reapIfExited).
    void launch() {
        lastLaunch_ = Clock::now();
        launchDue_ = false;
        ++launches_;
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, files_.log.c_str(), O_WRONLY | O_APPEND | O_CREAT,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

        std::vector<std::string> settings;
        for (const auto& [name, value] : jobEnvironment(job_)) settings.push_back(name + "=" + value);
        std::vector<char*> environment, argv;
        for (auto& setting : settings) environment.push_back(setting.data());
        environment.push_back(nullptr);
        std::vector<std::string> arguments = job_.arguments;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);

        pid_t pid = -1;
        int error = 0;
        {
            const StackLimitForJob limit(jobStackLimit());
            error = limit.error() != 0 ? limit.error()
                                       : ::posix_spawn(&pid, job_.executable.c_str(), &actions, &attributes,
                                                       argv.data(), environment.data());
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            note("cannot start " + job_.executable.string() + ": " + std::strerror(error));
            lastExitStatus_ = 78;  // EX_CONFIG, as launchd reports a job it cannot start
            lastEnd_ = W_EXITCODE(78, 0);
            pid_ = -1;
            writeState();
            afterEnd();
            return;
        }
        note("started " + job_.executable.string() + " as " + std::to_string(pid));
        pid_ = pid;
        writeState();
    }

    // Whether the job has exited; if so, what is left of its group is killed
    // while the group id is still held by the unreaped job, then the job is
    // reaped.
    bool reapIfExited(bool block = false) {
        if (pid_ < 0) return false;
        siginfo_t info{};
        if (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0 || info.si_pid == 0)
            return false;
        if (!job_.abandonProcessGroup) ::killpg(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        lastEnd_ = status;
        lastExitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        note(std::to_string(pid_) + " exited with status " + std::to_string(*lastExitStatus_));
        pid_ = -1;
        writeState();
        return true;
    }

    // After the job has ended: started again once its throttle interval
    // allows when KeepAlive says so, else when one of its Mach services is
    // asked for; a job with neither stays down until it is booted out.
    void afterEnd() {
        if (keptAlive(job_, lastEnd_)) {
            launchDue_ = true;
            const auto wait = std::chrono::ceil<std::chrono::seconds>(nextLaunch() - Clock::now());
            if (wait.count() > 0)
                note("kept alive: starting it again in " + std::to_string(wait.count()) + " s (throttled)");
        } else if (!job_.machServices.empty()) {
            listenForDemand();
        } else {
            note("not kept alive and without a Mach service: down until booted out");
        }
    }

    void listenForDemand() {
        const std::filesystem::path directory = machServiceDirectory();
        try {
            if (!std::filesystem::exists(directory)) createDirectories(directory, 0755);
        } catch (...) {
            note("cannot create " + directory.string());
            return;
        }
        for (const auto& name : job_.machServices) {
            DemandSocket demand{directory / name, {}, {}};
            sockaddr_un address{};
            demand.lock = FileDescriptor(::open((directory / (name + ".lock")).c_str(),
                                                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
            if (!demand.lock || ::flock(demand.lock.get(), LOCK_EX | LOCK_NB) != 0 ||
                !unixSocketAddress(demand.path, address)) {
                note("cannot wait for a connection to " + name + ": its socket is in use");
                continue;
            }
            ::unlink(demand.path.c_str());
            demand.socket = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!demand.socket || ::bind(demand.socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                         sizeof address) != 0 ||
                ::chmod(demand.path.c_str(), 0666) != 0 || ::listen(demand.socket.get(), SOMAXCONN) != 0) {
                note("cannot wait for a connection to " + name + ": " + std::strerror(errno));
                ::unlink(demand.path.c_str());
                continue;
            }
            note("waiting for a connection to " + name);
            demand_.push_back(std::move(demand));
        }
    }

    // The connections that asked for the job are closed unanswered: the
    // job binds a socket of its own (launchd would hand them over).
    void closeDemandSockets() {
        for (auto& demand : demand_) ::unlink(demand.path.c_str());
        demand_.clear();
    }

    void stop() {
        closeDemandSockets();
        if (pid_ >= 0) {
            job_.abandonProcessGroup ? ::kill(pid_, SIGTERM) : ::killpg(pid_, SIGTERM);
            const auto deadline = Clock::now() + job_.exitTimeout;
            while (!reapIfExited() && Clock::now() < deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
                const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000), left.count() % 1'000'000'000};
                sigset_t child;
                sigemptyset(&child);
                sigaddset(&child, SIGCHLD);
                siginfo_t info{};
                ::sigtimedwait(&child, &info, &timeout);
            }
            if (pid_ >= 0) {
                note("killing " + std::to_string(pid_) + " after " + std::to_string(job_.exitTimeout.count()) + " s");
                ::killpg(pid_, SIGKILL);
                reapIfExited(true);
            }
        }
        std::error_code ignored;
        std::filesystem::remove(files_.state, ignored);
        note("stopped");
    }

    void writeState() {
        Json state{{"label", job_.label},
                   {"supervisor", ::getpid()},
                   {"pid", pid_ >= 0 ? Json(pid_) : Json(nullptr)},
                   {"launches", launches_},
                   {"lastExitStatus", lastExitStatus_ ? Json(*lastExitStatus_) : Json(nullptr)}};
        try {
            replaceFileAtomically(files_.state, writeJSON(state, SlashEscaping::plain).value_or("{}") + "\n");
            setPermissions(files_.state, 0644);
        } catch (...) {
            note("cannot write " + files_.state.string());
        }
    }

    void note(const std::string& text) {
        const std::string line = "launchd: " + job_.label + ": " + text + "\n";
        const FileDescriptor log(::open(files_.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (log && ::write(log.get(), line.data(), line.size()) < 0) return;
    }

    Job job_;
    JobFiles files_;
    sigset_t signals_;
    FileDescriptor signalFile_;
    pid_t pid_ = -1;
    long launches_ = 0;
    std::optional<int> lastExitStatus_;
    int lastEnd_ = 0;  // how the last run ended, as waitpid reports it
    Clock::time_point lastLaunch_;
    bool launchDue_ = false;  // started again once the throttle interval allows
    std::vector<DemandSocket> demand_;
    std::string demanded_;  // the Mach service whose socket was connected to
};

}  // namespace

JobFiles::JobFiles(const std::string& label)
    : lock(launchdStateDirectory() / (label + ".lock")),
      state(launchdStateDirectory() / (label + ".json")),
      log(launchdStateDirectory() / (label + ".log")) {}

std::chrono::milliseconds throttleInterval(const Job& job) {
    try {
        const std::string text = readFile(launchdStateDirectory() / "throttle-interval");
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && std::string_view(end).find_first_not_of(" \n") == std::string_view::npos &&
            seconds >= 0 && seconds <= 3600)
            return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    } catch (...) {
    }
    return job.throttleInterval;
}

int superviseJob(const Job& job, int ready) {
    return Supervisor(job).run(ready);
}

}  // namespace velmorandi::sim
