#pragma once

#include <optional>
#include <string>
#include <string_view>

// The process filter's regex mode: a search of `pattern` anywhere in `name` (valid UTF-8).
// The pattern is in RE2's syntax and is valid exactly when RE2 accepts it. The answer is
// RE2's, but that \w, \d, \s and \b (and their negations) are Unicode-wide: \w letters,
// marks, decimal digits and connector punctuation, \d decimal digits, \s White_Space but
// the vertical tab (as RE2's \s), \b a boundary of ICU's words. On a name of ASCII only
// the answer is RE2's, except in two ways: under (?i) ICU folds literals fully, so
// `(?i)ß` finds "ss"; and ICU's word boundary takes its own word set (letters with
// Alphabetic, marks ignored), so \b can differ from \w beside letters that are not ASCII.
// Case counts unless the pattern says (?i). A pattern with \C (one byte of the UTF-8
// text), and a match that runs out of ICU's time limit, get RE2's own answer, with its
// ASCII classes. Absent when the pattern is invalid. Any thread.
std::optional<bool> regex_search(const std::string& pattern, std::string_view name);
