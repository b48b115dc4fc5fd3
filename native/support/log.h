#pragma once

#include <string_view>

#include "support/format.h"

namespace support {

// The one writer of standard error: writes `text` as it is, straight to the descriptor
// (nothing is buffered), in one write(2) unless the system takes less at a time; the
// rest follows until all is out or a write fails. Safe to call from any thread; never
// fails (what a failed write did not take is dropped).
void write_standard_error(std::string_view text);

// Writes "[tag] message\n" to standard error in a single write, so lines from different
// threads never interleave. `tag` is the bare module name ("config").
// Safe to call from any thread; never fails.
void log_line(std::string_view tag, std::string_view message);

// log_line with the message built by support::format ("{}" placeholders).
template <typename... Args>
void log(std::string_view tag, std::string_view fmt, const Args&... args) {
    log_line(tag, support::format(fmt, args...));
}

}  // namespace support
