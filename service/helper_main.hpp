#pragma once

namespace velmorandi {

// The daemon's process entry.
struct HelperMain {
    static constexpr int notRootStatus = 77;

    // Never returns while the service runs. Exits with notRootStatus, having
    // done nothing else, unless started as root.
    static int main(int argc, char** argv);
};

}  // namespace velmorandi
