#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/file_descriptor.hpp"

extern char** environ;

namespace velmorandi {
namespace {

constexpr int cocoaFileNoSuchFileError = 4;
constexpr int cocoaUnknownError = 256;

Error launchError(int error) {
    return Error(std::string(cocoaErrorDomain), error == ENOENT ? cocoaFileNoSuchFileError : cocoaUnknownError);
}

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Goes on reading past the limit, because the child would otherwise block on a full pipe or be
// ended by a closed one.
void readToEnd(int fd, const std::optional<std::size_t>& limit, ChildResult& result) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        std::size_t keep = static_cast<std::size_t>(count);
        // With a limit of 1000, a first chunk of 4096 bytes keeps 1000 and later ones keep 0.
        // Output of exactly the limit does not count as exceeded. The stored size never passes the
        // limit, so the subtraction cannot wrap.
        if (limit && result.output.size() + keep > *limit) {
            keep = *limit - result.output.size();
            result.outputExceeded = true;
        }
        result.output.append(buffer, keep);
    }
}

int waitFor(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw launchError(errno);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return status;
}

}  // namespace

ChildResult runChild(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                     const ChildOptions& options) {
    SpawnSetup setup;

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    if (options.input == ChildInput::nullDevice)
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    FileDescriptor readEnd, writeEnd;
    if (options.output != ChildOutput::inherited) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw launchError(errno);
        readEnd = FileDescriptor(ends[0]);
        writeEnd = FileDescriptor(ends[1]);
        posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
        if (options.output == ChildOutput::joined)
            posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    std::vector<char*> argv;
    const std::string path = executable.string();
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child = 0;
    const int error = ::posix_spawn(&child, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (error != 0) throw launchError(error);

    ChildResult result;
    if (options.output != ChildOutput::inherited) {
        writeEnd.reset();  // so the read ends when the child closes its copies
        readToEnd(readEnd.get(), options.outputLimit, result);
    }
    result.status = waitFor(child);
    return result;
}

}  // namespace velmorandi
