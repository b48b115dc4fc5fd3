#include "lib.h"

#include <cstdlib>

#include "config.h"

// The shell is not wired in yet: the program loads its configuration (which logs
// where it came from) and ends.
void run() {
    [[maybe_unused]] const Config config = load_config(config_path());
    std::exit(0);
}
