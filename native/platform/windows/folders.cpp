// windows.h first: the shell headers build on it.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/platform.h"
#include "support/handle.h"

namespace platform {

std::optional<std::filesystem::path> config_base_dir() {
    // The shell allocates the text even when the call fails.
    support::Handle<PWSTR, ::CoTaskMemFree> folder;
    const HRESULT result =
        ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, folder.out());
    if (FAILED(result) || !folder)
        return std::nullopt;
    return std::filesystem::path(folder.get());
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
