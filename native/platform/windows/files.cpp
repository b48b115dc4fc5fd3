#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace platform {

namespace {

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::wstring name = path.filename().wstring();
    name += L'.';
    name += std::to_wstring(::GetCurrentProcessId());
    name += L'.';
    name += std::to_wstring(counter.fetch_add(1));
    name += L".tmp";
    return path.parent_path() / name;
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());
    std::string data;
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
            const std::error_code error = last_error();
            ::CloseHandle(file);
            return std::unexpected(error);
        }
        if (read == 0)
            break;
        data.append(buffer, read);
    }
    ::CloseHandle(file);
    return data;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view bytes) {
    const std::filesystem::path temporary = temporary_beside(path);
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::unexpected(last_error());

    const auto fail = [&](std::error_code error) {
        ::CloseHandle(file);
        ::DeleteFileW(temporary.c_str());
        return std::unexpected(error);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
            return fail(last_error());
        }
        done += written;
    }
    if (!::FlushFileBuffers(file))
        return fail(last_error());
    ::CloseHandle(file);
    if (!::MoveFileExW(temporary.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::error_code error = last_error();
        ::DeleteFileW(temporary.c_str());
        return std::unexpected(error);
    }
    return {};
}

}  // namespace platform
