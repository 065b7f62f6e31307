/*
 * Hands the process to HelperMain::main and returns its status.
 */
#include "service/helper_main.hpp"

int main(int argc, char** argv) {
    return velmorandi::HelperMain::main(argc, argv);
}
