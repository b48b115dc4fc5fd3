/*
 * Turns the page's call text into a PageCall and routes each Invoke. dispatch refuses pages not
 * from the page table. It sends prefixed commands for one of the nine shell modules or a plug-in
 * module to dispatch_module, and passes everything else to the program's command table.
 * dispatch_module checks the grant list, then answers the few commands built here; a granted
 * command without a case is rejected as unavailable.
 */
#include "shell/dispatch.h"

#include <algorithm>

#include "support/format.h"

namespace shell {

namespace {

namespace json = support::json;

// The shell's own modules; plug-ins add theirs.
constexpr std::string_view k_shell_modules[] = {"app",       "event", "image",   "menu",  "path",
                                                "resources", "tray",  "webview", "window"};

// Deep enough for any envelope the page sends (the configuration nests three levels).
constexpr std::size_t k_max_depth = 64;

// The event name argument of an event-module command, or the refusal text.
std::expected<std::string, std::string> event_argument(const json::Value& args,
                                                       std::string_view command) {
    // Only a string that passes valid_event_name is accepted, e.g. "app:ready" or "tab/closed_2";
    // a number or "a b" gets the expected-name text.
    const json::Value* event = args.find("event");
    if (!event)
        return std::unexpected(invalid_args_text("event", command, "missing"));
    const std::string* name = event->as_string();
    if (!name || !valid_event_name(*name)) {
        return std::unexpected(invalid_args_text(
            "event", command,
            "expected an event name of letters, digits and the characters - / : _"));
    }
    return *name;
}

std::expected<std::uint64_t, std::string> id_argument(const json::Value& args, std::string_view key,
                                                      std::string_view command) {
    const json::Value* value = args.find(key);
    if (!value)
        return std::unexpected(invalid_args_text(key, command, "missing"));
    // Integers may arrive as unsigned or signed values. A signed one is kept only when it is zero
    // or more, so 5 passes either way and -1 is refused.
    if (const std::uint64_t* id = value->as_uint())
        return *id;
    if (const std::int64_t* id = value->as_int(); id && *id >= 0) {
        return static_cast<std::uint64_t>(*id);
    }
    return std::unexpected(invalid_args_text(key, command, "expected a non-negative integer"));
}

}  // namespace

bool valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

std::expected<PageCall, EnvelopeError> parse_page_call(std::string_view text) {
    auto parsed = json::parse(text, k_max_depth);
    if (!parsed)
        return std::unexpected(
            EnvelopeError{"the call is not JSON: " + parsed.error().message, {}});
    if (!parsed->as_object())
        return std::unexpected(EnvelopeError{"the call is not an object", {}});

    const json::Value* id = parsed->find("id");
    // The id must be an unsigned integer. Errors found after this point carry it so the refusal
    // can be matched to the call; the earlier ones have none.
    if (!id || !id->as_uint())
        return std::unexpected(EnvelopeError{"the call has no id", {}});
    PageCall call;
    call.id = *id->as_uint();

    const json::Value* cmd = parsed->find("cmd");
    if (!cmd || !cmd->as_string() || cmd->as_string()->empty()) {
        return std::unexpected(EnvelopeError{"the call names no command", call.id});
    }
    call.command = *cmd->as_string();

    const json::Value* args = parsed->find("args");
    // Absent or null args become an empty object, so commands always see an object; an array or
    // scalar is refused.
    if (!args || args->is_null()) {
        call.args = json::Value(json::Object{});
    } else if (args->as_object()) {
        call.args = *args;
    } else {
        return std::unexpected(EnvelopeError{
            support::format("invalid args for command `{}`: expected an object of named arguments",
                            call.command),
            call.id});
    }
    return call;
}

Dispatcher::Dispatcher(const AppDescriptor& descriptor, std::vector<Plugin> plugins,
                       InvokeHandler handler)
    : m_grants(descriptor.grants),
      m_package(descriptor.package),
      m_identifier(descriptor.identity.identifier),
      m_modules(std::begin(k_shell_modules), std::end(k_shell_modules)),
      m_handler(std::move(handler)) {
    // Plug-in names are appended after the shell's modules. The plug-ins are taken by value so
    // their names can be moved out.
    for (Plugin& plugin : plugins)
        m_modules.push_back(std::move(plugin.name));
}

void Dispatcher::dispatch(const AppHandle& app, CallingWindow& window, Invoke invoke) const {
    // Only the application's own pages may reach any command: a page from anywhere else
    // (were navigation ever to get there) must not drive the program.
    if (window.origin() != PageOrigin::PageTable) {
        invoke.reject("calls are accepted only from the application's own pages");
        return;
    }

    // The name is copied because the command table may move the Invoke away, after which
    // invoke.command() no longer reliably gives it. The views below and the not-found text rely on
    // this copy.
    const std::string command(invoke.command());
    if (command.starts_with(k_module_prefix)) {
        std::string_view rest = std::string_view(command).substr(k_module_prefix.size());
        auto bar = rest.find('|');
        std::string_view module = rest.substr(0, bar);
        // A prefixed name without '|', or whose module is neither a shell nor a plug-in module, is
        // refused as not found. Otherwise the text after the bar is the module's command.
        if (bar == std::string_view::npos ||
            std::find(m_modules.begin(), m_modules.end(), module) == m_modules.end()) {
            invoke.reject(support::format("command {} not found", command));
            return;
        }
        dispatch_module(app, window, module, rest.substr(bar + 1), invoke);
        return;
    }

    if (m_handler && m_handler(app, invoke))
        return;  // answered, or kept to answer later
    // Reached when there is no table or it returned false; a table that answered anyway is not
    // answered twice.
    if (!invoke.answered())
        invoke.reject(support::format("command {} not found", command));
}

void Dispatcher::dispatch_module(const AppHandle& app, CallingWindow& window,
                                 std::string_view module, std::string_view command,
                                 Invoke& invoke) const {
    // Every module command, built here or not, first needs a grant matching module, command,
    // window label and origin. A refusal text from check_grant goes to the page unchanged.
    if (auto granted = check_grant(m_grants, module, command, window.label(), window.origin());
        !granted) {
        invoke.reject(granted.error());
        return;
    }
    const std::string full(invoke.command());
    const json::Value& args = invoke.args();

    if (module == "app") {
        if (command == "name")
            return invoke.resolve(json::Value(m_package.name));
        if (command == "version")
            return invoke.resolve(json::Value(to_string(m_package.version)));
        if (command == "identifier")
            return invoke.resolve(json::Value(m_identifier));
    } else if (module == "event") {
        if (command == "listen") {
            auto event = event_argument(args, full);
            if (!event)
                return invoke.reject(event.error());
            auto handler = id_argument(args, "handler", full);
            if (!handler)
                return invoke.reject(handler.error());
            // listen resolves with the handler id from its arguments, e.g.
            // {"event":"x","handler":7} resolves with 7.
            return invoke.resolve(json::Value(*handler));
        }
        if (command == "unlisten") {
            auto event = event_argument(args, full);
            if (!event)
                return invoke.reject(event.error());
            auto handler = id_argument(args, "eventId", full);
            if (!handler)
                return invoke.reject(handler.error());
            return invoke.resolve(json::Value());
        }
        if (command == "emit") {
            auto event = event_argument(args, full);
            if (!event)
                return invoke.reject(event.error());
            const json::Value* payload = args.find("payload");
            // A missing payload is sent as the JSON text null; a present one is re-serialized
            // compactly.
            app->emit(*event, payload ? json::to_compact(*payload) : std::string("null"));
            return invoke.resolve(json::Value());
        }
    } else if (module == "window") {
        if (command == "minimize") {
            window.minimize();
            return invoke.resolve(json::Value());
        }
        if (command == "close") {
            // Answer first: closing the last window ends the application.
            invoke.resolve(json::Value());
            window.close();
            return;
        }
        if (command == "start_dragging") {
            if (!window.start_dragging())
                return invoke.reject("no pointer button is held");
            return invoke.resolve(json::Value());
        }
    }
    // Reached by a granted command that has no case above, such as any clipboard command or
    // window|maximize, and by an unknown command of a built-in module.
    invoke.reject(support::format("command {}|{} is granted but not available in this shell",
                                  module, command));
}

}  // namespace shell
