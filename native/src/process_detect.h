#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "regex_search.h"

// The foreground process filter: decides whether the program that owns the foreground
// window is one whose clipboard text is captured.

// Gives the full path of the foreground window's executable, or none. The real source
// is platform::foreground_exe_path; tests hand in their own.
using ForegroundSource = std::function<std::optional<std::filesystem::path>()>;

// The platform's foreground executable path (absent: no foreground window, or its
// process cannot be queried). Any thread.
std::optional<std::filesystem::path> foreground_exe_path();

// True when capture may go on for the current foreground program. `filter` is the
// caller's own copy; no lock is taken. Writes "[process_detect]" log lines; never fails.
// The one-argument form asks the platform for the foreground executable.
bool is_process_allowed(const ProcessFilterConfig& filter);
bool is_process_allowed(const ProcessFilterConfig& filter, const ForegroundSource& foreground);

// The last component of `path`, both "\" and "/" separating components, as UTF-8 with
// U+FFFD for invalid bytes; absent when the path has no file name (empty, only
// separators, or ending in "..").
std::optional<std::string> exe_file_name(const std::filesystem::path& path);

// Wildcard match on bytes over the whole name: "?" is one byte, "*" any run of bytes.
// Case-sensitive: glob mode lower-cases both sides first.
bool glob_match(std::string_view pattern, std::string_view name);
