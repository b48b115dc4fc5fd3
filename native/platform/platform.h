#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Operating-system services the system needs, one backend per platform
// (platform/linux, platform/windows), chosen by the build.
namespace platform {

// Reads the clipboard's text once. Absent when no text is offered (empty clipboard,
// an image only, no owner) or the read fails. May be called from any thread; each
// calling thread keeps its own connection to the display.
std::optional<std::string> read_clipboard_text();

// Full path of the executable of the foreground window's process; absent when
// there is no foreground window or its process cannot be queried.
std::optional<std::filesystem::path> foreground_exe_path();

// The per-user base folder for application settings (XDG_CONFIG_HOME or ~/.config;
// the roaming AppData folder on Windows). Absent when it cannot be resolved.
std::optional<std::filesystem::path> config_base_dir();

// The folder that holds the program's resources; absent when unknown.
std::optional<std::filesystem::path> resource_dir();

// The running executable's full path; absent when unknown.
std::optional<std::filesystem::path> executable_path();

}  // namespace platform
