#pragma once

#include <optional>
#include <string>
#include <string_view>

// The process filter's regex mode: a search of `pattern` anywhere in `name` (valid UTF-8).
// The pattern is in RE2's syntax and is valid exactly when RE2 accepts it. The answer is
// RE2's, but that \w, \d, \s and \b (and their negations) are Unicode-wide: \w letters,
// marks, decimal digits and connector punctuation, \d decimal digits, \s White_Space but
// the vertical tab (which RE2's \s leaves out too), \b a boundary of ICU's words. So on a
// name of ASCII only the answer is RE2's, with one exception: under (?i) ICU folds a
// literal fully, so `(?i)ß` finds "ss". Beyond ASCII, \b takes ICU's own word set
// (Alphabetic rather than letters, marks ignored), which is not quite \w. Case counts
// unless the pattern says (?i). A pattern with \C (one byte of the UTF-8 text), and a
// match that runs out of ICU's time limit, get RE2's own answer, with its ASCII classes.
// Absent when the pattern is invalid. Any thread.
std::optional<bool> regex_search(const std::string& pattern, std::string_view name);
