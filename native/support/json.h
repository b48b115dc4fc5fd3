#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// JSON: a generic value, a reader that builds it, and a streaming writer.
// The configuration decoder works on the token level instead; see json_reader.h.
namespace support::json {

class Value;
using Array = std::vector<Value>;
// Each key once; walked in ascending byte order of the keys.
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind { Null, Bool, UInt, Int, Real, String, Array, Object };

// A parsed JSON value. Numbers keep the form in which they were written:
// UInt for 0..2^64-1 without fraction or exponent, Int for -2^63..-1, Real otherwise.
class Value {
  public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : m_data(b) {}
    Value(std::uint64_t u) : m_data(u) {}
    Value(std::int64_t i) : m_data(i) {}
    Value(int i) : Value(static_cast<std::int64_t>(i)) {}
    Value(unsigned u) : Value(static_cast<std::uint64_t>(u)) {}
    Value(double d) : m_data(d) {}
    Value(std::string s) : m_data(std::move(s)) {}
    Value(std::string_view s) : m_data(std::string(s)) {}
    Value(const char* s) : m_data(std::string(s)) {}
    Value(Array a) : m_data(std::move(a)) {}
    Value(Object o) : m_data(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(m_data.index()); }
    bool is_null() const { return kind() == Kind::Null; }

    // Typed views: null when the value is of another kind.
    const bool* as_bool() const { return std::get_if<bool>(&m_data); }
    const std::uint64_t* as_uint() const { return std::get_if<std::uint64_t>(&m_data); }
    const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&m_data); }
    const double* as_real() const { return std::get_if<double>(&m_data); }
    const std::string* as_string() const { return std::get_if<std::string>(&m_data); }
    const Array* as_array() const { return std::get_if<Array>(&m_data); }
    const Object* as_object() const { return std::get_if<Object>(&m_data); }

    // Member of an object by exact key; null when not an object or absent.
    const Value* find(std::string_view key) const;

    bool operator==(const Value&) const = default;

  private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                 Object>
        m_data;
};

// A syntax error: the message and the error point (1-based line; column = bytes
// from the start of that line up to the error point).
struct ParseError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    bool operator==(const ParseError&) const = default;
};

// Parses one whole JSON text (trailing whitespace allowed) into a value.
// Arrays and objects nested deeper than `max_depth` fail with "recursion limit
// exceeded" (128 allows 128 levels; 0 allows scalars only). Parsing itself uses no
// recursion, but writing and destroying a Value do, so keep `max_depth` small.
// A key repeated in one object keeps its last value. Syntax messages and positions
// are those of json_reader.h. Strings are taken as UTF-8 without checking it.
std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_depth);

enum class Style { Compact, Pretty };

// Streaming writer. Keys are written in the order given. Pretty style indents by
// two blanks per level, "key": value, empty containers as {} and [].
// Reals use the shortest round-trip digits (see write_real); non-finite reals are null.
class Writer {
  public:
    explicit Writer(Style style);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool b);
    void number(std::uint64_t u);
    void number(std::int64_t i);
    void real(double d);
    void string(std::string_view utf8);
    void value(const Value& v);

    // The text written so far; the writer is left empty.
    std::string take();

  private:
    void before_value();
    void newline_indent();

    Style m_style;
    std::string m_out;
    // Per open container: whether it already holds an element.
    std::vector<bool> m_has_elements;
    bool m_after_key = false;
};

// Appends `d` in the real format: plain notation with at least one fractional digit
// for magnitudes in [1e-5, 1e16) and zero, else d[.ddd]e(+|-)N; shortest round trip.
void write_real(std::string& out, double d);

// Appends `utf8` as a JSON string literal: escapes for ", \, \b, \t, \n, \f, \r,
// \u00xx for other controls; every other byte unchanged.
void write_string(std::string& out, std::string_view utf8);

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace support::json
