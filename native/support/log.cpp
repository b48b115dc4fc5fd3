/*
 * Writes text straight to standard error: write_standard_error loops until every byte is out, and
 * log_line builds one whole line for it.
 */
#include "support/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace support {

void write_standard_error(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A write that takes nothing or fails for any reason other than EINTR ends the loop,
        // dropping the rest.
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void log_line(std::string_view tag, std::string_view message) {
    std::string line;
    // The 4 extra bytes are '[', the two of "] " and the final line feed.
    line.reserve(tag.size() + message.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += message;
    line += '\n';
    // The whole line in one call keeps it whole.
    write_standard_error(line);
}

}  // namespace support
