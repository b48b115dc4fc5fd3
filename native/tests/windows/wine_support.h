#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/handle.h"

// Helpers for the Windows-layer tests, which run under Wine on a display of their own.
namespace wine_test {

using namespace std::chrono_literals;

// Releases a Win32 HANDLE (CloseHandle); for support::Handle.
void close_handle(void* handle);
using OwnedHandle = support::Handle<void*, close_handle>;

// Calls `done` until it gives true or `limit` has passed; true when it did. What Wine
// learns from the X server (a new clipboard owner, the active window) arrives later.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s);

// The folder that holds windows_tests.exe and test_peer.exe.
std::filesystem::path program_dir();

// A process started with a Windows command line; ended (TerminateProcess) if it is still
// running when the object goes.
class Process {
  public:
    // Absent when CreateProcessW fails.
    static std::optional<Process> start(const std::wstring& command_line);
    // Waits for the process to end; its exit code, or absent at the time limit.
    std::optional<unsigned long> wait(std::chrono::milliseconds limit = 15s);
    ~Process();
    Process(Process&&) = default;

  private:
    explicit Process(OwnedHandle process) : m_process(std::move(process)) {}
    OwnedHandle m_process;
};

// Starts test_peer.exe with `arguments` (already quoted for a command line).
std::optional<Process> start_peer(const std::wstring& arguments);

// Runs `script` with the host's /bin/sh, outside Wine, without waiting for it: Wine
// starts a Unix program for CreateProcessW but hands back no handle to wait on. False
// when it could not be started.
bool run_host_shell(std::string_view script);

// `bytes` as a printf(1) format that gives them back: every byte as an octal escape, so
// that the command line stays ASCII whatever the host's locale.
std::string printf_escaped(std::string_view bytes);

// The host (Unix) path of a Windows path, through Wine's own mapping.
std::optional<std::string> host_path(const std::filesystem::path& path);

// A named event made here, for handing over to a peer by name.
struct NamedEvent {
    NamedEvent();
    std::wstring name;
    OwnedHandle handle;
};

// A fresh, empty folder under the Windows temporary folder, removed with its contents
// when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// UTF-8 text as UTF-16, and back.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace wine_test
