/*
 * Describes the application for the shell. It sets identity and package data, one main window, an
 * icon built at compile time, command grants and an asset lookup. build_context puts these into
 * one AppDescriptor. Each entry in k_granted becomes a grant for the main window's page-table
 * pages. Assets are served by decompressing files from the PageTable that is passed in.
 */
#include "app_descriptor.h"

#include <array>
#include <utility>

namespace {

// Module and command pairs that the page may call, named as "shell:MODULE|COMMAND" by the page
// script. The event listen, unlisten and emit entries back shell.event, and window start_dragging
// backs the script's --app-region drag handler.
constexpr GrantedCommand k_granted[] = {
    {"app", "bundle_type"},
    {"app", "identifier"},
    {"app", "name"},
    {"app", "register_listener"},
    {"app", "remove_listener"},
    {"app", "shell_version"},
    {"app", "supports_multiple_windows"},
    {"app", "version"},
    {"event", "emit"},
    {"event", "emit_to"},
    {"event", "listen"},
    {"event", "unlisten"},
    {"image", "from_bytes"},
    {"image", "from_path"},
    {"image", "new"},
    {"image", "rgba"},
    {"image", "size"},
    {"menu", "append"},
    {"menu", "create_default"},
    {"menu", "get"},
    {"menu", "insert"},
    {"menu", "is_checked"},
    {"menu", "is_enabled"},
    {"menu", "items"},
    {"menu", "new"},
    {"menu", "popup"},
    {"menu", "prepend"},
    {"menu", "remove"},
    {"menu", "remove_at"},
    {"menu", "set_accelerator"},
    {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"},
    {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_checked"},
    {"menu", "set_enabled"},
    {"menu", "set_icon"},
    {"menu", "set_text"},
    {"menu", "text"},
    {"path", "basename"},
    {"path", "dirname"},
    {"path", "extname"},
    {"path", "is_absolute"},
    {"path", "join"},
    {"path", "normalize"},
    {"path", "resolve"},
    {"path", "resolve_directory"},
    {"resources", "close"},
    {"tray", "get_by_id"},
    {"tray", "new"},
    {"tray", "remove_by_id"},
    {"tray", "set_icon"},
    {"tray", "set_icon_as_template"},
    {"tray", "set_icon_with_as_template"},
    {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"},
    {"tray", "set_title"},
    {"tray", "set_tooltip"},
    {"tray", "set_visible"},
    {"webview", "get_all_webviews"},
    {"webview", "internal_toggle_devtools"},
    {"webview", "webview_position"},
    {"webview", "webview_size"},
    {"window", "activity_name"},
    {"window", "available_monitors"},
    {"window", "close"},
    {"window", "current_monitor"},
    {"window", "cursor_position"},
    {"window", "get_all_windows"},
    {"window", "inner_position"},
    {"window", "inner_size"},
    {"window", "internal_toggle_maximize"},
    {"window", "is_always_on_top"},
    {"window", "is_closable"},
    {"window", "is_decorated"},
    {"window", "is_enabled"},
    {"window", "is_focused"},
    {"window", "is_fullscreen"},
    {"window", "is_maximizable"},
    {"window", "is_maximized"},
    {"window", "is_minimizable"},
    {"window", "is_minimized"},
    {"window", "is_resizable"},
    {"window", "is_visible"},
    {"window", "minimize"},
    {"window", "monitor_from_point"},
    {"window", "outer_position"},
    {"window", "outer_size"},
    {"window", "primary_monitor"},
    {"window", "scale_factor"},
    {"window", "scene_identifier"},
    {"window", "start_dragging"},
    {"window", "theme"},
    {"window", "title"},
};

// Fills a 32 by 32 buffer of 4096 bytes, giving every 4-byte pixel the same four values, so the
// icon is one uniform color.
constexpr std::array<unsigned char, 32 * 32 * 4> make_icon_pixels() {
    std::array<unsigned char, 32 * 32 * 4> pixels{};
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 0x1E;
        pixels[i + 1] = 0x64;
        pixels[i + 2] = 0x78;
        pixels[i + 3] = 0xFF;
    }
    return pixels;
}

// Computed at compile time; the static array stays valid for the whole run.
constexpr auto k_icon_pixels = make_icon_pixels();

shell::WindowSettings main_window() {
    shell::WindowSettings window;
    window.label = std::string(k_main_window_label);
    window.page = "index.html";
    window.title = std::string(k_product_name);
    // The window's inner size is 296 by 400; resizable is on, so the user can change it.
    window.inner_width = 296;
    window.inner_height = 400;
    window.transparent = true;
    window.decorations = false;
    window.always_on_top = true;
    window.create_at_startup = true;
    window.centered = false;
    window.resizable = true;
    window.maximizable = true;
    window.minimizable = true;
    window.closable = true;
    window.maximized = false;
    window.fullscreen = false;
    window.visible = true;
    window.focus = true;
    window.focusable = true;
    window.shadow = true;
    window.skip_taskbar = false;
    window.always_below = false;
    window.visible_on_all_workspaces = false;
    window.content_protected = false;
    window.drag_drop_handled = true;
    window.javascript_enabled = true;
    window.incognito = false;
    window.zoom_hotkeys = false;
    window.browser_extensions = false;
    window.secure_scheme_origin = false;
    window.autofill = true;
    window.devtools = false;
    return window;
}

}  // namespace

// A view over the static table, valid for the whole life of the program.
std::span<const GrantedCommand> page_granted_commands() {
    return k_granted;
}

shell::Icon default_window_icon() {
    return shell::Icon{32, 32, k_icon_pixels};
}

shell::AppDescriptor build_context(shell::PageTable pages) {
    shell::AppDescriptor descriptor;
    descriptor.identity = {std::string(k_product_name), std::string(k_version),
                           std::string(k_identifier)};
    descriptor.windows.push_back(main_window());
    descriptor.security = shell::SecuritySettings{};  // no policy, global object on
    descriptor.frontend_dist = "../src";
    descriptor.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                             "icons/icon.icns", "icons/icon.ico"};
    descriptor.package.name = std::string(k_product_name);
    // The version is a constant of the build and always parses.
    descriptor.package.version = shell::parse_semver(k_version).value();
    descriptor.package.authors = "TUVEL-Ruzavodizi";
    descriptor.package.description = "Lightweight clipboard translator for Era engine games";
    descriptor.package.package_name = "tuvel-translator";
    // Every grant is limited to the main window's label and to pages from the PageTable; grants
    // are added in table order.
    for (const GrantedCommand& granted : k_granted) {
        descriptor.grants.push_back(
            shell::CommandGrant{std::string(granted.module), std::string(granted.command),
                                std::string(k_main_window_label), shell::PageOrigin::PageTable});
    }
    descriptor.default_window_icon = default_window_icon();
    // The PageTable is moved into the closure. Each asset request decompresses a fresh copy, and a
    // path with no entry, or one that fails to decompress, comes back absent.
    descriptor.assets = [pages = std::move(pages)](std::string_view path) {
        return pages.get(path);
    };
    return descriptor;
}

shell::AppDescriptor create_context(shell::PageTable pages) {
    // Returns the same descriptor that build_context makes.
    return build_context(std::move(pages));
}
