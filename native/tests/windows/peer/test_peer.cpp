// A second Wine program for the Windows-layer tests, in one of three roles:
//   test_peer hold-clipboard HELD RELEASE TEXT
//       puts TEXT on the clipboard and keeps the clipboard open: sets the named event
//       HELD once it is open, closes it when the named event RELEASE is set
//   test_peer offer-text TEXT
//       puts TEXT on the clipboard, closes it and runs until its standard input ends, so
//       that Wine (and its owner of the X clipboard) stays until then
//   test_peer window TITLE
//       shows a top-level window titled TITLE, brings it to the front and runs until
//       it is closed or ended
// Exits 0 when the role was played, 1 on a usage error, 2 when a Win32 call failed.
// windows.h first: shellapi.h builds on it.
#include <windows.h>

#include <shellapi.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr DWORD k_give_up_ms = 120000;

std::wstring argument(int index) {
    int count = 0;
    LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::wstring value = index < count ? args[index] : L"";
    ::LocalFree(args);
    return value;
}

HWND message_window() {
    return ::CreateWindowExW(0, L"STATIC", L"test peer", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             nullptr, nullptr);
}

// Opens the clipboard for `owner` and makes `text` (with its NUL) its only content.
bool put_text(HWND owner, std::wstring_view text) {
    if (!::OpenClipboard(owner))
        return false;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block == nullptr)
        return false;
    void* data = ::GlobalLock(block);
    std::memcpy(data, text.data(), text.size() * sizeof(wchar_t));
    static_cast<wchar_t*>(data)[text.size()] = L'\0';
    ::GlobalUnlock(block);
    if (!::EmptyClipboard() || ::SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
        ::GlobalFree(block);
        return false;
    }
    return true;
}

int hold_clipboard() {
    HANDLE held = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argument(2).c_str());
    HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, argument(3).c_str());
    HWND owner = message_window();
    if (held == nullptr || release == nullptr || owner == nullptr || !put_text(owner, argument(4)))
        return 2;
    ::SetEvent(held);
    ::WaitForSingleObject(release, k_give_up_ms);
    ::CloseClipboard();
    return 0;
}

int offer_text() {
    HWND owner = message_window();
    if (owner == nullptr || !put_text(owner, argument(2)))
        return 2;
    ::CloseClipboard();
    char byte;
    DWORD read = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, nullptr) && read > 0) {
    }
    return 0;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

int show_window() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TestPeerWindow";
    if (!::RegisterClassW(&window_class))
        return 2;
    HWND window = ::CreateWindowExW(0, window_class.lpszClassName, argument(2).c_str(),
                                    WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 320, 200, nullptr,
                                    nullptr, window_class.hInstance, nullptr);
    if (window == nullptr)
        return 2;
    ::SetForegroundWindow(window);
    ::SetTimer(window, 1, k_give_up_ms, nullptr);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER)
            ::DestroyWindow(window);
        ::DispatchMessageW(&message);
    }
    return 0;
}

}  // namespace

int main() {
    const std::wstring role = argument(1);
    if (role == L"hold-clipboard")
        return hold_clipboard();
    if (role == L"offer-text")
        return offer_text();
    if (role == L"window")
        return show_window();
    return 1;
}
