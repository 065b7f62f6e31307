#pragma once

#include <filesystem>
#include <string>

namespace velmorandi {

// The identifier of the running boot (on a Mac, kern.bootsessionuuid): a
// reboot changes it, a relaunch of the daemon does not. A reboot clears
// every route of the kernel while the files on disk stay, so a journal of
// routes is believed only on the boot that laid them. Empty when it cannot
// be read.
std::string bootIdentity();

// The same, read from the stand-in's files: the simulated Mac's own boot
// record when there is one, else the kernel's.
std::string bootIdentity(const std::filesystem::path& simulated, const std::filesystem::path& kernel);

}  // namespace velmorandi
