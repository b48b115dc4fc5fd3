// The foreground executable on Windows: the foreground window's process, queried with
// limited rights for its image name in Win32 path form.
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "support/handle.h"
#include "support/text.h"

namespace platform {

std::optional<std::filesystem::path> foreground_exe_path() {
    HWND window = GetForegroundWindow();
    if (window == nullptr) {
        return std::nullopt;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == 0) {
        return std::nullopt;
    }
    const support::Handle<HANDLE, CloseHandle> process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return std::nullopt;
    }
    wchar_t buffer[1024] = {};
    DWORD size = 1024;
    if (!QueryFullProcessImageNameW(process.get(), 0, buffer, &size)) {
        return std::nullopt;
    }
    const std::u16string_view units(reinterpret_cast<const char16_t*>(buffer), size);
    // The UTF-8 text as the path's own (std::filesystem keeps wide paths on Windows).
    const std::string utf8 = support::text::utf16_to_utf8(units);
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace platform
