#pragma once

#include <charconv>
#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

// A small "{}" formatter for messages (g++ 12 has no <format>). Each "{}" takes the
// next argument; "{{" and "}}" stand for braces. Arguments: strings, characters,
// integers, bool (true/false) and paths (their native text).
namespace support {

namespace detail {

inline void append_arg(std::string& out, std::string_view s) {
    out += s;
}
inline void append_arg(std::string& out, const std::string& s) {
    out += s;
}
inline void append_arg(std::string& out, const char* s) {
    out += s;
}
inline void append_arg(std::string& out, char c) {
    out += c;
}
inline void append_arg(std::string& out, bool b) {
    out += b ? "true" : "false";
}
inline void append_arg(std::string& out, const std::filesystem::path& p) {
    out += p.string();
}

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void append_arg(std::string& out,
                                                                           T value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

// Copies `fmt` up to the next "{}" (resolving "{{" and "}}") and returns the rest after
// it; with `stop` false copies all of it, leaving placeholders without an argument as written.
std::string_view copy_until_placeholder(std::string& out, std::string_view fmt, bool stop);

}  // namespace detail

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
    std::string out;
    out.reserve(fmt.size() + 16 * sizeof...(Args));
    ((fmt = detail::copy_until_placeholder(out, fmt, true), detail::append_arg(out, args)), ...);
    detail::copy_until_placeholder(out, fmt, false);
    return out;
}

}  // namespace support
