#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/read_whole.h"
#include "support/handle.h"

namespace platform {

namespace {

// INVALID_HANDLE_VALUE becomes the empty handle before it is owned.
using OwnedHandle = support::Handle<HANDLE, ::CloseHandle>;

OwnedHandle own(HANDLE handle) {
    return OwnedHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

constexpr int k_rename_attempts = 20;
constexpr DWORD k_rename_retry_ms = 5;

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// The new file of a replacement is named ".NAME.PID.N.tmp", as on Linux: the writer's
// process id and a counter of the process. The writer keeps it open, sharing no
// deletion, from its creation until it is renamed over NAME, so that no one can delete
// it meanwhile; once its process has ended, nothing holds it.
std::wstring temporary_prefix(const std::filesystem::path& path) {
    return L"." + path.filename().wstring() + L".";
}

std::filesystem::path temporary_beside(const std::filesystem::path& path, unsigned number) {
    std::wstring name = temporary_prefix(path);
    name += std::to_wstring(::GetCurrentProcessId());
    name += L'.';
    name += std::to_wstring(number);
    name += L".tmp";
    return path.parent_path() / name;
}

// Whether `name` has the form above, `prefix` being its start.
bool is_temporary(std::wstring_view name, std::wstring_view prefix) {
    constexpr std::wstring_view suffix = L".tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    name.remove_prefix(prefix.size());
    name.remove_suffix(suffix.size());
    const std::size_t dot = name.find(L'.');
    if (dot == std::wstring_view::npos)
        return false;
    const auto all_digits = [](std::wstring_view s) {
        return !s.empty() && s.find_first_not_of(L"0123456789") == std::wstring_view::npos;
    };
    return all_digits(name.substr(0, dot)) && all_digits(name.substr(dot + 1));
}

// Removes the new files of earlier replacements of `path` that were cut off. The
// deletion itself tells them apart: a running writer's file, in this process or
// another, is open without sharing deletion, and deleting it fails with a sharing
// violation; a file whose writer has ended is open nowhere and goes.
void remove_dead_temporaries(const std::filesystem::path& path) {
    const std::wstring prefix = temporary_prefix(path);
    const std::filesystem::path folder =
        path.parent_path().empty() ? std::filesystem::path(L".") : path.parent_path();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return;
        const std::filesystem::path candidate = it->path();
        if (is_temporary(candidate.filename().wstring(), prefix))
            ::DeleteFileW(candidate.c_str());
    }
}

// Renames the open `file` to `target`, replacing a file there.
bool rename_over(HANDLE file, const std::filesystem::path& target) {
    const std::wstring& name = target.native();
    std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) +
                                      (name.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    return ::SetFileInformationByHandle(file, FileRenameInfo, info,
                                        static_cast<DWORD>(buffer.size()));
}

// Why an open handle cannot be read as a whole file, if it cannot: a folder, or anything
// that is not a file on disk (a pipe, a console, a device), whose reads may wait for a
// writer for good.
std::error_code not_a_file(HANDLE file) {
    if (::GetFileType(file) != FILE_TYPE_DISK)
        return make_error_code(FileError::NotRegularFile);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info))
        return last_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::make_error_code(std::errc::is_a_directory);
    return {};
}

// The most bytes this process could hold at once: no more than the system can commit
// (its memory and page files), nor than the process's address space.
std::uint64_t memory_bound() {
    std::uint64_t bound = std::string().max_size();
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    if (::GlobalMemoryStatusEx(&memory)) {
        bound = std::min<std::uint64_t>(bound, memory.ullTotalPageFile);
        bound = std::min<std::uint64_t>(bound, memory.ullTotalVirtual);
    }
    return bound;
}

// A security descriptor whose protected DACL lets in the user the process runs as and
// no one else: the Win32 form of POSIX mode 0600. Nothing is inherited from the folder.
class OwnerOnly {
  public:
    static std::expected<std::unique_ptr<OwnerOnly>, std::error_code> create() {
        HANDLE raw = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
            return std::unexpected(last_error());
        const OwnedHandle token(raw);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        auto security = std::unique_ptr<OwnerOnly>(new OwnerOnly);
        security->m_user.resize(size);
        if (!::GetTokenInformation(token.get(), TokenUser, security->m_user.data(), size, &size))
            return std::unexpected(last_error());
        PSID sid = reinterpret_cast<TOKEN_USER*>(security->m_user.data())->User.Sid;
        security->m_acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
        auto* acl = reinterpret_cast<ACL*>(security->m_acl.data());
        SECURITY_DESCRIPTOR& descriptor = security->m_descriptor;
        if (!::InitializeAcl(acl, static_cast<DWORD>(security->m_acl.size()), ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return std::unexpected(last_error());
        }
        security->m_attributes = {sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
        return security;
    }

    SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }

  private:
    OwnerOnly() = default;

    std::vector<unsigned char> m_user;  // TOKEN_USER, holding the SID
    std::vector<unsigned char> m_acl;   // aligned enough: vector storage is new'd
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_ATTRIBUTES m_attributes{};
};

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    // Backup semantics let a folder open too, so that it can be told apart from a file
    // that may not be read (a folder alone gives access denied otherwise).
    const OwnedHandle file = own(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file)
        return std::unexpected(last_error());
    if (const std::error_code error = not_a_file(file.get()))
        return std::unexpected(error);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size))
        return std::unexpected(last_error());
    return detail::read_whole(
        static_cast<std::uint64_t>(std::max<LONGLONG>(size.QuadPart, 0)), memory_bound(),
        [&](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::error_code> {
            DWORD read = 0;
            if (!::ReadFile(file.get(), buffer, static_cast<DWORD>(capacity), &read, nullptr))
                return std::unexpected(last_error());
            return read;
        });
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view bytes) {
    remove_dead_temporaries(path);

    auto security = OwnerOnly::create();
    if (!security)
        return std::unexpected(security.error());
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary;
    OwnedHandle file;
    // A name taken by a file of an earlier process that had this process id, and that is
    // still held open, is passed by. DELETE access is for the rename through the handle.
    for (;;) {
        temporary = temporary_beside(path, counter.fetch_add(1));
        file = own(::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0,
                                 (*security)->attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
        if (file || ::GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (!file)
        return std::unexpected(last_error());

    const auto fail = [&](std::error_code error) {
        file.reset();
        ::DeleteFileW(temporary.c_str());
        return std::unexpected(error);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr))
            return fail(last_error());
        done += written;
    }
    // The data must be on disk before the rename makes it the file.
    if (!::FlushFileBuffers(file.get()))
        return fail(last_error());
    // The rename goes through the open handle, which keeps the file from other savers'
    // cleaning up to the end. A rename over a file that another rename has just put in
    // place is refused (access denied) until that rename has closed its handle to it: two
    // replacements of one path at once would make one of them fail. Such a refusal is
    // tried again for a while.
    for (int attempt = 1;; ++attempt) {
        if (rename_over(file.get(), path)) {
            // Closed only now; the data is on disk already, so the file is replaced
            // whatever the close says.
            file.reset();
            return {};
        }
        const DWORD code = ::GetLastError();
        if (attempt == k_rename_attempts || code != ERROR_ACCESS_DENIED)
            return fail(std::error_code(static_cast<int>(code), std::system_category()));
        ::Sleep(k_rename_retry_ms);
    }
}

}  // namespace platform
