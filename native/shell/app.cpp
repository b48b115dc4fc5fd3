/*
 * Each Invoke holds a responder until resolve, resolve_json or reject hands it a Reply. Moving
 * over an Invoke or destroying it while it still holds a responder rejects the call with a fixed
 * text. The three text helpers fill the shell's error formats for arguments, missing keys and
 * missing state.
 */
#include "shell/app.h"

#include <utility>

#include "support/format.h"

namespace shell {

Invoke::Invoke(std::string command, support::json::Value args, Responder responder)
    : m_command(std::move(command)), m_args(std::move(args)), m_responder(std::move(responder)) {}

// The source's responder is swapped to null, so the moved-from object counts as answered and its
// destructor sends nothing.
Invoke::Invoke(Invoke&& other) noexcept
    : m_command(std::move(other.m_command)),
      m_args(std::move(other.m_args)),
      m_responder(std::exchange(other.m_responder, nullptr)) {}

Invoke& Invoke::operator=(Invoke&& other) noexcept {
    if (this != &other) {
        // The call this object still owns is rejected before it is overwritten; otherwise its
        // responder would be dropped without ever being called.
        if (m_responder)
            answer(std::unexpected(std::string("command produced no reply")));
        m_command = std::move(other.m_command);
        m_args = std::move(other.m_args);
        m_responder = std::exchange(other.m_responder, nullptr);
    }
    return *this;
}

Invoke::~Invoke() {
    if (m_responder)
        answer(std::unexpected(std::string("command produced no reply")));
}

void Invoke::resolve(const support::json::Value& value) {
    answer(support::json::to_compact(value));
}

// The text goes to the responder as given, without being parsed or re-serialized.
void Invoke::resolve_json(std::string json_text) {
    answer(std::move(json_text));
}

void Invoke::reject(std::string error) {
    answer(std::unexpected(std::move(error)));
}

void Invoke::answer(Reply reply) {
    // Answer once: the responder is taken before it runs, so a second answer is a no-op.
    if (auto responder = std::exchange(m_responder, nullptr))
        responder(std::move(reply));
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view inner) {
    return support::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return support::format("command {} missing required key {}", command, key);
}

std::string missing_state_text(std::string_view command) {
    return support::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before "
        "using this command",
        command);
}

}  // namespace shell
