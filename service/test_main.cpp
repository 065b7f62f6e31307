// The runtime's tests start real cores, and a TUN core creates a device and
// routes: as root they run in a network namespace of their own, so the
// host's interfaces and routing table are never touched.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) return 1;
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon does
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
