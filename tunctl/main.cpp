#include <signal.h>
#include <unistd.h>

#include "tunctl/local_control_main.hpp"

int main(int argc, char** argv) {
    // A reader that goes away must not turn the exit status into a signal.
    ::signal(SIGPIPE, SIG_IGN);
    return velmorandi::LocalControlMain::main(velmorandi::ToolIO::onDescriptors(STDIN_FILENO, STDOUT_FILENO),
                                              velmorandi::LocalControl::system(argc > 0 ? argv[0] : ""));
}
