#include "support/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace support {

void log_line(std::string_view tag, std::string_view message) {
    std::string line;
    line.reserve(tag.size() + message.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += message;
    line += '\n';
    // One write keeps the line whole; retry only when interrupted before anything went out.
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

}  // namespace support
