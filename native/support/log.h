#pragma once

#include <string_view>

#include "support/format.h"

namespace support {

// Writes "[tag] message\n" to standard error in a single write(2), so lines from
// different threads never interleave. `tag` is the bare module name ("config").
// Safe to call from any thread; never fails (a short or failed write is dropped).
void log_line(std::string_view tag, std::string_view message);

// log_line with the message built by support::format ("{}" placeholders).
template <typename... Args>
void log(std::string_view tag, std::string_view fmt, const Args&... args) {
    log_line(tag, support::format(fmt, args...));
}

}  // namespace support
