// Whole-file reading and atomic replacement on Windows, against Wine's file system.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "windows/wine_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

void write_plain(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string read_plain(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    return names;
}

std::set<std::wstring> names_in(const fs::path& folder) {
    std::set<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().wstring());
    return names;
}

// The name of the new file of a save of config.json by process `pid`.
std::wstring temporary_name(unsigned long pid, unsigned number) {
    return L".config.json." + std::to_wstring(pid) + L"." + std::to_wstring(number) + L".tmp";
}

// Makes the new file at `path` and holds it as a save still writing it does: open for
// writing and deletion, shared with no one.
wine_test::OwnedHandle hold_new_file(const fs::path& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    return wine_test::OwnedHandle(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

std::wstring sid_text(PSID sid) {
    support::Handle<LPWSTR, ::LocalFree> text;
    if (!::ConvertSidToStringSidW(sid, text.out()))
        return L"(unreadable SID)";
    return text.get();
}

// The file's DACL: whether it is protected from inheritance, and its allowing entries as
// (SID, access mask) pairs.
struct Dacl {
    bool protected_from_inheritance = false;
    std::vector<std::pair<std::wstring, ACCESS_MASK>> allowed;  // SID as text
    int other_entries = 0;
};

std::optional<Dacl> dacl_of(const fs::path& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &acl, nullptr, &raw) != ERROR_SUCCESS)
        return std::nullopt;
    const support::Handle<PSECURITY_DESCRIPTOR, ::LocalFree> descriptor(raw);
    Dacl dacl;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor.get(), &control, &revision);
    dacl.protected_from_inheritance = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(acl, i, &ace))
            return std::nullopt;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            ++dacl.other_entries;
            continue;
        }
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        dacl.allowed.emplace_back(sid_text(const_cast<DWORD*>(&allowed->SidStart)), allowed->Mask);
    }
    return dacl;
}

std::wstring own_sid() {
    HANDLE raw = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw);
    const wine_test::OwnedHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    ::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size);
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

const std::wstring k_everyone = L"S-1-1-0";
const std::wstring k_system = L"S-1-5-18";

// Readable and writable by the user the process runs as, and by no one else. Wine keeps
// no DACL on its files: it turns the one a file is made with into the file's Unix mode
// and builds a DACL from that mode when asked, always with SYSTEM in it and never
// protected from inheritance. So only the entries are checked, and SYSTEM is let pass.
void expect_owner_only(const fs::path& path) {
    const auto dacl = dacl_of(path);
    ASSERT_TRUE(dacl.has_value());
    EXPECT_EQ(dacl->other_entries, 0);
    const ACCESS_MASK read_write = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    bool owner_seen = false;
    for (const auto& [sid, mask] : dacl->allowed) {
        if (sid == own_sid()) {
            owner_seen = true;
            EXPECT_EQ(mask & read_write, read_write);
        } else {
            EXPECT_EQ(wine_test::narrow(sid), wine_test::narrow(k_system))
                << "an entry for someone else";
        }
    }
    EXPECT_TRUE(owner_seen);
}

bool allows_everyone(const fs::path& path) {
    const auto dacl = dacl_of(path);
    return dacl && std::any_of(dacl->allowed.begin(), dacl->allowed.end(),
                               [](const auto& entry) { return entry.first == k_everyone; });
}

TEST(WindowsFiles, ReadFileGivesTheWholeFile) {
    wine_test::TempDir temp;
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"text", "一行目\r\n二行目\n"},
        {"bytes with NUL", "a\0b\0\xff"s},
        {"larger than one read", std::string(200000, 'x') + "end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = temp.path() / L"ファイル.txt";
        write_plain(path, c.bytes);
        EXPECT_EQ(platform::read_file(path), c.bytes);
    }
}

// Makes `path` a file of `size` bytes that takes no room on disk: sparse, all zeros.
void make_sparse(const fs::path& path, std::int64_t size) {
    const HANDLE raw = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    const wine_test::OwnedHandle file(raw == INVALID_HANDLE_VALUE ? nullptr : raw);
    ASSERT_TRUE(file);
    DWORD returned = 0;
    ASSERT_TRUE(::DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                                  nullptr));
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    ASSERT_TRUE(::SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end));
}

TEST(WindowsFiles, ReadFileFailures) {
    wine_test::TempDir temp;
    fs::create_directory(temp.path() / L"folder");
    // 1 TiB: more than the memory of the machines the tests run on.
    make_sparse(temp.path() / L"huge.txt", std::int64_t{1} << 40);
    struct Case {
        const char* what;
        fs::path path;
        std::error_code want;
    };
    const Case cases[] = {
        {"a folder", temp.path() / L"folder", std::make_error_code(std::errc::is_a_directory)},
        {"a missing file",
         temp.path() / L"missing.txt",
         {ERROR_FILE_NOT_FOUND, std::system_category()}},
        {"a missing folder",
         temp.path() / L"missing" / L"file.txt",
         {ERROR_PATH_NOT_FOUND, std::system_category()}},
        {"a device", L"NUL", platform::FileError::NotRegularFile},
        {"a file larger than memory", temp.path() / L"huge.txt", platform::FileError::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = platform::read_file(c.path);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.want) << read.error().message();
    }
    EXPECT_EQ(std::make_error_code(std::errc::is_a_directory).message(), "Is a directory");
    EXPECT_EQ(make_error_code(platform::FileError::NotRegularFile).message(), "not a regular file");
    EXPECT_EQ(make_error_code(platform::FileError::TooLarge).message(),
              "too large to read into memory");
}

// Runs read_file on `path` on a thread of its own; calls `unblock` when the read has not
// returned in good time, so that the test can end.
std::expected<std::string, std::error_code> read_without_waiting(
    const fs::path& path, const std::function<void()>& unblock) {
    auto read = std::async(std::launch::async, [&] { return platform::read_file(path); });
    if (read.wait_for(15s) != std::future_status::ready) {
        ADD_FAILURE() << "read_file waited on " << wine_test::narrow(path.wstring());
        unblock();
    }
    return read.get();
}

// A FIFO made by the host (mkfifo) for the life of the object. Wine lists no FIFO and
// gives it no attributes, so a plain file made after it tells when it is there; and it
// is removed from the host side, since removing the folder around it would not get past it.
class HostFifo {
  public:
    explicit HostFifo(const fs::path& path)
        : m_path(path),
          m_marker(fs::path(path) += L".made"),
          m_host(wine_test::host_path(path).value_or("")) {
        m_made =
            !m_host.empty() &&
            wine_test::run_host_shell("mkfifo '" + m_host + "' && touch '" + m_host + ".made'") &&
            wine_test::wait_until([&] { return fs::exists(m_marker); });
    }
    ~HostFifo() {
        if (m_host.empty())
            return;
        wine_test::run_host_shell("rm -f '" + m_host + "' '" + m_host + ".made'");
        wine_test::wait_until([&] { return !fs::exists(m_marker); });
    }
    bool made() const { return m_made; }
    const fs::path& path() const { return m_path; }
    const std::string& host_path() const { return m_host; }

  private:
    fs::path m_path;
    fs::path m_marker;
    std::string m_host;
    bool m_made = false;
};

// Pipes whose writer never writes: reading one as a file would wait for good.
TEST(WindowsFiles, ReadFileDoesNotWaitOnAPipe) {
    const std::wstring name = L"\\\\.\\pipe\\era-test-" + std::to_wstring(::GetCurrentProcessId());
    wine_test::OwnedHandle server(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
    const auto from_pipe = read_without_waiting(name, [&] { server.reset(); });
    ASSERT_FALSE(from_pipe.has_value());
    EXPECT_EQ(from_pipe.error(), platform::FileError::NotRegularFile)
        << from_pipe.error().message();

    // A FIFO made by the host in a folder that Wine maps.
    wine_test::TempDir temp;
    const HostFifo fifo(temp.path() / L"fifo");
    ASSERT_TRUE(fifo.made());
    const auto from_fifo = read_without_waiting(
        fifo.path(), [&] { wine_test::run_host_shell("echo > '" + fifo.host_path() + "'"); });
    ASSERT_FALSE(from_fifo.has_value());
    EXPECT_EQ(from_fifo.error(), platform::FileError::NotRegularFile)
        << from_fifo.error().message();
}

TEST(WindowsFiles, ReplaceFileWritesANewFileForItsOwnerOnly) {
    wine_test::TempDir temp;
    const fs::path path = temp.path() / L"config.json";
    ASSERT_TRUE(platform::replace_file(path, "{\"設定\": 1}\n").has_value());
    EXPECT_EQ(read_plain(path), "{\"設定\": 1}\n");
    expect_owner_only(path);
    EXPECT_EQ(entries(temp.path()), std::vector<fs::path>{L"config.json"});
}

TEST(WindowsFiles, ReplaceFileReplacesOver) {
    wine_test::TempDir temp;
    const fs::path path = temp.path() / L"config.json";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"longer", std::string(100000, 'n')},
        {"shorter", "short"},
        {"empty", ""},
        {"with NUL", "x\0y"s},
    };
    // The file that is there first was made elsewhere, with the usual rights.
    write_plain(path, "old content, longer than the new one");
    ASSERT_TRUE(allows_everyone(path));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(platform::replace_file(path, c.bytes).has_value());
        EXPECT_EQ(read_plain(path), c.bytes);
        expect_owner_only(path);
        EXPECT_EQ(entries(temp.path()), std::vector<fs::path>{L"config.json"});
    }
}

TEST(WindowsFiles, ReplaceFileFailuresLeaveThePathAsItWas) {
    wine_test::TempDir temp;
    const fs::path folder_target = temp.path() / L"a folder";
    fs::create_directory(folder_target);
    const fs::path held = temp.path() / L"held.json";
    write_plain(held, "old");
    // An open handle that does not share deletion: the file cannot be renamed over.
    const wine_test::OwnedHandle holder(
        ::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(holder.get(), INVALID_HANDLE_VALUE);
    struct Case {
        const char* what;
        fs::path path;
    };
    const Case cases[] = {
        {"missing folder", temp.path() / L"missing" / L"config.json"},
        {"a folder in the way", folder_target},
        {"a file held open", held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = entries(temp.path());
        const auto result = platform::replace_file(c.path, "new");
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().value(), 0) << result.error().message();
        EXPECT_EQ(entries(temp.path()), before) << "a temporary file was left behind";
    }
    EXPECT_TRUE(fs::is_directory(folder_target));
    EXPECT_TRUE(fs::is_empty(folder_target));
    EXPECT_EQ(read_plain(held), "old");
}

TEST(WindowsFiles, ConcurrentReplacementsOfOnePath) {
    wine_test::TempDir temp;
    const fs::path path = temp.path() / L"config.json";
    constexpr int k_threads = 4;
    constexpr int k_rounds = 25;
    std::vector<std::string> contents;
    for (int t = 0; t < k_threads; ++t)
        contents.push_back(std::string(1000 + t, static_cast<char>('a' + t)));
    // Each writer gives the first error it met, or none.
    std::vector<std::future<std::error_code>> writers;
    for (int t = 0; t < k_threads; ++t) {
        writers.push_back(std::async(std::launch::async, [&, t] {
            for (int round = 0; round < k_rounds; ++round) {
                if (auto written = platform::replace_file(path, contents[t]); !written)
                    return written.error();
            }
            return std::error_code();
        }));
    }
    for (auto& writer : writers) {
        const std::error_code error = writer.get();
        EXPECT_FALSE(error) << error.value() << " " << error.message();
    }
    const std::string final_content = read_plain(path);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
    EXPECT_EQ(entries(temp.path()), std::vector<fs::path>{L"config.json"});
}

TEST(WindowsFiles, ReplaceFileRemovesTheNewFilesOfEndedSavesOnly) {
    wine_test::TempDir temp;
    const fs::path path = temp.path() / L"config.json";
    write_plain(path, "old");
    const unsigned long self = ::GetCurrentProcessId();
    // Saves cut off in processes that are gone: nothing holds their files, whoever made
    // them. This process's id may be one of theirs.
    const std::wstring ended[] = {temporary_name(4000000000, 0), temporary_name(4000000000, 17),
                                  temporary_name(self, 999999)};
    for (const std::wstring& name : ended)
        write_plain(temp.path() / name, "part of a sav");
    // A save still writing in this process (another thread's).
    const wine_test::OwnedHandle writing_here =
        hold_new_file(temp.path() / temporary_name(self, 999998));
    ASSERT_TRUE(writing_here);
    // A save still writing in another process.
    const wine_test::NamedEvent held;
    const fs::path peer_file = temp.path() / temporary_name(4000000001, 0);
    std::optional<wine_test::Process> peer =
        wine_test::start_peer(L"hold-new-file \"" + peer_file.wstring() + L"\" " + held.name);
    ASSERT_TRUE(peer.has_value());
    ASSERT_EQ(::WaitForSingleObject(held.handle.get(), 15000), WAIT_OBJECT_0);
    // Names of another form, or of another file.
    const std::wstring others[] = {
        L".config.json.4000000000.tmp",       L".config.json.x4000000000.0.tmp",
        L"config.json.4000000000.0.tmp",      L".other.json.4000000000.0.tmp",
        L".config.json.4000000000.0.tmp.bak",
    };
    for (const std::wstring& name : others)
        write_plain(temp.path() / name, "");

    std::set<std::wstring> kept = names_in(temp.path());
    for (const std::wstring& name : ended)
        kept.erase(name);
    ASSERT_TRUE(platform::replace_file(path, "new").has_value());
    EXPECT_EQ(names_in(temp.path()), kept);
    EXPECT_EQ(read_plain(path), "new");

    // Once the peer is killed, its file goes with the next save.
    peer.reset();
    ASSERT_EQ(kept.erase(peer_file.filename().wstring()), 1u);
    ASSERT_TRUE(platform::replace_file(path, "newer").has_value());
    EXPECT_EQ(names_in(temp.path()), kept);
    EXPECT_EQ(read_plain(path), "newer");
}

TEST(WindowsFiles, ReplaceFilePassesByNamesHeldByAnotherWriter) {
    wine_test::TempDir temp;
    const fs::path path = temp.path() / L"config.json";
    // Held open under the next names this process would take (its counter is below this
    // many in a test run): by a process that had this process's id and still runs where
    // that id means something else, say.
    std::set<std::wstring> held_names;
    std::vector<wine_test::OwnedHandle> held;
    for (unsigned n = 0; n < 1024; ++n) {
        held_names.insert(temporary_name(::GetCurrentProcessId(), n));
        held.push_back(hold_new_file(temp.path() / temporary_name(::GetCurrentProcessId(), n)));
        ASSERT_TRUE(held.back());
    }
    ASSERT_TRUE(platform::replace_file(path, "saved").has_value());
    EXPECT_EQ(read_plain(path), "saved");
    held_names.insert(L"config.json");
    EXPECT_EQ(names_in(temp.path()), held_names);
}

// A save that is still writing when another starts: its new file cannot be deleted, by
// the other save or anyone, the other leaves it alone, and its rename, the later one, wins.
TEST(WindowsFiles, ReplaceFileLeavesTheNewFileOfASaveStillWriting) {
    wine_test::TempDir temp;
    const fs::path path = temp.path() / L"config.json";
    const std::wstring prefix = L".config.json." + std::to_wstring(::GetCurrentProcessId()) + L".";
    const auto new_file = [&]() -> std::optional<fs::path> {
        for (const auto& entry : fs::directory_iterator(temp.path())) {
            if (entry.path().filename().wstring().starts_with(prefix))
                return entry.path();
        }
        return std::nullopt;
    };
    // The first save must still be writing when the deletion is tried and when the
    // second has ended; a larger one is tried when it was not.
    for (std::size_t size = 16 << 20;; size *= 2) {
        SCOPED_TRACE(size);
        ASSERT_LE(size, 256u << 20) << "no save was caught writing";
        const std::string big(size, 'b');
        auto first =
            std::async(std::launch::async, [&] { return platform::replace_file(path, big); });
        std::optional<fs::path> writing;
        while (!(writing = new_file()) && first.wait_for(0s) != std::future_status::ready) {
        }
        bool refused = false;
        if (writing) {
            EXPECT_FALSE(::DeleteFileW(writing->c_str())) << "a save's new file was deleted";
            const DWORD error = ::GetLastError();
            refused = error == ERROR_SHARING_VIOLATION;
            EXPECT_TRUE(refused || error == ERROR_FILE_NOT_FOUND) << error;
        }
        const auto second = platform::replace_file(path, "small");
        const bool caught = refused && first.wait_for(0s) != std::future_status::ready;
        const auto first_result = first.get();
        ASSERT_TRUE(second.has_value()) << second.error().message();
        ASSERT_TRUE(first_result.has_value()) << first_result.error().message();
        EXPECT_EQ(entries(temp.path()), std::vector<fs::path>{L"config.json"});
        if (caught) {
            EXPECT_EQ(fs::file_size(path), size);
            break;
        }
    }
}

// Saves of one path from this process and from another at once: none disturbs another's
// new file, and none is left.
TEST(WindowsFiles, ConcurrentReplacementsFromTwoProcesses) {
    wine_test::TempDir temp;
    const fs::path path = temp.path() / L"config.json";
    constexpr int k_rounds = 200;
    const std::string mine(3000, 'm');
    const std::string theirs(2000, 'p');
    const wine_test::NamedEvent started;
    std::optional<wine_test::Process> peer =
        wine_test::start_peer(L"replace \"" + path.wstring() + L"\" " + std::to_wstring(k_rounds) +
                              L" " + wine_test::widen(theirs) + L" " + started.name);
    ASSERT_TRUE(peer.has_value());
    ASSERT_EQ(::WaitForSingleObject(started.handle.get(), 15000), WAIT_OBJECT_0);
    std::error_code error;
    for (int round = 0; round < k_rounds && !error; ++round) {
        if (auto written = platform::replace_file(path, mine); !written)
            error = written.error();
    }
    EXPECT_FALSE(error) << error.value() << " " << error.message();
    EXPECT_EQ(peer->wait(), 0ul) << "a save of the peer failed";
    const std::string final_content = read_plain(path);
    EXPECT_TRUE(final_content == mine || final_content == theirs) << final_content.size();
    EXPECT_EQ(entries(temp.path()), std::vector<fs::path>{L"config.json"});
}

}  // namespace
