#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app.h"

// The program's start: the entry's run() and the shell's start-up step.

// Assembles the application and hands control to the shell's event loop.
// Does not return: the process ends inside the event loop (status 0 after
// close_window) or with status 101 when the application cannot start.
[[noreturn]] void run();

// The start-up step: called once by the shell on the UI thread after the window exists
// and before any page command. Always succeeds.
std::expected<void, std::string> setup_app(const shell::AppHandle& app);

// The text-art filter file "era_filter.txt": the first of the resource folder, the
// executable's folder, the current folder and its parent (as "cwd/../era_filter.txt")
// where any entry exists. Logs one line and gives nothing when there is none.
std::optional<std::filesystem::path> locate_era_filter_file(const shell::App& app);
