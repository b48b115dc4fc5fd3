#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/descriptor.h"
#include "support/json.h"

// Routing of the page's calls, the same for every backend. A call names either a
// command of one of the shell's modules, written "shell:MODULE|COMMAND" (admitted only
// by the page grant list), or one of the program's own commands (handed to the command
// table without a grant check).
namespace shell {

// The page's call envelope: {"id": N, "cmd": "name", "args": {...}}.
struct PageCall {
    std::uint64_t id = 0;
    std::string command;
    support::json::Value args;  // always an object; {} when the page sent none
};

// Decodes one envelope; the error text says what is wrong with it. When the id could be
// read but the rest is bad, `id` is set in the error so the call can still be rejected.
struct EnvelopeError {
    std::string message;
    std::optional<std::uint64_t> id;
};
std::expected<PageCall, EnvelopeError> parse_page_call(std::string_view text);

// The prefix that marks a command of a shell module.
inline constexpr std::string_view k_module_prefix = "shell:";

// The window a call came from, as the shell's own commands need it. UI thread only.
class CallingWindow {
  public:
    virtual ~CallingWindow() = default;
    virtual std::string_view label() const = 0;
    // Where the page now shown in the window came from.
    virtual PageOrigin origin() const = 0;
    virtual void minimize() = 0;
    virtual void close() = 0;
    // Starts moving the window with the pointer; false when no button is held.
    virtual bool start_dragging() = 0;
};

class Dispatcher {
  public:
    // `plugins` add their modules to the shell's own; `handler` may be empty (then
    // every program command is unknown).
    Dispatcher(const AppDescriptor& descriptor, std::vector<Plugin> plugins, InvokeHandler handler);

    // Answers or hands on one call from `window`, on the UI thread. Pages not served
    // from the page table get no command at all. A program command the table does not
    // know is rejected with "command NAME not found".
    void dispatch(const AppHandle& app, CallingWindow& window, Invoke invoke) const;

  private:
    void dispatch_module(const AppHandle& app, CallingWindow& window, std::string_view module,
                         std::string_view command, Invoke& invoke) const;

    std::vector<CommandGrant> m_grants;
    PackageDetails m_package;
    std::string m_identifier;
    std::vector<std::string> m_modules;
    InvokeHandler m_handler;
};

// Event names the page may listen to or emit: non-empty, of [A-Za-z0-9-/:_] only.
bool valid_event_name(std::string_view name);

}  // namespace shell
