#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The application descriptor: everything the shell must know before it starts the
// application. Built once (on the descriptor thread), then only read by the shell.
namespace shell {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain form; names the per-user configuration folder
};

// One window of the window list. Every member is a setting the backend applies as far
// as its toolkit can; the values a backend cannot express are kept for completeness.
struct WindowSettings {
    std::string label;
    std::string page;  // a path into the page table, without the leading "/"
    std::string title;
    double inner_width = 0;   // logical pixels
    double inner_height = 0;  // logical pixels
    bool transparent = false;
    bool decorations = true;
    bool always_on_top = false;
    bool create_at_startup = true;
    bool centered = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool shadow = true;
    bool skip_taskbar = false;
    bool always_below = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool drag_drop_handled = true;
    bool javascript_enabled = true;
    bool incognito = false;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool secure_scheme_origin = false;
    bool autofill = true;
    bool devtools = false;
};

struct SecuritySettings {
    std::optional<std::string> content_security_policy;  // absent: no policy is sent
    bool global_script_object = true;
    bool freeze_prototype = false;
    bool local_file_protocol = false;
    bool isolation_layer = false;
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // empty: none
    std::string build;        // empty: none
    bool operator==(const SemVer&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (no leading zeros); absent when malformed.
std::optional<SemVer> parse_semver(std::string_view text);
std::string to_string(const SemVer& version);

struct PackageDetails {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Where the calling page came from.
enum class PageOrigin { PageTable, Other };

// One grant of a shell module's command to the page.
struct CommandGrant {
    std::string module;
    std::string command;
    std::string window_pattern;                 // wildcard pattern ('*', '?') over window labels
    PageOrigin origin = PageOrigin::PageTable;  // pages from the page table only
};

// Whole-label wildcard match: '*' any run of bytes, '?' one byte, other bytes themselves.
bool wildcard_match(std::string_view pattern, std::string_view text);

// Admits a call of `module`/`command` from a page of `origin` in the window `label` when
// some grant matches all three; otherwise the refusal text for the page.
std::expected<void, std::string> check_grant(std::span<const CommandGrant> grants,
                                             std::string_view module, std::string_view command,
                                             std::string_view label, PageOrigin origin);

// A square or rectangular 8-bit RGBA image; the pixels are static data of the program.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const unsigned char> rgba;  // width * height * 4 bytes
};

// A plug-in of the shell: a module of commands (granted like any other module) and a
// page script added after the global script object.
struct Plugin {
    std::string name;                   // the module name
    std::vector<std::string> commands;  // every command the module offers
    std::string page_script;            // empty: none
};

// Answers a page request path ("/index.html") with the file's bytes; absent when the
// path is not served. Called on the UI thread for every request.
using AssetProvider = std::function<std::optional<std::string>(std::string_view path)>;

struct AppDescriptor {
    Identity identity;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    std::string frontend_dist;            // where the page files come from, for the record
    std::vector<std::string> icon_files;  // packaging icons, relative to the shell description
    AssetProvider assets;
    Icon default_window_icon;
    PackageDetails package;
    std::vector<CommandGrant> grants;
};

}  // namespace shell
