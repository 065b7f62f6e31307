#pragma once

// How the simulated Mac's own services end: SIGTERM, SIGINT or SIGHUP
// removes the socket they serve at and ends the process at once.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace velmorandi::sim {

// Call before any other thread starts, so that all of them leave the
// signals to the one that waits for them.
inline void removeSocketAndExitOnSignal(std::filesystem::path socketPath) {
    sigset_t stop;
    sigemptyset(&stop);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, number);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::thread([stop, socketPath = std::move(socketPath)] {
        int number = 0;
        ::sigwait(&stop, &number);
        ::unlink(socketPath.c_str());
        ::_exit(0);
    }).detach();
}

}  // namespace velmorandi::sim
