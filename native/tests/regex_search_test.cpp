#include "regex_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
        // Invalid in RE2 stays invalid, whatever ICU would take.
        {"(", "(", std::nullopt},
        {"[z-a]", "a", std::nullopt},
        {"(a)\\1", "aa", std::nullopt},
        {"(?=a)", "a", std::nullopt},
        {"a*+", "a", std::nullopt},
        {"\\p{Bogus}", "a", std::nullopt},
        {"\\h", "a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
        EXPECT_EQ(regex_search(c.pattern, c.name), c.found);
    }
}

}  // namespace
