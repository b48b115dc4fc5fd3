/*
 * Pins the application descriptor built from the embedded page table: its identity and package
 * fields, the settings of its single window, the asset lookup, the command grants and the default
 * window icon. Each test builds its own descriptor from the same embedded table, so the tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "app_descriptor.h"
#include "shell/page_table.h"

namespace {

TEST(AppDescriptor, IdentityAndPackageDetails) {
    const shell::AppDescriptor d = build_context(shell::PageTable::embedded());
    EXPECT_EQ(d.identity.product_name, "TUVEL-Ruzavodizi");
    EXPECT_EQ(d.identity.version, "0.1.0");
    EXPECT_EQ(d.identity.identifier, "com.tuvel-ruzavodizi.app");
    EXPECT_EQ(d.package.name, "TUVEL-Ruzavodizi");
    EXPECT_EQ(d.package.version, (shell::SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(d.package.authors, "TUVEL-Ruzavodizi");
    EXPECT_EQ(d.package.description, "Lightweight clipboard translator for Era engine games");
    EXPECT_EQ(d.package.package_name, "tuvel-translator");
    EXPECT_FALSE(d.security.content_security_policy.has_value());
    EXPECT_TRUE(d.security.global_script_object);
    EXPECT_FALSE(d.security.freeze_prototype);
    // The vector is compared element by element, so the order of the icon files matters.
    EXPECT_EQ(d.icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
}

TEST(AppDescriptor, TheOneWindow) {
    const shell::AppDescriptor d = build_context(shell::PageTable::embedded());
    ASSERT_EQ(d.windows.size(), 1u);
    const shell::WindowSettings& w = d.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "TUVEL-Ruzavodizi");
    EXPECT_EQ(w.inner_width, 296);
    EXPECT_EQ(w.inner_height, 400);
    EXPECT_TRUE(w.transparent);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.always_on_top);
    EXPECT_TRUE(w.resizable);
    EXPECT_FALSE(w.centered);
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.focus);
    EXPECT_FALSE(w.skip_taskbar);
    EXPECT_FALSE(w.always_below);
    EXPECT_FALSE(w.maximized);
    EXPECT_FALSE(w.fullscreen);
    EXPECT_TRUE(w.javascript_enabled);
    EXPECT_FALSE(w.devtools);
}

TEST(AppDescriptor, AssetsComeFromThePageTable) {
    const shell::AppDescriptor d = build_context(shell::PageTable::embedded());
    // assets is a callable, and it must be set before it is invoked below.
    ASSERT_TRUE(d.assets);
    EXPECT_EQ(d.assets("/index.html"), shell::PageTable::embedded().get("/index.html"));
    // The root path yields nothing, so the lookup does not map "/" to index.html.
    EXPECT_FALSE(d.assets("/").has_value());
}

TEST(AppDescriptor, GrantListIs95CommandsForMainFromThePageTable) {
    const shell::AppDescriptor d = build_context(shell::PageTable::embedded());
    // 95 grants with 95 distinct (module, command) pairs means no command is granted twice. The
    // per-module counts below also add up to 95: 8+4+5+22+8+1+12+4+31.
    EXPECT_EQ(d.grants.size(), 95u);
    std::set<std::pair<std::string, std::string>> unique;
    std::map<std::string, int> per_module;
    for (const shell::CommandGrant& g : d.grants) {
        unique.emplace(g.module, g.command);
        ++per_module[g.module];
        EXPECT_EQ(g.window_pattern, "main");
        // Every grant is scoped to the window pattern main and is marked as coming from the page
        // table.
        EXPECT_EQ(g.origin, shell::PageOrigin::PageTable);
    }
    EXPECT_EQ(unique.size(), 95u);
    EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"path", 8},
                                                      {"resources", 1},
                                                      {"tray", 12},
                                                      {"webview", 4},
                                                      {"window", 31}}));
}

TEST(AppDescriptor, WindowIconIsOpaque1E6478) {
    const shell::Icon icon = default_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 x 32 pixels x 4 RGBA bytes = 4096.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        // ASSERT stops at the first wrong pixel instead of reporting up to 1024 failures.
        ASSERT_EQ(icon.rgba[i], 0x1E);
        ASSERT_EQ(icon.rgba[i + 1], 0x64);
        ASSERT_EQ(icon.rgba[i + 2], 0x78);
        ASSERT_EQ(icon.rgba[i + 3], 0xFF);
    }
}

}  // namespace
