// Runs the tests of the simulated Mac in a network namespace of their own.
#include <gtest/gtest.h>

#include "sim/testing/sandbox.hpp"

int main(int argc, char** argv) {
    // Before GoogleTest starts: a new user namespace needs a single thread.
    velmorandi::sim::testing::enterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
