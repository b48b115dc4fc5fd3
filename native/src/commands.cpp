#include "commands.h"

// The page commands are not in place yet: the table knows none, so the shell answers
// every program command as not found.
bool handle_invoke(const shell::AppHandle&, shell::Invoke&) {
    return false;
}
