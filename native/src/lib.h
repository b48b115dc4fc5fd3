#pragma once

#include <expected>
#include <string>

#include "shell/app.h"

// Assembles the application and hands control to the shell's event loop.
// Does not return: the process ends inside the event loop (status 0 after
// close_window) or with status 101 when the application cannot start.
[[noreturn]] void run();

// The start-up step: called once by the shell on the UI thread after the window exists
// and before any page command. Always succeeds.
std::expected<void, std::string> setup_app(const shell::AppHandle& app);
