// A journal must survive a power cut at any moment of its replacement: the
// new content is on disk before the rename makes it the file, and the
// rename is on disk before the replacement returns. The test traces the
// system calls of one replacement and checks their order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "platform/process.hpp"
#include "platform/testing.hpp"

namespace velmorandi {
namespace {

TEST(Durability, ContentThenRenameThenDirectoryReachTheDisk) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    testing::TemporaryDirectory directory;
    const auto journal = directory / "switch-routes.json";
    const auto trace = directory / "trace";
    const ChildResult result =
        runChild("/usr/bin/strace", {"-f", "-qq", "-o", trace.string(), "-e", "trace=openat,write,fsync,rename,renameat,renameat2",
                                     DURABILITY_PROBE, journal.string(), "[\"0.0.0.0/1\"]"});
    if (result.status != 0 && result.output.find("ptrace") != std::string::npos) GTEST_SKIP() << result.output;
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_EQ(testing::readFile(journal), "[\"0.0.0.0/1\"]");

    // The calls that concern the journal and its directory, in order.
    const std::string dir = directory.path().string();
    std::vector<std::string> steps;
    std::map<std::string, std::string> descriptors;  // fd -> what it is
    std::istringstream lines(testing::readFile(trace));
    const std::regex open(R"re(openat\((AT_FDCWD|\d+), "([^"]*)", ([^)]*)\) = (\d+))re");
    const std::regex call(R"re((write|fsync)\((\d+))re");
    const std::regex rename(R"re(rename(at2?)?\((\d+, )?"([^"]*)", (\d+, )?"([^"]*)"[^)]*\) = 0)re");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, open)) {
            const std::string base = m[1], path = m[2], flags = m[3], fd = m[4];
            const bool inDirectory =
                base == "AT_FDCWD" ? path.rfind(dir + "/", 0) == 0 : descriptors[base] == "directory";
            if (base == "AT_FDCWD" && path == dir)
                descriptors[fd] = "directory";
            else if (inDirectory && flags.find("O_CREAT") != std::string::npos)
                descriptors[fd] = "temporary";
            else
                descriptors.erase(fd);
        } else if (std::regex_search(line, m, call) && descriptors.contains(m[2])) {
            steps.push_back(m[1].str() + " " + descriptors[m[2]]);
        } else if (std::regex_search(line, m, rename) &&
                   (m[5] == journal.string() || m[5] == journal.filename().string())) {
            steps.push_back("rename over the journal");
        }
    }
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    EXPECT_EQ(steps, (std::vector<std::string>{"write temporary", "fsync temporary", "rename over the journal",
                                               "fsync directory"}))
        << testing::readFile(trace);
}

}  // namespace
}  // namespace velmorandi
