/*
 * Starts child processes for tests, collects what they print and how they end, and builds the
 * network they run in. Both run() and Background go through one spawn helper: run() stays until
 * the child has closed its output and ended, while Background leaves it running and keeps its
 * output in a temporary file. enterPrivateNetwork has to succeed before the PrivateNetwork tests,
 * because it sets the flag their SetUp checks and gains the right to create further network
 * namespaces. Children inherit the namespace current when they are spawned.
 */
#include "sim/testing/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/files/file_descriptor.hpp"
#include "sim/netlink/routing_table.hpp"

extern char** environ;

namespace velmorandi::sim::testing {
namespace fs = std::filesystem;
namespace {

bool networkAvailable = false;

// Closes before checking, since the text sits in the stream's buffer until then and a refusal by
// the kernel shows only when it is written out.
bool writeText(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.close();
    return !file.fail();
}

// The list points into `texts`, which must outlive it unchanged; the closing null ends the array
// for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

std::vector<std::string> withEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> all;
    for (char** entry = environ; *entry; ++entry) all.emplace_back(*entry);
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// A normal exit keeps its code; death by a signal gives 128 plus its number, as in a shell, so
// SIGKILL (9) becomes 137.
int exitStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives the child an empty signal mask and default signal actions, so nothing the test process
// blocks or ignores carries over. The first element of `command` must be a path, as PATH is not
// searched. Returns -1 when the child cannot be started.
pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment,
            posix_spawn_file_actions_t* actions) {
    std::vector<std::string> arguments = command, variables = withEnvironment(environment);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, arguments[0].c_str(), actions, &attributes, pointers(arguments).data(),
                                    pointers(variables).data());
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -1;
}

std::string ipPath() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

}  // namespace

bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Read before the user namespace is entered: until the maps are written, the ids in there
        // show as the overflow id.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        // The kernel lets an unprivileged process write gid_map only after setgroups is denied.
        // With uid 1000 the uid map reads "0 1000 1": that one user appears as root inside.
        if (!writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    networkAvailable = true;
    return true;
}

Output run(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 onto 1
    // and 2 stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const pid_t pid = spawn(command, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    const FileDescriptor outRead(out[0]), errRead(err[0]);
    Output output;
    if (pid < 0) return output;

    // Both pipes are drained together, since a child blocked on a full one would never finish the
    // other.
    pollfd streams[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    std::string* texts[2] = {&output.out, &output.err};
    for (int open = 2; open > 0;) {
        if (::poll(streams, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t count = ::read(streams[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(count));
            } else {
                // poll skips negative descriptors, so a stream at its end no longer wakes the
                // loop.
                streams[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    output.status = exitStatus(status);
    return output;
}

Output simCommand(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    std::vector<std::string> command{SIM_COMMANDS};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command, environment);
}

Background::Background(const std::vector<std::string>& command, const std::string& input,
                       const std::vector<std::string>& environment) {
    char pattern[] = "/tmp/sim-background-XXXXXX";
    const FileDescriptor log(::mkstemp(pattern));
    log_ = pattern;
    int in[2];
    if (!log || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // Output and errors share one open file and thus one offset, so neither overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, log.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, log.get(), 2);
    pid_ = spawn(command, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (::write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "cannot write the child's input";
    ::close(in[1]);
}

Background::~Background() {
    if (running()) {
        signal(SIGKILL);
        wait();
    }
    std::error_code ignored;
    fs::remove(log_, ignored);
}

// The guard matters because kill with -1 would signal every process it may reach.
void Background::signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
}

// Once the child is reaped, pid_ becomes -1, so later calls return the kept status and no signal
// can hit a reused pid.
int Background::wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
        status_ = exitStatus(status);
        pid_ = -1;
    }
    return status_;
}

// Reaps a child that has ended and keeps its status for a later wait().
bool Background::running() {
    int status = 0;
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = exitStatus(status);
    pid_ = -1;
    return false;
}

std::string Background::output() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The condition is tried before the clock, so even a limit of zero tests it once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void PrivateNetwork::SetUp() {
    if (!networkAvailable) GTEST_SKIP() << "network namespaces are not available here";
    if (ipPath().empty()) GTEST_SKIP() << "iproute2 is not installed";
    // Each test gets a namespace of its own, whatever ran before it.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    // Order matters: the gateways are reachable only once en0 is up and has its addresses, and the
    // kernel refuses a route through an unreachable one. `nodad` makes the IPv6 address usable at
    // once, without duplicate detection.
    const std::vector<std::vector<std::string>> setup{
        {"link", "set", "lo", "up"},
        {"link", "add", "en0", "type", "veth", "peer", "name", "en0peer"},
        {"link", "set", "en0", "up"},
        {"link", "set", "en0peer", "up"},
        {"address", "add", "192.168.1.10/24", "dev", "en0"},
        {"-6", "address", "add", "fd00::10/64", "dev", "en0", "nodad"},
        {"route", "add", "default", "via", "192.168.1.1", "dev", "en0", "proto", "static"},
        {"-6", "route", "add", "default", "via", "fd00::1", "dev", "en0", "proto", "static"},
    };
    for (const auto& step : setup) {
        const Output result = ip(step);
        ASSERT_EQ(result.status, 0) << "ip " << ::testing::PrintToString(step) << ": " << result.err;
    }
}

Output PrivateNetwork::ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{ipPath()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command);
}

}  // namespace velmorandi::sim::testing
