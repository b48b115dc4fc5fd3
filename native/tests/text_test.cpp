/*
 * Table-driven tests of the text helpers: quoting for display, full Unicode case mapping, trimming
 * of White_Space, UTF-8 validation with lossy repair, and conversion between UTF-16 and UTF-8 in
 * both directions. Each test walks an array of input and expected output and reports the input on
 * failure, so one bad case does not hide the rest. Inputs holding a NUL use the `s` literal, since
 * a plain C string would end there.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using support::text::is_valid_utf8;
using support::text::quote;
using support::text::to_lower;
using support::text::to_upper;
using support::text::trim;
using support::text::utf16_to_utf8;
using support::text::utf8_lossy;
using support::text::utf8_to_utf16;

// Input and expected output for the tests whose both sides are UTF-8 strings.
struct Pair {
    std::string input;
    std::string want;
};

TEST(TextQuote, EscapesLikeAStringLiteral) {
    const Pair cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\games\era)", R"("C:\\games\\era")"},
        {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
        {"nul\0end"s, R"("nul\0end")"},
        {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
        // Next line, zero-width space, byte-order mark, line/paragraph separators.
        {"\u0085\u200b\ufeff\u2028\u2029", R"("\u{85}\u{200b}\u{feff}\u{2028}\u{2029}")"},
        // A no-break space and the ideographic space are separators, the blank is not.
        {"a b\u00a0c\u3000d", R"("a b\u{a0}c\u{3000}d")"},
        // Private use and unassigned code points.
        {"\ue000\U000f0000\U0010ffff", R"("\u{e000}\u{f0000}\u{10ffff}")"},
        {"\u0378", R"("\u{378}")"},
        // Printable text stays as it is, slash and apostrophe included.
        {"日本語のテキスト/it's ✓ 😀 é", R"("日本語のテキスト/it's ✓ 😀 é")"},
        // Bytes that are not UTF-8 are shown as the replacement character.
        {"a\xff\xc3z", "\"a\xef\xbf\xbd\xef\xbf\xbdz\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote(c.input), c.want) << c.input;
}

// Mappings can change length, as in the one-to-two cases, so whole strings are compared rather
// than single characters.
TEST(TextCase, MapsFullUnicode) {
    const Pair lower[] = {
        {"", ""},
        {"EMUERA.EXE", "emuera.exe"},
        {"ÀÉÎ ΣΑΣ Ǆ", "àéî σας ǆ"},  // final sigma
        {"İ", "i\u0307"},            // one to two characters
        {"ＡＢＣ日本", "ａｂｃ日本"},
        {"Mixed 123 _-", "mixed 123 _-"},
    };
    for (const auto& c : lower)
        EXPECT_EQ(to_lower(c.input), c.want) << c.input;
    const Pair upper[] = {
        {"ja", "JA"},
        {"straße", "STRASSE"},  // one to two characters
        {"ǆ ŉ", "Ǆ ʼN"},
        {"ｚh-hant", "ＺH-HANT"},
    };
    for (const auto& c : upper)
        EXPECT_EQ(to_upper(c.input), c.want) << c.input;
    // Ill-formed input still gives well-formed output.
    EXPECT_EQ(to_upper("a\xff"), "A\xef\xbf\xbd");
}

// Only leading and trailing White_Space goes; a stray invalid byte at either end is kept
// unchanged, not replaced.
TEST(TextTrim, RemovesWhiteSpaceOnly) {
    const Pair cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n x y \n", "x y"},
        {"\u3000全角\u3000", "全角"},
        {"\u00a0\u2003\u2028\u0085a\u000b\u000c", "a"},
        // Zero-width space and the byte-order mark lack White_Space.
        {"\u200bx\ufeff", "\u200bx\ufeff"},
        {"\xff ", "\xff"},
        {" \x80", "\x80"},
    };
    // trim's result is wrapped in std::string so EXPECT_EQ compares contents.
    for (const auto& c : cases)
        EXPECT_EQ(std::string(trim(c.input)), c.want) << c.input;
}

// Each maximal ill-formed subpart becomes one replacement character: a cut-short sequence yields
// one, while each byte that cannot begin or continue a valid sequence yields its own.
TEST(TextUtf8, ValidatesAndReplacesMaximalSubparts) {
    // The replacement character's encoding, concatenated into the expected results below.
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string input;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"", true, ""},
        {"ascii", true, "ascii"},
        {"日本語 😀", true, "日本語 😀"},
        {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true,
         "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"\x80", false, fffd},
        {"\xc0\x80", false, fffd + fffd},  // overlong lead bytes
        {"\xe0\x80\x80", false, fffd + fffd + fffd},
        {"\xed\xa0\x80", false, fffd + fffd + fffd},             // a surrogate
        {"\xf4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xf5\xff", false, fffd + fffd},
        {"\xe6\x97", false, fffd},  // truncated: one replacement
        {"\xf0\x9f\x98", false, fffd},
        {"a\xe6\x97z", false, "a" + fffd + "z"},
        {"\xe6\x97\xe6\x97\xa5", false, fffd + "日"},
        {"\xf0\x9f\x98\x80\x80", false, "😀" + fffd},
    };
    for (const auto& c : cases) {
        // PrintToString shows the bytes escaped, since ill-formed input printed raw would garble
        // the failure message.
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
        EXPECT_EQ(utf8_lossy(c.input), c.lossy) << testing::PrintToString(c.input);
    }
}

// A lone surrogate, high or low, becomes one replacement character; with two high surrogates then
// a low one, only the first is replaced and the second still pairs, as the last surrogate case
// expects.
TEST(TextUtf16, ConvertsAndReplacesLoneSurrogates) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::u16string input;
        std::string want;
    };
    const Case cases[] = {
        {u"", ""},
        {u"NAME", "NAME"},
        {u"\u00e9\u65e5\u672c", "é日本"},
        {u"\U0001F600", "😀"},
        {std::u16string(1, char16_t(0xD83D)), fffd},
        {std::u16string(1, char16_t(0xDE00)), fffd},
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, fffd + fffd},
        {std::u16string{char16_t(0xD83D), u'x'}, fffd + "x"},
        {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, fffd + "😀"},
        {std::u16string{u'a', char16_t(0), u'b'}, "a\0b"s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf16_to_utf8(c.input), c.want);
}

// The reverse direction keeps the same maximal-subpart rule: an encoded surrogate yields three
// replacement units, a cut-short sequence one.
TEST(TextUtf16, ConvertsFromUtf8AndReplacesInvalidSequences) {
    struct Case {
        std::string input;
        std::u16string want;
    };
    const Case cases[] = {
        {"", u""},
        {"NAME", u"NAME"},
        {"é日本", u"\u00e9\u65e5\u672c"},
        {"😀", u"\U0001F600"},
        {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        {"a\0b"s, std::u16string{u'a', char16_t(0), u'b'}},
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xf0\x9f\x98", u"\uFFFD"},              // cut short
        {"x\xff\xc3", u"x\uFFFD\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_to_utf16(c.input), c.want) << testing::PrintToString(c.input);
}

}  // namespace
