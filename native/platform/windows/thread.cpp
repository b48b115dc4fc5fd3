#include "platform/thread.h"

#include <windows.h>

#include <string>

#include "support/handle.h"

namespace platform {

namespace {

using ThreadHandle = support::Handle<HANDLE, CloseHandle>;

struct ThreadStart {
    std::wstring name;
    const std::function<void()>* body;
};

DWORD WINAPI thread_main(LPVOID data) {
    auto* start = static_cast<ThreadStart*>(data);
    // SetThreadDescription exists from Windows 10 version 1607 on; it is looked up so that
    // the thread still runs, unnamed, where it is missing.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (FARPROC found =
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")) {
        reinterpret_cast<SetDescription>(reinterpret_cast<void*>(found))(::GetCurrentThread(),
                                                                         start->name.c_str());
    }
    (*start->body)();
    return 0;
}

}  // namespace

std::expected<void, std::error_code> run_on_thread(std::string_view name, std::size_t stack_bytes,
                                                   const std::function<void()>& body) {
    // Thread names are plain ASCII.
    ThreadStart start{std::wstring(name.begin(), name.end()), &body};
    ThreadHandle thread(::CreateThread(nullptr, stack_bytes, &thread_main, &start,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread)
        return std::unexpected(
            std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    ::WaitForSingleObject(thread.get(), INFINITE);
    return {};
}

}  // namespace platform
