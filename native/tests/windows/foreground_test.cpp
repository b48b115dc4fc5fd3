// The foreground executable under Wine: a Wine program's window brought to the front
// (openbox manages it as an X window), started from folders with plain and Japanese names.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "windows/wine_support.h"

namespace {

namespace fs = std::filesystem;

TEST(WindowsForeground, PeerWindowIsTheForegroundExecutable) {
    struct Case {
        const char* what;
        std::wstring folder;  // under a fresh folder; empty: the build folder itself
    };
    const Case cases[] = {
        {"build folder", L""},
        {"Japanese folder", L"ゲーム フォルダ"},
    };
    wine_test::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path exe = wine_test::program_dir() / L"test_peer.exe";
        if (!c.folder.empty()) {
            const fs::path folder = temp.path() / c.folder;
            fs::create_directories(folder);
            fs::copy_file(exe, folder / L"test_peer.exe");
            exe = folder / L"test_peer.exe";
        }
        const std::wstring title = L"foreground peer " + std::to_wstring(++serial);
        auto peer =
            wine_test::Process::start(L"\"" + exe.wstring() + L"\" window \"" + title + L"\"");
        ASSERT_TRUE(peer.has_value());
        std::optional<fs::path> seen;
        EXPECT_TRUE(wine_test::wait_until([&] {
            seen = platform::foreground_exe_path();
            return seen == exe;
        })) << "last seen: "
            << (seen ? wine_test::narrow(seen->wstring()) : "(absent)");
        // The path is one the file system knows, whatever the case of its letters.
        ASSERT_TRUE(seen.has_value());
        EXPECT_TRUE(fs::equivalent(*seen, exe));
    }
}

TEST(WindowsForeground, OwnWindowIsThisExecutable) {
    HWND window = ::CreateWindowExW(0, L"STATIC", L"own window", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                    50, 50, 200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ::SetForegroundWindow(window);
    const auto own = platform::executable_path();
    ASSERT_TRUE(own.has_value());
    std::optional<fs::path> seen;
    EXPECT_TRUE(wine_test::wait_until([&] {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&message);
        seen = platform::foreground_exe_path();
        return seen == own;
    })) << "last seen: "
        << (seen ? wine_test::narrow(seen->wstring()) : "(absent)");
    ::DestroyWindow(window);
}

}  // namespace
