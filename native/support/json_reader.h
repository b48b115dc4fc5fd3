#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

// Token-level JSON reading over a byte buffer, for decoders that go straight into
// their own records. Every failure is a ParseError whose position is the error
// point: line = 1 + line feeds before it, column = bytes since the last line feed
// (a carriage return is an ordinary byte).
namespace support::json {

// A number as written: UInt for 0..2^64-1 without fraction or exponent, Int for
// -2^63..-1, Real for everything else (fraction, exponent, -0, larger integers).
struct Number {
    enum class Form { UInt, Int, Real };
    Form form = Form::UInt;
    std::uint64_t uint_value = 0;
    std::int64_t int_value = 0;
    double real_value = 0;
};

enum class Literal { Null, True, False };

// Reads one text. The reader does not own the text; it must outlive the reader.
// Not thread-safe; each decoding uses its own reader.
class Reader {
  public:
    explicit Reader(std::string_view text) : m_text(text) {}

    // Skips blanks (space, tab, line feed, carriage return) and returns the next
    // byte without taking it; absent at the end of the text.
    std::optional<char> peek();
    // Takes the byte that peek() returned.
    void bump() { ++m_pos; }
    std::size_t offset() const { return m_pos; }

    // An error with its point at `offset`.
    ParseError error_at(std::string_view message, std::size_t offset) const;
    // An error just past the last byte taken.
    ParseError error(std::string_view message) const { return error_at(message, m_pos); }
    // An error just past the next byte (the one peek() returned), or at the end.
    ParseError peek_error(std::string_view message) const;

    // The next byte is '"': reads the string with its escapes decoded; a \u escape
    // of a surrogate must pair up.
    std::expected<std::string, ParseError> read_string();
    // The next byte is '-' or a digit: reads the number. A real too large for a
    // double fails with "number out of range" at the number's end.
    std::expected<Number, ParseError> read_number();
    // The next byte is 't', 'f' or 'n': reads the literal ("expected ident" when it
    // is not exactly true, false or null).
    std::expected<Literal, ParseError> read_literal();

    // Skips whitespace and one whole value of any shape and depth, verifying its
    // syntax but storing nothing. Uses no recursion: depth costs one byte of heap per
    // level. Escapes in strings are checked for form only.
    std::expected<void, ParseError> skip_value();

  private:
    enum class Mode { Decode, Skip };
    // Scans a number's syntax from m_pos; on success m_pos is past it.
    std::expected<bool, ParseError> scan_number(Mode mode);
    std::expected<void, ParseError> scan_string(std::string* out);
    std::expected<std::uint16_t, ParseError> read_hex4();

    std::string_view m_text;
    std::size_t m_pos = 0;
};

}  // namespace support::json
