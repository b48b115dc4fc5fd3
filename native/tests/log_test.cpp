/*
 * Tests for the support logging helpers: each test captures standard error with StderrCapture
 * around the calls and compares the text returned once finish() ends the capture. The tests fix
 * the "[tag] message" line shape with a trailing line feed, the byte-for-byte pass-through of raw
 * text, whole lines when many threads write at once, and the placeholder rules of support::format.
 */
#include "support/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/stderr_capture.h"

namespace {

using test_support::StderrCapture;

TEST(Log, WritesTagBlankMessageAndLineFeed) {
    StderrCapture capture;
    support::log_line("config", "loaded /tmp/x — ok");
    support::log("cache", "hit {} → {}", 3, "x");
    // finish() is called only after both calls, so the expected string holds both lines in call
    // order, and the non-ASCII dash and arrow must come through byte for byte.
    EXPECT_EQ(capture.finish(), "[config] loaded /tmp/x — ok\n[cache] hit 3 → x\n");
}

TEST(Log, StandardErrorGetsTheTextAsItIs) {
    // The explicit length 14 keeps the embedded NUL, which the C-string constructor would stop at.
    // The empty case checks that nothing at all is written, and the last two cases check that a
    // missing line feed and a CRLF are left as they are.
    const std::string cases[] = {"", "no line feed", "Failed to build HTTP client: x\n",
                                 std::string("nul \0 inside\n", 14), "日本語\r\n"};
    for (const std::string& text : cases) {
        // A fresh capture for each case means each comparison sees only that case's output.
        StderrCapture capture;
        support::write_standard_error(text);
        EXPECT_EQ(capture.finish(), text);
    }
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            // 30 lines a thread stay below the pipe's buffer, which nobody drains meanwhile.
            for (int i = 0; i < 30; ++i)
                support::log("t", "{}", std::string(200, char('a' + t)));
        });
    }
    for (auto& th : threads)
        th.join();
    std::string out = capture.finish();
    size_t lines = 0;
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(pos, end - pos);
        // Each line is the four bytes "[t] " plus 200 copies of one letter, 204 in all. Any other
        // length means two writes were interleaved.
        ASSERT_EQ(line.size(), 204u);
        EXPECT_EQ(line.substr(0, 4), "[t] ");
        // Every byte after the prefix must equal the first letter, so no bytes from another
        // thread's line ended up inside this one.
        EXPECT_EQ(line.find_first_not_of(line[4], 4), std::string::npos) << line;
        ++lines;
        pos = end + 1;
    }
    // Eight threads of 30 lines each give 240.
    EXPECT_EQ(lines, 240u);
}

}  // namespace

namespace {

TEST(Format, FillsPlaceholdersInOrder) {
    struct Case {
        std::string got;
        std::string want;
    };
    const std::filesystem::path path = "/tmp/a b/config.json";
    // Per these cases, doubled braces print as single braces, bools print as words, a path prints
    // without quotes, and a placeholder with no argument left to fill it is kept as written.
    const Case cases[] = {
        {support::format("plain"), "plain"},
        {support::format("{} and {}", "a", std::string("b")), "a and b"},
        {support::format("{}:{}:{}", 0, -42, 18446744073709551615ull),
         "0:-42:18446744073709551615"},
        {support::format("{} {}", true, false), "true false"},
        {support::format("saved to {}", path), "saved to /tmp/a b/config.json"},
        {support::format("{{}} {{{}}}", 7), "{} {7}"},
        {support::format("HTTP {}: {}", std::uint16_t{429}, std::string_view("slow")),
         "HTTP 429: slow"},
        {support::format("tail {} only", 'x'), "tail x only"},
        {support::format("{}", ""), ""},
        {support::format("no args {}"), "no args {}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

}  // namespace
