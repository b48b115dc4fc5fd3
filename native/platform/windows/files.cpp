#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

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

// Why an open handle cannot be read as a whole file, if it cannot: a folder, or anything
// that is not a file on disk (a pipe, a console, a device), whose reads may wait for a
// writer for good.
std::error_code not_a_file(HANDLE file) {
    if (::GetFileType(file) != FILE_TYPE_DISK)
        return std::make_error_code(std::errc::invalid_argument);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info))
        return last_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::make_error_code(std::errc::is_a_directory);
    return {};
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
    std::string data;
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr))
            return std::unexpected(last_error());
        if (read == 0)
            break;
        data.append(buffer, read);
    }
    return data;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view bytes) {
    auto security = OwnerOnly::create();
    if (!security)
        return std::unexpected(security.error());
    const std::filesystem::path temporary = temporary_beside(path);
    OwnedHandle file =
        own(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, (*security)->attributes(),
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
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
    if (!::FlushFileBuffers(file.get()))
        return fail(last_error());
    if (!::CloseHandle(file.release())) {
        const std::error_code error = last_error();
        ::DeleteFileW(temporary.c_str());
        return std::unexpected(error);
    }
    // A rename over a file that another rename has just put in place is refused (access
    // denied) until that rename has closed its handle to it: two replacements of one
    // path at once would make one of them fail. Such a refusal is tried again for a while.
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(temporary.c_str(), path.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        const DWORD code = ::GetLastError();
        if (attempt == k_rename_attempts || code != ERROR_ACCESS_DENIED) {
            ::DeleteFileW(temporary.c_str());
            return std::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
        }
        ::Sleep(k_rename_retry_ms);
    }
}

}  // namespace platform
