// The clipboard's text on Windows: CF_UNICODETEXT, opened without an owner window.
#include <windows.h>

#include <string_view>

#include "platform/clipboard_text.h"
#include "platform/clipboard_watch.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr int k_open_attempts = 6;
constexpr DWORD k_retry_wait_ms = 5;

// Another program may hold the clipboard open for a moment.
bool open_clipboard() {
    for (int attempt = 1; attempt <= k_open_attempts; ++attempt) {
        if (OpenClipboard(nullptr)) {
            return true;
        }
        if (attempt < k_open_attempts) {
            Sleep(k_retry_wait_ms);
        }
    }
    return false;
}

struct ClipboardCloser {
    ~ClipboardCloser() { CloseClipboard(); }
};

}  // namespace

std::optional<std::string> read_clipboard_text() {
    if (!open_clipboard()) {
        return std::nullopt;
    }
    const ClipboardCloser closer;
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) {
        return std::nullopt;
    }
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) {
        return std::nullopt;
    }
    const void* locked = GlobalLock(data);
    if (locked == nullptr) {
        return std::nullopt;
    }
    const SIZE_T bytes = GlobalSize(data);
    const std::u16string_view units(static_cast<const char16_t*>(locked), bytes / 2);
    std::string text = clipboard_text_from_utf16(units);
    GlobalUnlock(data);
    return text;
}

// Clipboard changes are not watched here: every poll reads.
bool wait_clipboard_change(std::chrono::steady_clock::time_point) {
    return true;
}

}  // namespace platform
