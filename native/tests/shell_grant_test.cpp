/*
 * Tests the check that decides whether a page may run a shell module command, along with the
 * wildcard matcher behind window labels and the semantic version parser. check_grant takes the
 * grant list, module, command, window label and page origin. It either admits the call or returns
 * a message that names module|command and the reason. The embedded page table's grants admit a
 * small set of event, app, window and menu commands for the window labeled main and refuse the
 * rest. Grants may repeat and may use a wildcard label.
 */
#include <gtest/gtest.h>

#include <string>

#include "app_descriptor.h"
#include "shell/descriptor.h"
#include "shell/page_table.h"

namespace {

using shell::PageOrigin;

// One row: the call to check and whether it should be admitted.
struct GrantCase {
    const char* module;
    const char* command;
    const char* label;
    PageOrigin origin;
    bool admitted;
};

TEST(GrantCheck, PageGrantListAdmitsAndRefuses) {
    // The descriptor is built from the embedded page table, so these rows check its actual grant
    // list.
    const shell::AppDescriptor descriptor = build_context(shell::PageTable::embedded());
    const GrantCase cases[] = {
        // What the page uses, and the cheap commands of the shell.
        {"event", "listen", "main", PageOrigin::PageTable, true},
        {"event", "unlisten", "main", PageOrigin::PageTable, true},
        {"event", "emit", "main", PageOrigin::PageTable, true},
        {"app", "name", "main", PageOrigin::PageTable, true},
        {"app", "version", "main", PageOrigin::PageTable, true},
        {"window", "minimize", "main", PageOrigin::PageTable, true},
        {"window", "close", "main", PageOrigin::PageTable, true},
        {"window", "start_dragging", "main", PageOrigin::PageTable, true},
        {"window", "internal_toggle_maximize", "main", PageOrigin::PageTable, true},
        {"window", "is_focused", "main", PageOrigin::PageTable, true},
        {"menu", "popup", "main", PageOrigin::PageTable, true},
        // Window commands that change the window beyond close, minimize, drag, maximize.
        {"window", "set_size", "main", PageOrigin::PageTable, false},
        {"window", "set_position", "main", PageOrigin::PageTable, false},
        {"window", "set_always_on_top", "main", PageOrigin::PageTable, false},
        {"window", "hide", "main", PageOrigin::PageTable, false},
        {"window", "set_focus", "main", PageOrigin::PageTable, false},
        // The clipboard plug-in is granted nothing.
        {"clipboard", "read_text", "main", PageOrigin::PageTable, false},
        {"clipboard", "write_text", "main", PageOrigin::PageTable, false},
        {"clipboard", "clear", "main", PageOrigin::PageTable, false},
        // Names match exactly.
        {"event", "Listen", "main", PageOrigin::PageTable, false},
        {"Event", "listen", "main", PageOrigin::PageTable, false},
        {"event", "listen ", "main", PageOrigin::PageTable, false},
        {"", "", "main", PageOrigin::PageTable, false},
        // Other windows, and pages from anywhere else, get nothing.
        {"event", "listen", "other", PageOrigin::PageTable, false},
        {"event", "listen", "Main", PageOrigin::PageTable, false},
        {"event", "listen", "main2", PageOrigin::PageTable, false},
        {"event", "listen", "", PageOrigin::PageTable, false},
        {"event", "listen", "main", PageOrigin::Other, false},
        {"window", "minimize", "main", PageOrigin::Other, false},
    };
    for (const GrantCase& c : cases) {
        // An admitted call has a value, and a refused one carries the message as its error.
        auto result = shell::check_grant(descriptor.grants, c.module, c.command, c.label, c.origin);
        EXPECT_EQ(result.has_value(), c.admitted)
            << c.module << "|" << c.command << " on " << c.label
            << (c.origin == PageOrigin::Other ? " (other origin)" : "");
        // Every refusal must name the command as module|command, so the message points at what was
        // asked.
        if (!c.admitted && !result) {
            EXPECT_NE(result.error().find(std::string(c.module) + "|" + c.command),
                      std::string::npos)
                << result.error();
        }
    }
}

TEST(GrantCheck, RefusalSaysWhy) {
    // A single grant isolates each reason in turn: a command not granted, a window label not
    // named, and a page not served by the application.
    const std::vector<shell::CommandGrant> grants = {
        {"event", "listen", "main", PageOrigin::PageTable}};
    EXPECT_EQ(shell::check_grant(grants, "window", "hide", "main", PageOrigin::PageTable).error(),
              "command window|hide not allowed: it is not granted to the page");
    EXPECT_EQ(shell::check_grant(grants, "event", "listen", "other", PageOrigin::PageTable).error(),
              "command event|listen not allowed on window `other`");
    EXPECT_EQ(shell::check_grant(grants, "event", "listen", "main", PageOrigin::Other).error(),
              "command event|listen not allowed: the page was not served by the application");
}

TEST(GrantCheck, RepeatedAndPatternGrants) {
    // Duplicate grants do no harm, and a label pattern admits every label it matches.
    const std::vector<shell::CommandGrant> grants = {
        {"window", "title", "side-*", PageOrigin::PageTable},
        {"window", "title", "main", PageOrigin::PageTable},
        {"window", "title", "main", PageOrigin::PageTable},
    };
    for (const char* label : {"main", "side-", "side-a", "side-long-name"}) {
        EXPECT_TRUE(shell::check_grant(grants, "window", "title", label, PageOrigin::PageTable))
            << label;
    }
    // side-* needs the dash, so side fails, and the pattern is anchored at both ends, so aside-a
    // and the prefix mai fail too.
    for (const char* label : {"side", "aside-a", "mai"}) {
        EXPECT_FALSE(shell::check_grant(grants, "window", "title", label, PageOrigin::PageTable))
            << label;
    }
}

TEST(GrantCheck, WildcardMatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // * matches any run, empty included, and ? matches exactly one character. The whole text must
    // match, so *a*a*a*a needs four a's and fails on banana, which has three.
    const Case cases[] = {
        {"main", "main", true},        {"main", "mainx", false}, {"main", "xmain", false},
        {"main", "", false},           {"", "", true},           {"*", "", true},
        {"*", "anything", true},       {"m*n", "main", true},    {"m*n", "mainx", false},
        {"m?in", "main", true},        {"m?in", "min", false},   {"*a*a*", "banana", true},
        {"*a*a*a*a", "banana", false}, {"a**b", "ab", true},     {"?", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shell::wildcard_match(c.pattern, c.text), c.match)
            << '"' << c.pattern << "\" vs \"" << c.text << '"';
    }
}

TEST(SemVer, ParsesAndRefuses) {
    // Major, minor and patch come back with the pre-release and build parts, as empty strings when
    // those suffixes are absent.
    EXPECT_EQ(shell::parse_semver("0.1.0"), (shell::SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(shell::parse_semver("10.20.30-rc.1+build.5"),
              (shell::SemVer{10, 20, 30, "rc.1", "build.5"}));
    // These are refused: fewer or more than three numbers, leading zeros, non-digits, empty
    // suffixes or identifiers, surrounding spaces, signs, and characters outside the identifier
    // set.
    for (const char* bad : {"", "0.1", "0.1.0.0", "01.1.0", "0.1.x", "0.1.0-", "0.1.0+", "0..1",
                            "0.1.0-a..b", " 0.1.0", "-1.0.0", "0.1.0-a$"}) {
        EXPECT_FALSE(shell::parse_semver(bad).has_value()) << '"' << bad << '"';
    }
    // to_string gives back the parsed text unchanged, so parsing and printing round-trip.
    EXPECT_EQ(shell::to_string(*shell::parse_semver("1.2.3-beta+7")), "1.2.3-beta+7");
}

}  // namespace
