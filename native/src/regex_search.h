#pragma once

#include <optional>
#include <string>
#include <string_view>

// The process filter's regex mode: a search of `pattern` anywhere in `name` (valid UTF-8). The
// pattern is in RE2's syntax and is valid exactly when RE2 accepts it; \w, \d, \s and \b (and their
// negations) are Unicode-wide: \w letters, marks, decimal digits and connector
// punctuation, \d decimal digits, \s White_Space, \b the boundary of a \w run. Case
// counts unless the pattern says (?i). Absent when the pattern is invalid, or when the
// match ran out of its time limit. Any thread.
std::optional<bool> regex_search(const std::string& pattern, std::string_view name);
