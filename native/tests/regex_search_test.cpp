#include "regex_search.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

TEST(RegexSearch, UnicodeClassesAndRe2Syntax) {
    struct Case {
        const char* pattern;
        const char* name;
        std::optional<bool> found;
    };
    const Case cases[] = {
        // The shorthand classes cover every script.
        {"^\\w+\\.exe$", "エミュ.exe", true},
        {"^\\d", "１ゲーム", true},
        {"^\\d", "٣game", true},
        {"^\\pL+_\\w$", "Emuera_ß", true},
        {"^\\w$", "\xCC\x81", true},      // a combining mark
        {"^\\w$", "\xEF\xB9\x8F", true},  // a connector punctuation (U+FE4F)
        {"^a\\sb$",
         "a\xE3\x80\x80"
         "b",
         true},  // the ideographic space
        {"^a\\sb$",
         "a\xC2\x85"
         "b",
         true},  // NEL has White_Space
        {"^\\W\\D\\S$", "・ab", true},
        {"[\\w.]+$", "ゲーム.exe", true},
        {"^[^\\d]+$", "ゲーム", true},
        {"^[^\\d]+$", "ゲーム１", false},
        // ... and do not grow beyond their categories.
        {"\\d", "①", false},
        {"\\w", "①", false},
        {"\\w", "・", false},
        {"\\s",
         "a\xE2\x80\x8B"
         "b",
         false},  // the zero-width space
        {"^[\\w]$", "・", false},
        // \b is a boundary of a Unicode word.
        {"\\bゲーム\\b", "新ゲーム.exe", false},
        {"\\bゲーム\\b", "ゲーム.exe", true},
        {"^ゲ\\B", "ゲーム", true},
        {"\\bexe\\b", "a.exe", true},
        // Case counts unless asked otherwise.
        {"^emuera", "Emuera.exe", false},
        {"(?i)^emuera", "Emuera.exe", true},
        {"(?i:É)mu", "émuera", true},
        // RE2 syntax that ICU spells otherwise keeps working.
        {"^\\pLmu", "Emuera", true},
        {"^\\PLmu", "Emuera", false},
        {"^\\p{^L}", "1mu", true},
        {"^\\p{Greek}+$", "αβγ", true},
        {"^\\p{Han}", "東方", true},
        {"^(?P<engine>Emu)era", "Emuera", true},
        {"^(?P<engine_name>Emu)era", "Emuera", true},
        {"(?U)Emu.*a", "Emuera", true},
        {"[[:alpha:]]+\\.exe", "game.exe", true},
        {"^[[:alpha:]]+$", "ゲーム", false},  // POSIX classes stay ASCII
        {"^[[:^digit:]]+$", "abc", true},
        {"^\\101", "Abc", true},     // octal, not a back-reference
        {"^a{,2}$", "a{,2}", true},  // no repetition: itself
        {"^a{2}$", "aa", true},
        {"^[]a]+$", "]a]", true},
        {"^[a-c-]+$", "a-c", true},
        {"^[[]$", "[", true},
        {"^\\Q.*\\E$", ".*", true},
        {"^\\Q.*\\E$", "ab", false},
        {"^\\x41\\x{3042}$", "Aあ", true},
        {"^.\\.exe$", "é.exe", true},
        {"a\\Cb", "a-b", true},
        {"\\Aabc\\z", "abc", true},
        {"a|b", "xbx", true},
        // Flags, escapes and classes as RE2 reads them.
        {"(?i)(?-i)a", "a", true},
        {"(?-i:a)", "a", true},
        {"(?s).", "\n", true},
        {"x*?y", "xy", true},
        {"[a\\-z]", "-", true},
        {"[\\x{10FFFF}a]", "a", true},
        {"\\pN", "1", true},
        {"\\p{Any}", "1", true},
        {"^[^\\W_]+$", "ab", true},
        {"(?m)^a$", "b\na", true},
        {"[\\pL\\d]", "1", true},
        {"[\\p{^L}]", "1", true},
        {"[^[:alpha:]]", "1", true},
        {"\\p{Latin}", "a", true},
        {"\\p{Lu}", "A", true},
        {"a{1,1000}", "a", true},
        {"(?:a|b)+", "a", true},
        {"[\\[\\]]", "]", true},
        {"\\^\\$\\.\\|\\?\\*\\+\\(\\)\\{\\}", "^$.|?*+(){}", true},
        {"#", "#", true},
        {"a b", "a b", true},
        {"[\\n\\t]", "\t", true},
        {"\\x{0}", "a", false},
        {"\\Q\\E", "", true},
        {"\\Qab", "ab", true},
        {"(?i)σ", "Σ", true},
        {"[\\s]", " ", true},
        {"[\\S]", " ", false},
        {"[\\D]", "1", false},
        {"[\\W]", "a", false},
        // On ASCII, RE2's own answers: the end of the text ...
        {"\\b\\b\\z", "_", true},
        {"(?m)\\b^", "", false},
        {"exe$", "x.exe\n", false},
        {"(?m)exe$", "x.exe\n", true},
        {"(?m)^$", "a\n", true},
        {"\\Aa$", "a\n", false},
        // ... only "\n" ends a line ...
        {"^a.b$", "a\rb", true},
        {"(?m)^b", "a\rb", false},
        {"(?m)a$", "a\r", false},
        // ... \s leaves out the vertical tab, as POSIX's space does not ...
        {"\\s", "\v", false},
        {"[\\s]", "\v", false},
        {"^\\S$", "\v", true},
        {"[[:space:]]", "\v", true},
        // ... a count with a leading zero, or of ten digits, is itself ...
        {"^a{01}$", "a{01}", true},
        {"a{01}", "a", false},
        {"^a{1,02}$", "a{1,02}", true},
        {"^a{1000000000}$", "a{1000000000}", true},
        {"^a{0}$", "", true},
        // ... an element that spells to nothing leaves a repetition to be repeated ...
        {"a+(?U)?b", "b", true},
        {"a+\\Q\\E?b", "b", true},
        {"a{2}(?-U)*b", "b", true},
        {"^a(?i)*$", "aa", true},
        {"^(?i)a(?-i)(?i)b$", "AB", true},
        {"^*a", "a", true},
        // ... (?i) folds before it negates, inside a class and out ...
        {"(?i)\\P{Lu}", "A", false},
        {"(?i)\\p{Lu}", "a", true},
        {"(?i)[^a]", "A", false},
        {"(?i)[^\\W_]{2}", "B ", false},
        {"(?i)\\P{Latin}", "k", false},
        {"(?i)[[:^lower:]]", "A", false},
        {"(?i)[\\P{Lu}]", "a", false},
        {"(?i)ss", "ß", false},
        // ... \C and a match past ICU's time limit get RE2's answer, in linear time.
        {"^\\C\\C$", "é", true},
        {"(a|a)*b|!", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", true},
        {"(a|a)*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", false},
        // Where ICU answers otherwise: it folds literals fully, and its word boundary
        // takes its own word set (a Roman numeral is in it, though not in \w).
        {"(?i)ß", "ss", true},
        {"a\\b", "aⅫ", false},
        {"a\\W", "aⅫ", true},
        // Invalid in RE2 stays invalid, whatever ICU would take.
        {"(", "(", std::nullopt},
        {"[z-a]", "a", std::nullopt},
        {"(a)\\1", "aa", std::nullopt},
        {"(?=a)", "a", std::nullopt},
        {"a*+", "a", std::nullopt},
        {"\\p{Bogus}", "a", std::nullopt},
        {"\\h", "a", std::nullopt},
        {"a{1001}", "a", std::nullopt},
        {"\\E", "", std::nullopt},
        {"[[:foo:]]", "a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
        EXPECT_EQ(regex_search(c.pattern, c.name), c.found);
    }
}

// Patterns put together at random, with a fixed seed, from pieces of RE2's syntax, each
// against a few names: wherever RE2 takes the pattern, the answer is RE2's. The names are
// of ASCII only where the pattern has a class that is wider than RE2's beyond ASCII.
TEST(RegexSearch, AnswersAsRe2) {
    // clang-format off
    static constexpr std::string_view k_pieces[] = {
        "a", "b", "x", "k", "s", "A", "B", "K", "S", "1", "_", " ", ",", "-", "é", "ゲ", "Σ",
        "\u212A", "\u017F", ".", "^", "$", "*", "+", "?", "|", "(", ")", "(?:", "(?P<n>", "(?i:",
        "(?s:", "[", "]", "[^", "[]a]", "[a-z]", "[é-ゲ]", "[^b]", "[:alpha:]", "[:^lower:]",
        "[:word:]", "[[:^space:]]", "[[", "[[:", "{", "}", "{2}", "{0,1}", "{1,}", "{01}", "{,2}",
        "{1000000000}", "\\A", "\\z", "\\pL", "\\PL", "\\pN", "\\pZ", "\\p{Lu}", "\\P{^Lu}",
        "\\P{Latin}", "\\p{Greek}", "\\p{Han}", "\\p{Any}", "\\x41", "\\x{E9}", "\\101", "\\0",
        "\\x{0}", "\\x{212A}", "\\n", "\\r", "\\t", "\\v", "\\.", "\\-", "\\Q", "\\E", "\\Q\\E",
        "\\C", "(?i)", "(?-i)", "(?m)", "(?-m)", "(?s)", "(?U)",
    };
    // The classes that are wider than RE2's beyond ASCII.
    static constexpr std::string_view k_wide_pieces[] = {
        "\\b", "\\B", "\\w", "\\W", "\\d", "\\D", "\\s", "\\S", "[^\\W_]",
    };
    static constexpr std::string_view k_ascii[] = {
        "a", "b", "k", "x", "s", "A", "B", "K", "S", "_", "1", " ", ".", "-", "\n", "\r", "\v",
    };
    static constexpr std::string_view k_any[] = {
        "a", "k", "s", "K", "S", "1", "\n", "é", "ゲ", "東", "Σ", "σ", "ς", "ß", "\u212A", "\u017F",
    };
    // clang-format on
    std::mt19937 random(20261216);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    RE2::Options options;
    options.set_log_errors(false);
    for (int round = 0; round < 3000; ++round) {
        std::string pattern;
        bool wide = false;
        for (std::size_t n = 1 + pick(7); n > 0; --n) {
            const std::size_t k = pick(std::size(k_pieces) + std::size(k_wide_pieces));
            const bool is_wide = k >= std::size(k_pieces);
            pattern += is_wide ? k_wide_pieces[k - std::size(k_pieces)] : k_pieces[k];
            wide = wide || is_wide;
        }
        const RE2 re2(pattern, options);
        if (!re2.ok()) {
            EXPECT_EQ(regex_search(pattern, "a"), std::nullopt) << pattern;
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            std::string name;
            for (std::size_t n = pick(6); n > 0; --n) {
                name += wide ? k_ascii[pick(std::size(k_ascii))] : k_any[pick(std::size(k_any))];
            }
            EXPECT_EQ(regex_search(pattern, name), std::optional(RE2::PartialMatch(name, re2)))
                << pattern << " vs " << testing::PrintToString(name);
        }
    }
}

}  // namespace
