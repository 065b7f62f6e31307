// /usr/bin/codesign --verify: an executable is signed when it carries its
// information property list, naming a CFBundleIdentifier, in the ELF section
// __info_plist (the platform library's code-signing stand-in reads it).
#include <iostream>

#include "platform/error.hpp"
#include "platform/security/code_signing.hpp"
#include "sim/commands/commands.hpp"

namespace velmorandi::sim {

int codesign(const Arguments& arguments) {
    bool verify = false;
    std::vector<std::string> paths;
    for (const auto& word : arguments) {
        if (word == "--verify" || word == "-v")
            verify = true;
        else if (word == "--strict" || word == "--deep" || word == "--verbose")
            continue;
        else if (!word.empty() && word[0] != '-')
            paths.push_back(word);
        else
            verify = false;
    }
    if (!verify || paths.empty()) {
        std::cerr << "Usage: codesign --verify [--strict] path ..." << std::endl;
        return 2;
    }
    int status = 0;
    for (const auto& path : paths) {
        try {
            if (StaticCode::withPath(path).isSigned()) continue;
            std::cerr << path << ": code object is not signed at all" << std::endl;
        } catch (const Error&) {
            std::cerr << path << ": No such file or directory" << std::endl;
        }
        status = 1;
    }
    return status;
}

}  // namespace velmorandi::sim
