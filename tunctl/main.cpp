#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "tunctl/local_control_main.hpp"

namespace {

// A failed read ends the input, as the end of the file does.
std::size_t readStandardInput(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return 0;
    }
}

// A reader that went away gets no more; the exit status stays.
void writeStandardOutput(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away must not turn the exit status into a signal.
    ::signal(SIGPIPE, SIG_IGN);
    return velmorandi::LocalControlMain::main({.read = readStandardInput, .write = writeStandardOutput},
                                              velmorandi::LocalControl::system(argc > 0 ? argv[0] : ""));
}
