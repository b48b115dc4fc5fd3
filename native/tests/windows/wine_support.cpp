/*
 * Helpers for the Windows-layer tests under Wine. They cover handle release, polling waits,
 * locating the test executables, and child processes owned by their handle and ended when dropped.
 * They also launch host shell scripts, map paths to Unix, make uniquely named events and temporary
 * folders, and convert between UTF-8 and UTF-16. Unique names come from the process id plus a
 * per-process atomic counter, so objects in one process or in peers never collide.
 */
#include "windows/wine_support.h"

#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace wine_test {

void close_handle(void* handle) {
    ::CloseHandle(handle);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // `done` is checked before the deadline on each pass, so even a zero limit calls it once;
    // between checks the thread sleeps 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::filesystem::path program_dir() {
    // 32768 wide characters covers the longest extended-length Windows path; the null module
    // handle names the running executable, and the resize drops the unused tail.
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return std::filesystem::path(buffer).parent_path();
}

std::optional<Process> Process::start(const std::wstring& command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into its command-line buffer, so it gets a private copy.
    std::wstring writable = command_line;
    if (!::CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info)) {
        return std::nullopt;
    }
    ::CloseHandle(info.hThread);
    return Process(OwnedHandle(info.hProcess));
}

std::optional<unsigned long> Process::wait(std::chrono::milliseconds limit) {
    // A timeout or a failed wait both give absent, as does a failed exit-code query.
    if (::WaitForSingleObject(m_process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(m_process.get(), &code))
        return std::nullopt;
    return code;
}

Process::~Process() {
    // A moved-from object holds no handle; a zero-timeout wait tells whether the child still runs,
    // and only then is it ended with code 3 and given up to 5 s to go.
    if (m_process && ::WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(m_process.get(), 3);
        ::WaitForSingleObject(m_process.get(), 5000);
    }
}

std::optional<Process> start_peer(const std::wstring& arguments) {
    // The program path is quoted so that spaces in the folder survive command-line splitting.
    return Process::start(L"\"" + (program_dir() / L"test_peer.exe").wstring() + L"\" " +
                          arguments);
}

bool run_host_shell(std::string_view script) {
    std::wstring command = L"/bin/sh -c \"" + widen(script) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info)) {
        return false;
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

std::string printf_escaped(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += '\\';
        // Each byte becomes a backslash and three octal digits, high bits first: 233 gives 3, 5,
        // 1, so "\351".
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
    }
    return out;
}

std::optional<std::string> host_path(const std::filesystem::path& path) {
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    // Looked up at run time because only Wine's kernel32 exports it; on plain Windows the result
    // is absent.
    const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr)
        return std::nullopt;
    char* unix_path = to_unix(path.c_str());
    if (unix_path == nullptr)
        return std::nullopt;
    // The returned buffer is copied, then released to the process heap.
    std::string result = unix_path;
    ::HeapFree(::GetProcessHeap(), 0, unix_path);
    return result;
}

NamedEvent::NamedEvent() {
    static std::atomic<unsigned> counter{0};
    // The handle is a manual-reset event that starts unsignaled.
    name = L"wine-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter.fetch_add(1));
    handle.reset(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
        std::filesystem::path candidate =
            base / (L"era-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                    std::to_wstring(counter.fetch_add(1)));
        // On a name clash the loop takes the next counter value; any other failure leaves the path
        // empty.
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
            m_path = candidate;
            return;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS)
            return;
    }
}

TempDir::~TempDir() {
    // The non-throwing overload keeps the destructor from throwing; an empty path removes nothing.
    std::error_code error;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, error);
}

std::wstring widen(std::string_view utf8) {
    if (utf8.empty())
        return {};
    // The first call only measures the UTF-16 length, and the second fills a buffer of exactly
    // that size.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          size);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty())
        return {};
    // Same two-pass scheme: measure the UTF-8 byte count, then convert into it.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                          nullptr, nullptr);
    return utf8;
}

}  // namespace wine_test
