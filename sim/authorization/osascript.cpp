// The osascript of the simulated Mac. It runs one kind of statement,
//   do shell script "S" with administrator privileges with prompt "P",
// by asking the authorization service (authorizationd.cpp) to show prompt P
// and, on consent, to run S as root. Results as osascript reports them:
// the script's standard output (exactly, line ends unchanged), status 0; a
// failed script: `execution error: MESSAGE (N)` on standard error
// and status 1, MESSAGE being the script's standard error without its final
// line ends, or "The command exited with a non-zero status."; a cancelled
// prompt: `execution error: User canceled. (-128)` and status 1.
// When the service is set to ask, the prompt goes to the person at this
// process's terminal, who answers y or n.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "platform/xpc/xpc_frames.hpp"
#include "sim/authorization/apple_script.hpp"
#include "sim/authorization/authorization.hpp"
#include "sim/authorization/descriptor_bytes.hpp"
#include "sim/authorization/prompt_meanings.hpp"

namespace velmorandi::sim {
namespace {

int executionError(const std::string& message, int number) {
    std::cerr << "execution error: " << message << " (" << number << ")" << std::endl;
    return 1;
}

int unavailable() {
    return executionError("The authorization service is not available.", -60008);
}

constexpr int answerWaitMilliseconds = 120'000;

// Shows the prompt on the controlling terminal, with its English meaning when
// the table knows it, and reads one line: y or yes consents; anything else,
// no terminal, or no answer in time cancels.
std::string askOnTerminal(const std::string& prompt) {
    const FileDescriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal) return cancelAnswer;
    std::string shown = "\nosascript wants to make changes with administrator privileges:\n    " + prompt + "\n";
    if (const auto meaning = promptMeaning(prompt, installedPromptMeanings()))
        shown += "    in English: " + *meaning + "\n";
    writeAll(terminal.get(), shown + "Allow? [y/N] ");
    std::string line;
    pollfd wanted{terminal.get(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && line.size() < 64) {
        if (::poll(&wanted, 1, answerWaitMilliseconds) <= 0) {
            writeAll(terminal.get(), "\n");
            return cancelAnswer;
        }
        char buffer[64];
        const ssize_t count = ::read(terminal.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return cancelAnswer;
        line.append(buffer, static_cast<std::size_t>(count));
    }
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return line == "y" || line == "yes" ? consentAnswer : cancelAnswer;
}

int run(const AdministratorShellScript& statement) {
    const FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    if (!connection || !unixSocketAddress(authorizationSocket(), address) ||
        ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return unavailable();
    ::fcntl(connection.get(), F_SETFL, ::fcntl(connection.get(), F_GETFL) | O_NONBLOCK);
    SocketIO io(connection.get(), -1);
    std::string answer, status, output, errors;
    if (io.sendFrame(statement.prompt) != IOStatus::complete || io.sendFrame(statement.script) != IOStatus::complete ||
        io.receiveFrame(answer) != IOStatus::complete)
        return unavailable();
    if (answer == askAnswer &&
        (io.sendFrame(askOnTerminal(statement.prompt)) != IOStatus::complete ||
         io.receiveFrame(answer) != IOStatus::complete))
        return unavailable();
    if (answer == cancelAnswer) return executionError("User canceled.", -128);
    if (answer != consentAnswer || io.receiveFrame(status) != IOStatus::complete ||
        io.receiveFrame(output) != IOStatus::complete || io.receiveFrame(errors) != IOStatus::complete)
        return unavailable();

    if (status == "0") {
        // As on a Mac, what a successful script wrote to standard error is dropped.
        writeAll(STDOUT_FILENO, output);
        return 0;
    }
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) errors.pop_back();
    return executionError(errors.empty() ? "The command exited with a non-zero status." : errors, std::stoi(status));
}

}  // namespace
}  // namespace velmorandi::sim

int main(int argc, char** argv) {
    using namespace velmorandi::sim;
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    if (arguments.size() != 2 || arguments[0] != "-e") {
        std::cerr << "usage: osascript -e 'do shell script \"...\" with administrator privileges with prompt \"...\"'"
                  << std::endl;
        return 1;
    }
    const auto statement = readAdministratorShellScript(arguments[1]);
    if (!statement) {
        std::cerr << "syntax error: only do shell script \"...\" with administrator privileges with prompt \"...\""
                     " is understood here. (-2741)"
                  << std::endl;
        return 1;
    }
    try {
        return run(*statement);
    } catch (const std::exception&) {
        return unavailable();
    }
}
