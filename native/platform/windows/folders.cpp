#include <knownfolders.h>
#include <shlobj.h>
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace platform {

std::optional<std::filesystem::path> config_base_dir() {
    PWSTR folder = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
    std::optional<std::filesystem::path> path;
    if (SUCCEEDED(result) && folder)
        path = std::filesystem::path(folder);
    // The shell allocates the text even when the call fails.
    ::CoTaskMemFree(folder);
    return path;
}

// Resources are installed beside the executable.
std::optional<std::filesystem::path> resource_dir() {
    auto exe = executable_path();
    if (!exe)
        return std::nullopt;
    return exe->parent_path();
}

std::optional<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        // Truncated: try again with more room.
        if (buffer.size() >= 32768)
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace platform
