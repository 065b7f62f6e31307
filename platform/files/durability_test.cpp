// A journal must survive a power cut at any moment of its replacement: the
// new content is on disk before the rename makes it the file, and the
// rename is on disk before the replacement returns; a directory created on
// the way is in its parent on disk before the journal goes into it. The
// test traces the system calls of one journal write and checks their order.
// ctest shows no output of a skipped test unless verbose:
// durability_preconditions.cmake tells why it will skip.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "platform/process/process.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

// The calls of a traced journal write that concern the test's directory,
// in order: "mkdir D", "fsync directory D", "write temporary", "fsync
// temporary", "rename over the journal", with D relative to `dir`.
std::vector<std::string> durabilitySteps(const std::string& trace, const std::string& dir,
                                         const std::filesystem::path& journal) {
    const auto inside = [&](const std::string& path) -> std::optional<std::string> {
        if (path == dir) return ".";
        if (path.rfind(dir + "/", 0) == 0) return path.substr(dir.size() + 1);
        return std::nullopt;
    };
    std::vector<std::string> steps;
    std::map<std::string, std::string> descriptors;  // fd -> what it is
    std::istringstream lines(trace);
    const std::regex open(R"re(openat\((AT_FDCWD|\d+), "([^"]*)", ([^)]*)\) = (\d+))re");
    const std::regex mkdir(R"re(mkdir(at)?\((AT_FDCWD, )?"([^"]*)", [^)]*\) = 0)re");
    const std::regex call(R"re((write|fsync)\((\d+))re");
    const std::regex rename(R"re(rename(at2?)?\((\d+, )?"([^"]*)", (\d+, )?"([^"]*)"[^)]*\) = 0)re");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, open)) {
            const std::string base = m[1], path = m[2], flags = m[3], fd = m[4];
            const auto directory = base == "AT_FDCWD" ? inside(path) : std::nullopt;
            const bool inTracked = base != "AT_FDCWD" && descriptors[base].rfind("directory ", 0) == 0;
            if (directory && flags.find("O_DIRECTORY") != std::string::npos)
                descriptors[fd] = "directory " + *directory;
            else if ((directory || inTracked) && flags.find("O_CREAT") != std::string::npos)
                descriptors[fd] = "temporary";
            else
                descriptors.erase(fd);
        } else if (std::regex_search(line, m, mkdir)) {
            if (const auto directory = inside(m[3])) steps.push_back("mkdir " + *directory);
        } else if (std::regex_search(line, m, call) && descriptors.contains(m[2])) {
            steps.push_back(m[1].str() + " " + descriptors[m[2]]);
        } else if (std::regex_search(line, m, rename) &&
                   (m[5] == journal.string() || m[5] == journal.filename().string())) {
            steps.push_back("rename over the journal");
        }
    }
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    return steps;
}

TEST(Durability, ContentThenRenameThenDirectoryReachTheDisk) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace cannot be run at /usr/bin/strace";
    const struct {
        const char* name;
        std::filesystem::path journal;  // relative to the test's directory
        std::vector<std::string> steps;
    } cases[] = {
        {"into a directory that exists",
         "switch-routes.json",
         {"write temporary", "fsync temporary", "rename over the journal", "fsync directory ."}},
        {"into a directory created on the way, with its parent",
         "state/service/dns-recovery.json",
         {"mkdir state", "fsync directory .", "mkdir state/service", "fsync directory state", "write temporary",
          "fsync temporary", "rename over the journal", "fsync directory state/service"}},
    };
    // LeakSanitizer stops the process with ptrace for its leak check, which
    // a traced process cannot do; everything else of the sanitizers stays.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string sanitizerOptions = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory directory;
        const auto journal = directory.path() / c.journal;
        const auto trace = directory / "trace";
        const ChildResult result =
            runChild("/usr/bin/strace", {"-f", "-qq", "-o", trace.string(), "-E", sanitizerOptions, "-e",
                                         "trace=openat,mkdir,mkdirat,write,fsync,rename,renameat,renameat2",
                                         DURABILITY_PROBE, journal.string(), "[\"0.0.0.0/1\"]"});
        if (result.status != 0 && result.output.find("ptrace") != std::string::npos)
            GTEST_SKIP() << "strace cannot trace here: " << result.output;
        ASSERT_EQ(result.status, 0) << result.output;
        ASSERT_EQ(testing::readFile(journal), "[\"0.0.0.0/1\"]");
        const std::string traced = testing::readFile(trace);
        EXPECT_EQ(durabilitySteps(traced, directory.path().string(), journal), c.steps) << traced;
    }
}

}  // namespace
}  // namespace velmorandi
