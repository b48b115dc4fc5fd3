/*
 * Tests the foreground-process filter. is_process_allowed takes a ProcessFilterConfig and a
 * ForegroundSource callback, reduces the foreground path to a file name as exe_file_name does, and
 * checks it against the patterns. Patterns are used as case-insensitive globs or as regular
 * expressions, and each decision is logged to standard error. The helpers below build an enabled
 * filter and a source that returns a fixed path, and run one check under a stderr capture, so each
 * test compares both the verdict and the exact log text.
 */
#include "process_detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// use_regex defaults to false, so a filter is in glob mode unless the caller asks otherwise.
ProcessFilterConfig filter_of(std::vector<std::string> patterns, bool use_regex = false) {
    ProcessFilterConfig f;
    f.enabled = true;
    f.executable_names = std::move(patterns);
    f.use_regex = use_regex;
    return f;
}

ForegroundSource fixed(std::optional<std::filesystem::path> path) {
    // The path is captured by value, so the callback returns the same path on every call.
    return [path] { return path; };
}

struct Outcome {
    bool allowed;
    std::string log;
};

// The capture wraps only is_process_allowed, so log holds just that call's output.
Outcome run(const ProcessFilterConfig& f, const ForegroundSource& source) {
    testing::internal::CaptureStderr();
    const bool allowed = is_process_allowed(f, source);
    return {allowed, testing::internal::GetCapturedStderr()};
}

TEST(GlobMatch, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"emuera*", "emuera1824.exe", true},
        {"*.exe", "game.exe", true},
        {"*.exe", "game.exe.bak", false},
        {"emuera", "emuera.exe", false},
        {"e?uera*", "emuera.exe", true},
        {"?.exe", "é.exe", false},  // é is two bytes
        {"??.exe", "é.exe", true},
        {"", "a", false},
        {"", "", true},
        {"*", "anything at all", true},
        {"*", "", true},
        {"***", "x", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbYcZ", false},
        {"*ab", "aab", true},
        {"*a*a*a", "aaaa", true},
        {"a?", "a", false},
        {"*?", "", false},
        {"x*", "x*", true},
        {"*\xE3\x81\x82", "\xE3\x81\x82\xE3\x81\x82", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
        EXPECT_EQ(glob_match(c.pattern, c.name), c.match);
    }
}

TEST(ExeFileName, Table) {
    struct Case {
        const char* path;
        std::optional<std::string> name;
    };
    // Both slash kinds separate parts, and a trailing slash or "." is dropped. A path ending in
    // ".." or with no file name gives nullopt, and a byte that is not valid UTF-8 is replaced with
    // the replacement character.
    const Case cases[] = {
        {"/usr/bin/game", "game"},
        {"C:\\games\\era\\Emuera1824.exe", "Emuera1824.exe"},
        {"C:\\games/mixed\\Game.exe", "Game.exe"},
        {"Game.exe", "Game.exe"},
        {"/games/era/", "era"},
        {"/games/era/.", "era"},
        {"/games/..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"C:", std::nullopt},
        {"C:\\", std::nullopt},
        {"/games/\xFF.exe", "\xEF\xBF\xBD.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(exe_file_name(c.path), c.name);
    }
}

// The checks run in order. A disabled filter allows without asking the source. An empty pattern
// list allows, and the asked flag proves the source is never called. A missing foreground blocks.
// Only then is the name matched.
TEST(ProcessFilter, ShortCircuits) {
    ProcessFilterConfig disabled = filter_of({"Emuera*"});
    disabled.enabled = false;
    const ForegroundSource none = fixed(std::nullopt);

    auto got = run(disabled, none);
    EXPECT_TRUE(got.allowed);
    EXPECT_EQ(got.log, "[process_detect] filter disabled — allowing\n");

    bool asked = false;
    got = run(filter_of({}), [&] {
        asked = true;
        return std::optional<std::filesystem::path>();
    });
    EXPECT_TRUE(got.allowed);
    EXPECT_FALSE(asked);
    EXPECT_EQ(got.log, "[process_detect] no patterns — allowing\n");

    got = run(filter_of({"*"}), none);
    EXPECT_FALSE(got.allowed);
    EXPECT_EQ(got.log, "[process_detect] can't determine foreground — blocking\n");

    // "/games/" reduces to the file name "games", which * allows.
    got = run(filter_of({"*"}), fixed("/games/"));
    EXPECT_TRUE(got.allowed);
    EXPECT_EQ(got.log,
              "[process_detect] foreground exe=Some(\"games\")\n"
              "[process_detect] glob match: games matched *\n");
}

TEST(ProcessFilter, NoFileNameBlocks) {
    // The path resolves but has no file name, so the check logs exe=None and then blocks as if
    // there were no foreground.
    const auto got = run(filter_of({"*"}), fixed("/games/.."));
    EXPECT_FALSE(got.allowed);
    EXPECT_EQ(got.log,
              "[process_detect] foreground exe=None\n"
              "[process_detect] can't determine foreground — blocking\n");
}

TEST(ProcessFilter, GlobMode) {
    struct Case {
        std::vector<std::string> patterns;
        const char* path;
        bool allowed;
        const char* log;
    };
    // Glob matching ignores case on both sides. A miss lists every pattern quoted and escaped.
    // Quotes in the exe name are escaped in the foreground line but printed raw in the no-match
    // line.
    const Case cases[] = {
        {{"Emuera*", "LazyLoading*"},
         "C:\\era\\Emuera1824.exe",
         true,
         "[process_detect] foreground exe=Some(\"Emuera1824.exe\")\n"
         "[process_detect] glob match: Emuera1824.exe matched Emuera*\n"},
        {{"Emuera*", "LazyLoading*"},
         "/opt/EMUERA.EXE",
         true,
         "[process_detect] foreground exe=Some(\"EMUERA.EXE\")\n"
         "[process_detect] glob match: EMUERA.EXE matched Emuera*\n"},
        {{"Emuera*", "LazyLoading*"},
         "/opt/lazyloading.exe",
         true,
         "[process_detect] foreground exe=Some(\"lazyloading.exe\")\n"
         "[process_detect] glob match: lazyloading.exe matched LazyLoading*\n"},
        {{"Emuera*", "LazyLoading*"},
         "/usr/bin/firefox",
         false,
         "[process_detect] foreground exe=Some(\"firefox\")\n"
         "[process_detect] no glob match: firefox vs [\"Emuera*\", \"LazyLoading*\"]\n"},
        {{"Emuera"},
         "/g/Emuera.exe",
         false,
         "[process_detect] foreground exe=Some(\"Emuera.exe\")\n"
         "[process_detect] no glob match: Emuera.exe vs [\"Emuera\"]\n"},
        {{"*.EXE"},
         "/g/Game.Exe",
         true,
         "[process_detect] foreground exe=Some(\"Game.Exe\")\n"
         "[process_detect] glob match: Game.Exe matched *.EXE\n"},
        // Full case mapping: capital sharp s lower-cases to ß, İ to i + combining dot.
        {{"STRAẞE*"},
         "/g/straße.exe",
         true,
         "[process_detect] foreground exe=Some(\"straße.exe\")\n"
         "[process_detect] glob match: straße.exe matched STRAẞE*\n"},
        {{"ÉRA*"},
         "/g/éra.exe",
         true,
         "[process_detect] foreground exe=Some(\"éra.exe\")\n"
         "[process_detect] glob match: éra.exe matched ÉRA*\n"},
        {{"a\"b"},
         "/g/x\"y",
         false,
         "[process_detect] foreground exe=Some(\"x\\\"y\")\n"
         "[process_detect] no glob match: x\"y vs [\"a\\\"b\"]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto got = run(filter_of(c.patterns), fixed(c.path));
        EXPECT_EQ(got.allowed, c.allowed);
        EXPECT_EQ(got.log, c.log);
    }
}

TEST(ProcessFilter, RegexMode) {
    struct Case {
        std::vector<std::string> patterns;
        const char* path;
        bool allowed;
        const char* log;
    };
    // Per these cases, regex mode searches anywhere in the name unless anchored and keeps case, so
    // "^emuera" misses "Emuera.exe". An invalid pattern is passed over without a log line, and the
    // miss line lists every pattern, valid or not.
    const Case cases[] = {
        // A match is silent beyond the foreground line.
        {{"mue"}, "/g/Emuera.exe", true, "[process_detect] foreground exe=Some(\"Emuera.exe\")\n"},
        {{"^emuera"},
         "/g/Emuera.exe",
         false,
         "[process_detect] foreground exe=Some(\"Emuera.exe\")\n"
         "[process_detect] no regex match: Emuera.exe vs [\"^emuera\"]\n"},
        // An invalid pattern first is skipped without a line; the valid one still matches.
        {{"(", "^Emu.*\\.exe$"},
         "/g/Emuera.exe",
         true,
         "[process_detect] foreground exe=Some(\"Emuera.exe\")\n"},
        {{"(", "[z-a]"},
         "/g/Emuera.exe",
         false,
         "[process_detect] foreground exe=Some(\"Emuera.exe\")\n"
         "[process_detect] no regex match: Emuera.exe vs [\"(\", \"[z-a]\"]\n"},
        // Unicode-aware: "." is one character, not one byte.
        {{"^.\\.exe$"}, "/g/é.exe", true, "[process_detect] foreground exe=Some(\"é.exe\")\n"},
        {{"\\\\"},
         "/g/a",
         false,
         "[process_detect] foreground exe=Some(\"a\")\n"
         "[process_detect] no regex match: a vs [\"\\\\\\\\\"]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The second argument true turns on regex mode.
        const auto got = run(filter_of(c.patterns, true), fixed(c.path));
        EXPECT_EQ(got.allowed, c.allowed);
        EXPECT_EQ(got.log, c.log);
    }
}

}  // namespace

// The name is 60 a's followed by "!", so the anchored pattern can never match. regex_search must
// still give false instead of an error.
TEST(RegexSearch, AMatchThatBacktracksWithoutEndGetsRe2sAnswer) {
    // RE2 takes this in linear time; ICU would try 2^60 ways without its limit.
    const std::string name = std::string(60, 'a') + "!";
    EXPECT_EQ(regex_search("^(a|a)*$", name), false);
    // The next pattern is still tried.
    const auto got = run(filter_of({"^(a|a)*$", "!$"}, true), fixed("/g/" + name));
    EXPECT_TRUE(got.allowed);
    EXPECT_EQ(got.log, "[process_detect] foreground exe=Some(\"" + name + "\")\n");
}
