/*
 * Tests the platform folder lookups. config_base_dir uses XDG_CONFIG_HOME only when it is an
 * absolute path; otherwise, including when it is empty or unset, it appends .config to HOME.
 * Without HOME it still returns an absolute .config path. executable_path must resolve to the same
 * file as /proc/self/exe, and resource_dir must be the executable's folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
  public:
    // Saves the current value first so that the destructor can put it back; a null value unsets
    // the variable.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* m_name;
    // Empty when the variable was unset at construction; the destructor then unsets it again.
    std::optional<std::string> m_old;
};

TEST(Folders, ConfigBaseFollowsXdgThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"/srv/conf", "/home/u", fs::path("/srv/conf")},
        {"relative/conf", "/home/u", fs::path("/home/u/.config")},
        {"", "/home/u", fs::path("/home/u/.config")},
        {nullptr, "/home/u", fs::path("/home/u/.config")},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so both variables are restored after each row, HOME first
        // because destruction runs in reverse order.
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(platform::config_base_dir(), c.want) << (c.xdg ? c.xdg : "(unset)");
    }
    // Without HOME the password database still names a home folder.
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    auto fallback = platform::config_base_dir();
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->filename(), ".config");
    EXPECT_TRUE(fallback->is_absolute());
}

TEST(Folders, ExecutableAndResources) {
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(fs::equivalent(*exe, fs::read_symlink("/proc/self/exe")));
    EXPECT_EQ(exe->filename(), "unit_tests");
    EXPECT_EQ(platform::resource_dir(), exe->parent_path());
}

}  // namespace
