// The user's folders and the executable's path under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "search_folders.h"
#include "windows/wine_support.h"

namespace {

namespace fs = std::filesystem;

// A buffer of 32768 characters holds any environment value Windows allows, so one call suffices; a
// variable that is not set gives length 0 and so an empty string.
std::wstring environment(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD length =
        ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(length);
    return value;
}

TEST(WindowsFolders, ConfigBaseIsTheRoamingAppData) {
    const auto base = platform::config_base_dir();
    ASSERT_TRUE(base.has_value());
    EXPECT_TRUE(base->is_absolute());
    EXPECT_TRUE(fs::is_directory(*base));
    // The known folder, as the process's environment names it too.
    const std::wstring app_data = environment(L"APPDATA");
    ASSERT_FALSE(app_data.empty());
    // The folder the layer reports must be the same path APPDATA names, compared as paths, not as
    // text.
    EXPECT_EQ(*base, fs::path(app_data));
    EXPECT_EQ(base->filename(), L"Roaming");
}

TEST(WindowsFolders, ExecutableAndResources) {
    const auto exe = platform::executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->filename(), L"windows_tests.exe");
    EXPECT_TRUE(fs::is_regular_file(*exe));
    // Resources are looked up beside the executable, so both must be the folder the test program
    // was built into.
    EXPECT_EQ(exe->parent_path(), wine_test::program_dir());
    EXPECT_EQ(platform::resource_dir(), exe->parent_path());
}

// The system's search folders, built from the layer's answers on Windows.
TEST(WindowsFolders, SearchFoldersOfThisProcess) {
    const SearchFolders folders =
        SearchFolders::of_process(platform::resource_dir(), platform::executable_path());
    EXPECT_EQ(folders.resource_dir, wine_test::program_dir());
    EXPECT_EQ(folders.executable_dir, wine_test::program_dir());
    EXPECT_EQ(folders.current_dir, fs::current_path());
    const fs::path exe = wine_test::program_dir() / L"windows_tests.exe";
    // first_existing returns the first listed path that exists: the missing name is passed over
    // and the executable is given back.
    EXPECT_EQ(first_existing({wine_test::program_dir() / L"no such file", exe}), exe);
}

}  // namespace
