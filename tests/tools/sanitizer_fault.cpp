// Commits the fault named by its argument, for the test that a sanitizer
// report inside a simulated Mac fails the run:
//
//   sanitizer_fault leak|use-after-free|overflow|none
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Kept out of the optimiser's reach, so that each fault really happens.
volatile int sink;
int* volatile kept;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    if (std::strcmp(argv[1], "leak") == 0) {
        kept = new int[16];
        kept = nullptr;
    } else if (std::strcmp(argv[1], "use-after-free") == 0) {
        int* block = new int[16];
        delete[] block;
        sink = block[3];
    } else if (std::strcmp(argv[1], "overflow") == 0) {
        int large = INT_MAX - argc + 2;
        sink = large + argc;
    } else if (std::strcmp(argv[1], "none") != 0) {
        return 64;
    }
    std::puts("done");
    return 0;
}
