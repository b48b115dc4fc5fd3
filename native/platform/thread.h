#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

// Threads with a stack of a given size, one backend per platform (platform/linux,
// platform/windows).
namespace platform {

// Runs `body` on a new thread with a stack of at least `stack_bytes` and the name `name`
// (as the system shows it; cut to what the system takes, 15 bytes on Linux), and waits
// until the thread has ended. `body` must not throw: it catches what it raises. Returns
// the operating system's error when the thread cannot be started; `body` has then not run.
std::expected<void, std::error_code> run_on_thread(std::string_view name, std::size_t stack_bytes,
                                                   const std::function<void()>& body);

}  // namespace platform
