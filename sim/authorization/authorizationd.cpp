// The authorization service of the simulated Mac (root): shows no dialog, but
// records each prompt, consents or cancels as the answer file says, and on
// consent runs the script with /bin/sh as root. `--detach` returns once the
// socket accepts connections and leaves the service running on its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/json.hpp"
#include "platform/formats/text.hpp"
#include "platform/process/child_process.hpp"
#include "platform/xpc/xpc_frames.hpp"
#include "sim/authorization/authorization.hpp"
#include "sim/authorization/descriptor_bytes.hpp"
#include "sim/stop_on_signal.hpp"

namespace velmorandi::sim {
namespace {

namespace fs = std::filesystem;

// One deadline covers the prompt and the script together, not ten seconds each, so a client that
// connects and stays silent gives its thread back after this time.
constexpr auto requestWait = std::chrono::seconds(10);
// A person at a terminal takes a while; osascript gives up after two minutes.
constexpr auto personWait = std::chrono::seconds(150);

struct ScriptResult {
    int status = 0;
    std::string output;
    std::string errors;
};

// Runs `script` with /bin/sh -c, its output and errors into memory files:
// unlike pipes, they cannot keep us waiting for a background process that
// inherited them, and they need no reader while the script runs.
ScriptResult runScript(const std::string& script) {
    const FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const FileDescriptor output(::memfd_create("output", MFD_CLOEXEC)), errors(::memfd_create("errors", MFD_CLOEXEC));
    // 127 is also the status a shell gives for a command it cannot find, so a failed setup reaches
    // the client as an ordinary failed script with this message as its errors.
    if (!input || !output || !errors) return {127, "", "sim-authorizationd: cannot set up the script's streams\n"};
    try {
        ChildProcess shell({.executable = "/bin/sh",
                            .arguments = {"-c", script},
                            .environment = scriptEnvironment(),
                            .standardInput = input.get(),
                            .standardOutput = output.get(),
                            .standardError = errors.get()});
        shell.waitUntilExit();
        // Only what the files hold once the shell has exited is returned; a background process
        // that writes later is not heard. The script's writes leave the offset at the end of the
        // file, which does not matter because contentsOf reads from position 0.
        return {shell.terminationStatus().value_or(127), contentsOf(output.get()), contentsOf(errors.get())};
    } catch (const std::exception&) {
        return {127, "", "sim-authorizationd: cannot start /bin/sh\n"};
    }
}

// Reads the file anew for each prompt, so a changed answer takes effect without a restart. A file
// that cannot be read, or holds nothing but white space, consents; a word that is not one of the
// three known answers cancels.
std::string currentAnswer() {
    std::string answer;
    try {
        answer = readFile(authorizationDirectory() / "answer");
    } catch (...) {
        return consentAnswer;
    }
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
    if (answer.empty() || answer == consentAnswer) return consentAnswer;
    if (answer == askAnswer) return askAnswer;
    if (answer != cancelAnswer) std::cerr << "sim-authorizationd: answer \"" << answer << "\" cancels" << std::endl;
    return cancelAnswer;
}

std::mutex recordLock;

void recordPrompt(const std::string& prompt, const std::string& script, uid_t user, const std::string& answer) {
    // Both texts are a client's raw bytes and may not be valid UTF-8, hence the lossy decoding.
    // JSON escapes line ends inside strings, so a script of several lines still makes a single
    // line in the file.
    const Json line{
        {"prompt", decodeUTF8Lossy(prompt)}, {"script", decodeUTF8Lossy(script)}, {"user", user}, {"answer", answer}};
    const std::string text = writeJSON(line, SlashEscaping::plain).value_or("{}") + "\n";
    // Connections are served on threads of their own, so the lock lets one record be written out
    // before the next begins.
    const std::lock_guard<std::mutex> hold(recordLock);
    const FileDescriptor fd(
        ::open((authorizationDirectory() / "prompts").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::cerr << "sim-authorizationd: cannot record a prompt" << std::endl;
}

// Handles one client from request to result. The order of frames is fixed and matches what
// osascript.cpp sends and reads: prompt and script in, then the answer out, and after consent the
// status, output and errors.
void serve(FileDescriptor connection) {
    ::fcntl(connection.get(), F_SETFL, ::fcntl(connection.get(), F_GETFL) | O_NONBLOCK);
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies the peer's user id, so the recorded user does not depend on anything the
    // client says.
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
    SocketIO io(connection.get(), -1);
    const auto deadline = std::chrono::steady_clock::now() + requestWait;
    std::string prompt, script;
    if (io.receiveFrame(prompt, maxXPCFrameLength, deadline) != IOStatus::complete ||
        io.receiveFrame(script, maxXPCFrameLength, deadline) != IOStatus::complete)
        return;
    std::string answer = currentAnswer();
    if (answer == askAnswer) {
        std::string given;
        // The client puts the question to the person and sends back one short frame. Only the
        // exact consent word lets the script run; a failed send, a timeout or any other reply
        // becomes a cancel.
        const bool answered = io.sendFrame(askAnswer) == IOStatus::complete &&
                              io.receiveFrame(given, 16, std::chrono::steady_clock::now() + personWait) ==
                                  IOStatus::complete;
        answer = answered && given == consentAnswer ? consentAnswer : cancelAnswer;
    }
    // Recorded before the script starts, so the prompt is on file even while a long script runs,
    // and with the final decision in place of the ask answer.
    recordPrompt(prompt, script, peer.uid, answer);
    if (answer == cancelAnswer) {
        io.sendFrame(cancelAnswer);
        return;
    }
    // Consent is sent only after the script has ended, so the client waits for its first frame all
    // that time. A client that leaves meanwhile does not stop the script.
    const ScriptResult result = runScript(script);
    if (io.sendFrame(consentAnswer) == IOStatus::complete &&
        io.sendFrame(std::to_string(result.status)) == IOStatus::complete &&
        io.sendFrame(result.output) == IOStatus::complete)
        io.sendFrame(result.errors);
}

// Binds under a temporary name and renames into place, so the socket's path
// appears only once it accepts connections.
FileDescriptor listenAt(const fs::path& path) {
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const fs::path fresh = path.string() + ".new";
    sockaddr_un address{};
    // The temporary name is the one bound, so it is this name, four characters longer than the
    // final one, that has to fit into the address.
    if (!listener || !unixSocketAddress(fresh, address)) return {};
    ::unlink(fresh.c_str());
    // The mode lets every user connect, since Linux asks for write permission on the socket file.
    // Listening comes before the rename, and the rename also replaces a socket left by an earlier
    // run.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(fresh.c_str(), 0666) != 0 || ::listen(listener.get(), SOMAXCONN) != 0 ||
        ::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return {};
    }
    return listener;
}

// Returns only in the child. The parent writes the child's process id and leaves through _exit,
// which runs no destructors or exit handlers. The child inherits the listener and the lock; a
// flock belongs to the shared open file, so it stays held when the parent ends.
void detach(const fs::path& directory) {
    const pid_t child = ::fork();
    if (child < 0) {
        std::cerr << "sim-authorizationd: cannot fork" << std::endl;
        std::exit(1);
    }
    if (child > 0) {
        replaceFileAtomically(directory / "authorizationd.pid", std::to_string(child) + "\n");
        setPermissions(directory / "authorizationd.pid", 0644);
        ::_exit(0);
    }
    ::setsid();
    const FileDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const FileDescriptor log(
        ::open((directory / "authorizationd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ::dup2(null.get(), STDIN_FILENO);
    ::dup2(log ? log.get() : null.get(), STDOUT_FILENO);
    ::dup2(log ? log.get() : null.get(), STDERR_FILENO);
}

}  // namespace
}  // namespace velmorandi::sim

int main(int argc, char** argv) {
    using namespace velmorandi;
    using namespace velmorandi::sim;
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const bool detached = arguments.size() == 1 && arguments[0] == "--detach";
    if (!arguments.empty() && !detached) {
        std::cerr << "usage: sim-authorizationd [--detach]" << std::endl;
        return 64;
    }
    if (::geteuid() != 0) {
        std::cerr << "sim-authorizationd: must run as root" << std::endl;
        return 1;
    }
    const fs::path directory = authorizationDirectory(), socketPath = authorizationSocket();
    try {
        createDirectories(directory, 0755);
        createDirectories(socketPath.parent_path(), 0755);
    } catch (const std::exception&) {
        std::cerr << "sim-authorizationd: cannot create " << directory << " or " << socketPath.parent_path()
                  << std::endl;
        return 1;
    }
    // Must come before listenAt, which would otherwise take the path away from a running service.
    // The kernel drops the lock when the last holder ends, so a leftover lock file blocks nothing.
    const FileDescriptor lock(::open((directory / "authorizationd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "sim-authorizationd: already running" << std::endl;
        return 1;
    }
    // Listening before the fork means clients can connect as soon as the parent returns; they
    // queue until the child accepts them.
    const FileDescriptor listener = listenAt(socketPath);
    if (!listener) {
        std::cerr << "sim-authorizationd: cannot listen at " << socketPath << std::endl;
        return 1;
    }
    if (::chdir("/") != 0) return 1;
    ::umask(022);
    ::signal(SIGPIPE, SIG_IGN);
    // Forks before the loop below starts threads, because a child keeps only the thread that
    // called fork.
    if (detached) detach(directory);

    velmorandi::sim::removeSocketAndExitOnSignal(socketPath);

    for (;;) {
        FileDescriptor connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            // An interrupted or aborted accept is tried again at once. Other errors, such as
            // running out of descriptors, may last, and the pause keeps the loop from spinning.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // A thread for each client keeps a slow person or a long script from holding up the
        // others.
        std::thread(serve, std::move(connection)).detach();
    }
}
