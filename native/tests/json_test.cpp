/*
 * Tests support::json. write_real and write_string format numbers and strings. Writer and
 * to_compact/to_pretty produce text, either from a Value or from a series of calls. parse builds a
 * Value under a nesting limit, and Reader::skip_value checks syntax without building anything. A
 * parse failure is a ParseError with a message, a line starting at 1 and a byte column. The last
 * test feeds random bytes to both parse and skip_value.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "support/json_reader.h"

namespace support::json {
// gtest finds this overload by argument-dependent lookup and uses it to print a failing ParseError
// as its message and position.
void PrintTo(const ParseError& e, std::ostream* os) {
    *os << '"' << e.message << "\" at " << e.line << ':' << e.column;
}
}  // namespace support::json

namespace {

using namespace std::string_literals;
using support::json::Array;
using support::json::Kind;
using support::json::Object;
using support::json::ParseError;
using support::json::Reader;
using support::json::Style;
using support::json::Value;
using support::json::Writer;

// write_real appends to the string it is given, so this starts from an empty string to get d's
// text alone.
std::string real_text(double d) {
    std::string out;
    support::json::write_real(out, d);
    return out;
}

TEST(JsonWriteReal, ShortestDigitsInPlainOrExponentNotation) {
    struct Case {
        double value;
        const char* want;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {2.0, "2.0"},
        {12.0, "12.0"},
        {30.0, "30.0"},
        {1000.0, "1000.0"},
        {1.5, "1.5"},
        {-1.5, "-1.5"},
        {0.85, "0.85"},
        {0.02, "0.02"},
        {0.2, "0.2"},
        {1.2, "1.2"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {123456.789, "123456.789"},
        {1000000000000000.0, "1000000000000000.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {1.8446744073709552e19, "1.8446744073709552e+19"},
        {-2.5e20, "-2.5e+20"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(real_text(c.value), c.want) << c.want;
}

TEST(JsonWriteString, EscapesOnlyWhatJsonNeeds) {
    struct Case {
        std::string input;
        std::string want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {R"(a"b\c/d)", R"("a\"b\\c/d")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x00\x01\x1b\x1f"s, R"("\u0000\u0001\u001b\u001f")"},
        {"\x7f日本語ー😀", "\"\x7f日本語ー😀\""},
    };
    for (const auto& c : cases) {
        std::string out;
        support::json::write_string(out, c.input);
        EXPECT_EQ(out, c.want);
    }
}

// The compact form has no spaces. The pretty form indents two spaces per level, puts a space after
// each colon, and writes an empty object or array as {} or [] on one line. A bare scalar prints
// with no trailing newline.
TEST(JsonWriter, CompactAndPrettyForms) {
    Value v(Object{
        {"a", Value(Array{Value(1), Value("x"), Value(nullptr)})},
        {"b", Value(Object{})},
        {"c", Value(Array{})},
        {"d", Value(Object{{"e", Value(true)}, {"f", Value(-2.5)}})},
    });
    EXPECT_EQ(support::json::to_compact(v),
              R"({"a":[1,"x",null],"b":{},"c":[],"d":{"e":true,"f":-2.5}})");
    EXPECT_EQ(support::json::to_pretty(v),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    \"x\",\n"
              "    null\n"
              "  ],\n"
              "  \"b\": {},\n"
              "  \"c\": [],\n"
              "  \"d\": {\n"
              "    \"e\": true,\n"
              "    \"f\": -2.5\n"
              "  }\n"
              "}");
    EXPECT_EQ(support::json::to_pretty(Value(7)), "7");

    // Keys come out in the order they are given.
    Writer w(Style::Compact);
    // Keys come out in call order, and the 64-bit extremes must be written exactly, digit for
    // digit.
    w.begin_object();
    w.key("z");
    w.number(std::uint64_t{18446744073709551615ull});
    w.key("a");
    w.number(std::int64_t{-9223372036854775807 - 1});
    w.end_object();
    EXPECT_EQ(w.take(), R"({"z":18446744073709551615,"a":-9223372036854775808})");
}

// The number's text decides its kind. Non-negative integers become UInt and negative ones are read
// as int, while a fraction, an exponent, -0, or a value beyond the 64-bit ranges makes a Real.
// Escapes decode to UTF-8, a surrogate pair joins into one character, and a repeated key keeps its
// last value.
TEST(JsonParse, BuildsValuesWithNumberForms) {
    auto v = support::json::parse(
        R"( {"u": 18446744073709551615, "i": -9223372036854775808, "z": 0, "nz": -0,
            "big": 18446744073709551616, "small": -9223372036854775809, "r": 1.5, "e": 1e3,
            "s": "a\u00e9\ud83d\ude00\n", "t": true, "f": false, "n": null, "l": [1, [], {}],
            "dup": 1, "dup": 2} )",
        128);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(*v->find("u")->as_uint(), 18446744073709551615ull);
    EXPECT_EQ(*v->find("i")->as_int(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(v->find("z")->kind(), Kind::UInt);
    ASSERT_EQ(v->find("nz")->kind(), Kind::Real);
    EXPECT_TRUE(std::signbit(*v->find("nz")->as_real()));
    EXPECT_EQ(*v->find("big")->as_real(), 18446744073709551616.0);
    EXPECT_EQ(*v->find("small")->as_real(), -9223372036854775809.0);
    EXPECT_EQ(*v->find("r")->as_real(), 1.5);
    EXPECT_EQ(*v->find("e")->as_real(), 1000.0);
    EXPECT_EQ(*v->find("s")->as_string(), "aé😀\n");
    EXPECT_EQ(*v->find("t")->as_bool(), true);
    EXPECT_EQ(*v->find("f")->as_bool(), false);
    EXPECT_TRUE(v->find("n")->is_null());
    EXPECT_EQ(*v->find("l"), Value(Array{Value(1u), Value(Array{}), Value(Object{})}));
    EXPECT_EQ(*v->find("dup")->as_uint(), 2u);
    // find returns nullptr both for a missing key and when called on a value that is not an
    // object.
    EXPECT_EQ(v->find("absent"), nullptr);
    EXPECT_EQ(Value(5).find("u"), nullptr);
}

// Every real written by write_real must parse back to the identical double, including subnormals,
// the largest finite value and a sum with rounding error.
TEST(JsonParse, RealsReadBackExactly) {
    for (double d : {0.85, 0.02, 1.2, 1e16, 1.5e-7, 5e-324, 1.7976931348623157e308, 0.1 + 0.2,
                     2.2250738585072014e-308, -123.456e-200}) {
        auto v = support::json::parse(real_text(d), 1);
        ASSERT_TRUE(v.has_value()) << real_text(d);
        ASSERT_EQ(v->kind(), Kind::Real);
        EXPECT_EQ(*v->as_real(), d) << real_text(d);
    }
    // Underflow goes to zero rather than failing.
    auto tiny = support::json::parse("[1e-400, -1e-400, 0.0000e99999]", 2);
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(*(*tiny->as_array())[0].as_real(), 0.0);
    // A negative underflow keeps its sign as -0.0. A zero mantissa with a huge exponent is simply
    // zero, not out of range.
    EXPECT_TRUE(std::signbit(*(*tiny->as_array())[1].as_real()));
}

// One expected parse failure: the text, its exact message, and the line and column.
struct ErrorCase {
    std::string text;
    std::string message;
    std::size_t line;
    std::size_t column;
};

// Lines start at 1, and a line break moves to column 0 of the next line. Columns count bytes, so
// in ["日本", x] the x is at column 12, since each of the two characters takes three bytes. At end
// of input the position is the last byte read, which is why empty text reports column 0.
TEST(JsonParse, SyntaxErrorsWithPositions) {
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value", 1, 0},
        {"  \n ", "EOF while parsing a value", 2, 1},
        {"\xef\xbb\xbf{}", "expected value", 1, 1},
        {"}", "expected value", 1, 1},
        {"tru", "EOF while parsing a value", 1, 3},
        {"trUe", "expected ident", 1, 3},
        {"nul1", "expected ident", 1, 4},
        {"{} x", "trailing characters", 1, 4},
        {"[1 2]", "expected `,` or `]`", 1, 4},
        {"[1,]", "trailing comma", 1, 4},
        {"[1,", "EOF while parsing a value", 1, 3},
        {"[1", "EOF while parsing a list", 1, 2},
        {"[", "EOF while parsing a list", 1, 1},
        {"{\"a\":1,}", "trailing comma", 1, 8},
        {"{\"a\":1 \"b\"", "expected `,` or `}`", 1, 8},
        {"{\"a\" 1}", "expected `:`", 1, 6},
        {"{\"a\"", "EOF while parsing an object", 1, 4},
        {"{\"a\":", "EOF while parsing a value", 1, 5},
        {"{1:2}", "key must be a string", 1, 2},
        {"{,}", "key must be a string", 1, 2},
        {"{\"a\":1,", "EOF while parsing a value", 1, 7},
        {"{", "EOF while parsing an object", 1, 1},
        {"\"abc", "EOF while parsing a string", 1, 4},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        {R"("\x")", "invalid escape", 1, 3},
        {R"("\u12G4")", "invalid escape", 1, 7},
        {R"("\u12")", "EOF while parsing a string", 1, 6},
        {R"("\udc00")", "lone leading surrogate in hex escape", 1, 7},
        {R"("\ud800")", "unexpected end of hex escape", 1, 8},
        {R"("\ud800\n")", "unexpected end of hex escape", 1, 9},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 1, 13},
        {R"("\ud800\ud800")", "lone leading surrogate in hex escape", 1, 13},
        {"\"\\", "EOF while parsing a string", 1, 2},
        {"007", "invalid number", 1, 2},
        {"-", "EOF while parsing a value", 1, 1},
        {"-x", "invalid number", 1, 2},
        {"1.", "EOF while parsing a value", 1, 2},
        {"1.e5", "invalid number", 1, 3},
        {"1e", "EOF while parsing a value", 1, 2},
        {"1e+", "EOF while parsing a value", 1, 3},
        {"1ex", "invalid number", 1, 3},
        {"[1e400]", "number out of range", 1, 6},
        {"-1e400", "number out of range", 1, 6},
        {"日本\n  語x", "expected value", 1, 1},
        {"[\"日本\", x]", "expected value", 1, 12},
        {"{\r\n\"a\":\r\n}", "expected value", 3, 1},
    };
    for (const auto& c : cases) {
        auto v = support::json::parse(c.text, 128);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error(), (ParseError{c.message, c.line, c.column})) << c.text;
    }
}

// A limit of 128 accepts exactly 128 nested arrays and rejects the 129th opening bracket at column
// 129. A million open braces fail at the second byte for lack of a key. A limit of 0 still allows
// a scalar but no container at all.
TEST(JsonParse, NestingLimit) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(support::json::parse(nested(128), 128).has_value());
    auto deep = support::json::parse(nested(129), 128);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), (ParseError{"recursion limit exceeded", 1, 129}));
    auto huge = support::json::parse(std::string(1'000'000, '{'), 128);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().message, "key must be a string");
    EXPECT_TRUE(support::json::parse("1", 0).has_value());
    EXPECT_FALSE(support::json::parse("[]", 0).has_value());
}

// Skipping follows the same grammar with its own messages for a few faults.
TEST(JsonSkip, VerifiesSyntaxWithoutStoring) {
    // For a clean skip, column holds the reader's offset after the value. The trailing space in
    // the first case is not consumed, so that offset is 36.
    struct Case {
        std::string text;
        std::string message;  // empty: skips cleanly
        std::size_t column;
    };
    // Unlike parse, skipping accepts a lone surrogate escape and an out-of-range number. It
    // reports a trailing comma as the error the next token gives, and calls a cut-off number
    // invalid rather than EOF.
    const Case cases[] = {
        {R"({"a":[1,{"b":null},"\ud800"],"c":{}} )", "", 36},
        {R"([1,])", "expected value", 4},
        {R"({"a":1,})", "key must be a string", 8},
        {R"({"a":1,)", "EOF while parsing an object", 7},
        {R"([1,)", "EOF while parsing a value", 3},
        {R"({"a")", "EOF while parsing an object", 4},
        {R"({"a" 1})", "expected `:`", 6},
        {R"([1 2])", "expected `,` or `]`", 4},
        {R"({"a":1 "b":2})", "expected `,` or `}`", 8},
        {R"([})", "expected value", 2},
        {R"(-)", "invalid number", 1},
        {R"(1.)", "invalid number", 2},
        {R"([1e400])", "", 7},
        {R"("\q")", "invalid escape", 3},
        {R"("\uZZZZ")", "invalid escape", 7},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 3},
        {R"(nulL)", "expected ident", 4},
    };
    for (const auto& c : cases) {
        Reader reader(c.text);
        auto ok = reader.skip_value();
        if (c.message.empty()) {
            ASSERT_TRUE(ok.has_value()) << c.text << ": " << ok.error().message;
            EXPECT_EQ(reader.offset(), c.column) << c.text;
        } else {
            ASSERT_FALSE(ok.has_value()) << c.text;
            EXPECT_EQ(ok.error(), (ParseError{c.message, 1, c.column})) << c.text;
        }
    }
}

// Objects and arrays alternate a million levels deep. skip_value must get through all of them and
// stop at the very end of the text. Dropping the final brace leaves the outermost object unclosed,
// which gives the object EOF message.
TEST(JsonSkip, AnyDepthWithoutRecursion) {
    constexpr std::size_t depth = 1'000'000;
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += i % 2 ? "[" : "{\"k\":";
    text += "0";
    for (std::size_t i = depth; i-- > 0;)
        text += i % 2 ? "]" : "}";
    Reader reader(text);
    auto ok = reader.skip_value();
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(reader.offset(), text.size());

    Reader unclosed(std::string_view(text).substr(0, text.size() - 1));
    auto bad = unclosed.skip_value();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "EOF while parsing an object");
}

// Each of 3000 seeds gives up to 63 bytes, with a nesting limit of 16. Every third seed uses fully
// random bytes, and the others draw from an alphabet of JSON tokens and awkward bytes. Text that
// parses must write back and parse to the same compact text. A failure must still report a line of
// at least 1, and skip_value must never move past the end.
TEST(JsonParse, RandomBytesNeverCrash) {
    const std::string alphabet = "{}[]:,\"\\ntrufalse0123456789-+.eE \t\r\nu\x01\xff\xe6\x97";
    for (unsigned seed = 0; seed < 3000; ++seed) {
        std::mt19937 rng(seed);
        const std::size_t size = rng() % 64;
        std::string text;
        for (std::size_t i = 0; i < size; ++i) {
            text +=
                seed % 3 == 0 ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
        }
        auto v = support::json::parse(text, 16);
        if (v) {
            // Whatever parses writes back to text that parses to the same value.
            auto again = support::json::parse(support::json::to_compact(*v), 16);
            ASSERT_TRUE(again.has_value()) << text;
            EXPECT_EQ(support::json::to_compact(*again), support::json::to_compact(*v));
        } else {
            EXPECT_GE(v.error().line, 1u);
        }
        Reader reader(text);
        (void)reader.skip_value();
        EXPECT_LE(reader.offset(), text.size());
    }
}

}  // namespace
