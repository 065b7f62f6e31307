#include "sim/launchd/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

class Supervisor {
public:
    explicit Supervisor(const Job& job) : job_(job), files_(job.label) {
        sigemptyset(&signals_);
        for (int number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals_, number);
        ::sigprocmask(SIG_BLOCK, &signals_, nullptr);
    }

    int run(int ready) {
        launch();
        if (::write(ready, "1", 1) < 0) note("cannot report readiness");
        ::close(ready);
        for (;;) {
            siginfo_t info{};
            const int number = waitForSignal(info);
            if (number < 0) {
                launch();
            } else if (number == SIGCHLD) {
                reapIfExited();
            } else {
                stop();
                return 0;
            }
        }
    }

private:
    // The next signal, or -1 when the throttle interval of a job waiting to
    // be started again has run out.
    int waitForSignal(siginfo_t& info) {
        if (pid_ >= 0) {
            for (;;) {
                const int number = ::sigwaitinfo(&signals_, &info);
                if (number > 0) return number;
            }
        }
        const auto left = lastLaunch_ + throttleInterval - Clock::now();
        if (left <= Clock::duration::zero()) return -1;
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(nanoseconds / 1'000'000'000), nanoseconds % 1'000'000'000};
        const int number = ::sigtimedwait(&signals_, &info, &timeout);
        return number > 0 ? number : -1;
    }

    // Spawned here rather than through ChildProcess: the job needs a session
    // of its own, and its group must be killed while the exited job, not yet
    // reaped, still holds the group id (see reapIfExited).
    void launch() {
        lastLaunch_ = Clock::now();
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
            pid_ = -1;
        } else {
            note("started " + job_.executable.string() + " as " + std::to_string(pid));
            pid_ = pid;
        }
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
        lastExitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        note(std::to_string(pid_) + " exited with status " + std::to_string(*lastExitStatus_));
        pid_ = -1;
        writeState();
        return true;
    }

    void stop() {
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
    pid_t pid_ = -1;
    long launches_ = 0;
    std::optional<int> lastExitStatus_;
    Clock::time_point lastLaunch_;
};

}  // namespace

JobFiles::JobFiles(const std::string& label)
    : lock(launchdStateDirectory() / (label + ".lock")),
      state(launchdStateDirectory() / (label + ".json")),
      log(launchdStateDirectory() / (label + ".log")) {}

int superviseJob(const Job& job, int ready) {
    return Supervisor(job).run(ready);
}

}  // namespace velmorandi::sim
