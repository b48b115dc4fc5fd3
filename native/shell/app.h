#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "support/json.h"

// The desktop shell as the system sees it: the application handle, the page's
// command calls, and the registrations the program hands to the shell.
namespace shell {

// One command call from the page: its name, its arguments (a JSON object of named
// arguments) and the responder. Answer exactly once, from any thread; the reply is
// carried to the page on the UI thread. An Invoke that is destroyed unanswered
// rejects the page's call with "command produced no reply".
class Invoke {
  public:
    // `reply` is the compact JSON text of the result, or the error text.
    using Reply = std::expected<std::string, std::string>;
    using Responder = std::function<void(Reply)>;

    Invoke(std::string command, support::json::Value args, Responder responder);
    Invoke(Invoke&&) noexcept;
    Invoke& operator=(Invoke&&) noexcept;
    Invoke(const Invoke&) = delete;
    Invoke& operator=(const Invoke&) = delete;
    ~Invoke();

    std::string_view command() const { return m_command; }
    const support::json::Value& args() const { return m_args; }

    // Resolves the page's promise with a value, or with JSON text already written.
    void resolve(const support::json::Value& value);
    void resolve_json(std::string json_text);
    // Rejects the page's promise with `error` (delivered to the page as a JSON string).
    void reject(std::string error);

    bool answered() const { return !m_responder; }

  private:
    void answer(Reply reply);

    std::string m_command;
    support::json::Value m_args;
    Responder m_responder;
};

// The running application. One per process (tests make their own). Every member may
// be called from any thread unless noted; UI work is carried to the UI thread.
class App {
  public:
    virtual ~App() = default;

    // State store: one object per type. `manage` keeps the first object of a type
    // and returns false (dropping `object`) when one is already there.
    template <typename T>
    bool manage(std::shared_ptr<T> object) {
        std::lock_guard lock(m_state_mutex);
        return m_state.emplace(std::type_index(typeid(T)), std::move(object)).second;
    }
    // The object of type T, or null when none was stored.
    template <typename T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(m_state_mutex);
        auto it = m_state.find(std::type_index(typeid(T)));
        return it == m_state.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // Path resolver. The application configuration folder is the per-user settings
    // folder joined with the application identifier; absent when it cannot be resolved.
    virtual std::optional<std::filesystem::path> app_config_dir() const = 0;
    virtual std::optional<std::filesystem::path> resource_dir() const = 0;

    // Sends a named event with a JSON payload (compact JSON text) to every listener of
    // every window. Events sent before the page can listen are delivered once it can.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Minimizes the window with this label; false when there is no such window.
    virtual bool minimize_window(std::string_view label) = 0;

    // Ends the application with `status` (the process exits from the UI thread).
    virtual void exit(int status) = 0;

  private:
    mutable std::mutex m_state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
};

using AppHandle = std::shared_ptr<App>;

// The shell's error texts for a command argument that cannot be had; the page's call
// fails with them. "invalid args `{key}` for command `{command}`: {inner}":
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view inner);
// "command {command} missing required key {key}", the inner text for an absent argument.
std::string missing_key_text(std::string_view command, std::string_view key);
// The text for a command whose state object is not in the state store.
std::string missing_state_text(std::string_view command);

// The start-up step: called once on the UI thread after the window exists and before
// any command is delivered. An error text ends the application.
using SetupFn = std::function<std::expected<void, std::string>(const AppHandle&)>;

// The command table: called on the UI thread for each of the page's commands that
// does not belong to a shell module. Returns false for an unknown command (the shell
// then answers it); otherwise it has answered `invoke` or moved it away to answer later.
using InvokeHandler = std::function<bool(const AppHandle&, Invoke& invoke)>;

}  // namespace shell
