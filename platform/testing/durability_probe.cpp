// Writes one journal as the daemon does, its directory created on the way
// when missing, for the test that traces the system calls this takes:
// `durability_probe PATH TEXT`.
#include <iostream>

#include "platform/error.hpp"
#include "platform/files/files.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: durability_probe PATH TEXT" << std::endl;
        return 64;
    }
    try {
        const std::filesystem::path journal = argv[1];
        velmorandi::createDirectories(journal.parent_path(), 0700);
        velmorandi::replaceFileAtomically(journal, argv[2]);
    } catch (const velmorandi::Error& error) {
        std::cerr << error.text << " " << error.code << std::endl;
        return 1;
    }
    return 0;
}
