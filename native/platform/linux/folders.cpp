/*
 * Finds the per-user settings folder and the running program's folder on Linux. config_base_dir
 * tries XDG_CONFIG_HOME, then HOME plus ".config", and looks up the password database when HOME is
 * unset, empty or relative, so it never gives a relative path. resource_dir is the parent of the
 * file that /proc/self/exe links to.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    // Unset and empty both give nothing, so the caller falls through to the next source.
    if (!value || !*value)
        return std::nullopt;
    std::filesystem::path path(value);
    // The XDG rules say a relative value is to be ignored.
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_from_env("HOME"))
        return home;
    // No usable HOME: ask the password database.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // Fails on a lookup error, on no entry for this user (result stays null), or on a home folder
    // that is missing or not absolute.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result ||
        !result->pw_dir || result->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(result->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> config_base_dir() {
    if (auto xdg = absolute_from_env("XDG_CONFIG_HOME"))
        return xdg;
    if (auto home = home_dir())
        return *home / ".config";
    return std::nullopt;
}

// Resources are installed beside the executable.
std::optional<std::filesystem::path> resource_dir() {
    auto exe = executable_path();
    if (!exe)
        return std::nullopt;
    return exe->parent_path();
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code error;
    // An error, such as no /proc mounted, gives nothing rather than throwing.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty())
        return std::nullopt;
    return path;
}

}  // namespace platform
