#pragma once

#include <span>
#include <string_view>

#include "shell/descriptor.h"
#include "shell/page_table.h"

// The application descriptor of this program: its identity, the one window, the
// security settings, the page grant list and the icon. Every value is a constant of
// the build; nothing is read from the configuration, the command line or the environment.

inline constexpr std::string_view k_product_name = "TUVEL-Ruzavodizi";
inline constexpr std::string_view k_version = "0.1.0";
inline constexpr std::string_view k_identifier = "com.tuvel-ruzavodizi.app";
inline constexpr std::string_view k_main_window_label = "main";

// One command of a shell module granted to the page.
struct GrantedCommand {
    std::string_view module;
    std::string_view command;
};

// The commands of the shell's modules the page may call (95, each once), in ascending
// byte order of module and command. Each is granted for the window "main" and for pages
// served from the page table only. The clipboard plug-in's commands are not among them.
std::span<const GrantedCommand> page_granted_commands();

// The window icon: 32 by 32 pixels, 8-bit RGBA, every pixel opaque #1E6478.
shell::Icon default_window_icon();

// Builds the descriptor in one pass; `pages` becomes its asset provider. No effects.
shell::AppDescriptor build_context(shell::PageTable pages);

// The body of the descriptor thread, which start-up runs with an 8 MiB stack:
// build_context and nothing else.
shell::AppDescriptor create_context(shell::PageTable pages);
