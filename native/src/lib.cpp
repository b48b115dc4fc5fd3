#include "lib.h"

#include <cstdlib>

// The shell is not wired in yet: the program starts and ends at once.
void run() {
    std::exit(0);
}
