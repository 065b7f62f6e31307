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
        runChild("/usr/bin/strace", {"-f", "-qq", "-o", trace.string(), "-e", "trace=openat,write,fsync,rename",
                                     DURABILITY_PROBE, journal.string(), "[\"0.0.0.0/1\"]"});
    if (result.status != 0 && result.output.find("ptrace") != std::string::npos) GTEST_SKIP() << result.output;
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_EQ(testing::readFile(journal), "[\"0.0.0.0/1\"]");

    // The calls that concern the journal and its directory, in order.
    const std::string dir = directory.path().string();
    std::vector<std::string> steps;
    std::map<std::string, std::string> descriptors;  // fd -> what it is
    std::istringstream lines(testing::readFile(trace));
    const std::regex open(R"re(openat\(AT_FDCWD, "([^"]*)", ([^)]*)\) = (\d+))re");
    const std::regex call(R"re((write|fsync)\((\d+))re");
    const std::regex rename(R"re(rename\("([^"]*)", "([^"]*)"\) = 0)re");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, open)) {
            const std::string path = m[1];
            if (path == dir)
                descriptors[m[3]] = "directory";
            else if (path.rfind(dir + "/", 0) == 0 && m[2].str().find("O_CREAT") != std::string::npos)
                descriptors[m[3]] = "temporary";
        } else if (std::regex_search(line, m, call) && descriptors.contains(m[2])) {
            steps.push_back(m[1].str() + " " + descriptors[m[2]]);
        } else if (std::regex_search(line, m, rename) && m[2] == journal.string()) {
            steps.push_back("rename over the journal");
        }
    }
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    EXPECT_EQ(steps, (std::vector<std::string>{"write temporary", "fsync temporary", "rename over the journal",
                                               "fsync directory"}));
}

}  // namespace
}  // namespace velmorandi
