/*
 * Copies literal format text into the output, turning "{{" and "}}" into single braces; for
 * example "a{{b}}{}" yields "a{b}" and stops at the placeholder with an empty rest, while a lone
 * "{" or "}" is copied as written.
 */
#include "support/format.h"

namespace support::detail {

std::string_view copy_until_placeholder(std::string& out, std::string_view fmt, bool stop) {
    std::size_t i = 0;
    while (i < fmt.size()) {
        char c = fmt[i];
        if (c == '{' && i + 1 < fmt.size()) {
            if (fmt[i + 1] == '}' && stop)
                return fmt.substr(i + 2);
            if (fmt[i + 1] == '{') {
                out += '{';
                i += 2;
                continue;
            }
        }
        if (c == '}' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
            out += '}';
            i += 2;
            continue;
        }
        out += c;
        ++i;
    }
    return {};
}

}  // namespace support::detail
