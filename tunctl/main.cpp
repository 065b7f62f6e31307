#include <signal.h>

#include <iostream>

#include "tunctl/local_control_main.hpp"

int main(int argc, char** argv) {
    // A reader that goes away must not turn the exit status into a signal.
    ::signal(SIGPIPE, SIG_IGN);
    return velmorandi::LocalControlMain::main(std::cin, std::cout,
                                              velmorandi::LocalControl::system(argc > 0 ? argv[0] : ""));
}
