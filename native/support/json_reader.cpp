/*
 * Tokenizes JSON text for Reader, a cursor m_pos that moves forward over the whole text m_text.
 * peek skips blanks and shows the next byte without taking it. The read_ and scan_ methods expect
 * m_pos on the first byte of a token, as peek leaves it, and on success leave it just past that
 * token. scan_string and scan_number check strings and numbers and either decode them or only
 * validate them. skip_value uses them to walk a whole value with a stack of bracket bytes, keeping
 * nothing. Errors carry a message plus a line and column derived from a byte offset.
 */
#include "support/json_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "support/text.h"

namespace support::json {

namespace {

// Messages shared by several paths, so the same mistake reads alike wherever it is caught.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// -1 marks a byte that is not a hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// from_chars reports both overflow and underflow as out of range; which one it was
// follows from the decimal exponent of the first significant digit.
bool overflows(std::string_view number) {
    std::size_t i = number.front() == '-' ? 1 : 0;
    long long position = 0;  // decimal exponent of the first significant digit
    bool found = false;      // a significant digit was seen
    // Integer digits are counted from the first nonzero one, so leading zeros do not raise the
    // position.
    long long int_digits = 0;
    for (; i < number.size() && is_digit(number[i]); ++i) {
        if (number[i] != '0')
            found = true;
        if (found)
            ++int_digits;
    }
    if (found)
        position = int_digits - 1;
    if (i < number.size() && number[i] == '.') {
        long long k = 0;
        for (++i; i < number.size() && is_digit(number[i]); ++i) {
            ++k;
            if (!found && number[i] != '0') {
                found = true;
                // The k-th fraction digit stands for 10^-k.
                position = -k;
            }
        }
    }
    long long exponent = 0;
    bool negative_exponent = false;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        // Called only on text that scan_number accepted, so at least one digit follows an `e` and
        // its optional sign.
        if (number[i] == '+' || number[i] == '-')
            negative_exponent = number[i++] == '-';
        for (; i < number.size(); ++i) {
            // The clamp keeps long exponent strings from overflowing long long.
            exponent = std::min<long long>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
        }
    }
    // Example: `123.4e5` has its first significant digit at 10^2 and adds 5, giving 7 > 0, an
    // overflow; `0.0001e-400` starts at 10^-4 and gives -404, an underflow. Since from_chars
    // already reported out of range, only the sign of this sum matters.
    return position + (negative_exponent ? -exponent : exponent) > 0;
}

}  // namespace

// Advances m_pos over blanks for good, but never over the byte it returns; only space, tab, LF and
// CR count as blanks.
std::optional<char> Reader::peek() {
    while (m_pos < m_text.size()) {
        const char c = m_text[m_pos];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return c;
        ++m_pos;
    }
    return std::nullopt;
}

ParseError Reader::error_at(std::string_view message, std::size_t offset) const {
    const std::string_view before = m_text.substr(0, offset);
    const std::size_t line =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t last_lf = before.rfind('\n');
    const std::size_t column = last_lf == std::string_view::npos ? offset : offset - last_lf - 1;
    return ParseError{std::string(message), line, column};
}

ParseError Reader::peek_error(std::string_view message) const {
    return error_at(message, std::min(m_pos + 1, m_text.size()));
}

std::expected<std::uint16_t, ParseError> Reader::read_hex4() {
    // With fewer than four bytes left, the cursor jumps to the end so the error reports the end of
    // text.
    if (m_text.size() - m_pos < 4) {
        m_pos = m_text.size();
        return std::unexpected(error(kEofString));
    }
    int value = 0;
    bool ok = true;
    // All four bytes are read even after a bad one, and m_pos moves past them before the error is
    // raised; max keeps the sum defined. Example: `00e9` gives 0x00E9.
    for (int k = 0; k < 4; ++k) {
        const int digit = hex_value(m_text[m_pos + k]);
        if (digit < 0)
            ok = false;
        value = value * 16 + std::max(digit, 0);
    }
    m_pos += 4;
    if (!ok)
        return std::unexpected(error(kInvalidEscape));
    return static_cast<std::uint16_t>(value);
}

// Expects m_pos on the opening quote. With out null the string is only validated, which also
// leaves out the surrogate checks.
std::expected<void, ParseError> Reader::scan_string(std::string* out) {
    ++m_pos;  // the opening quote
    std::size_t run_start = m_pos;
    // Copies the plain bytes since run_start, which is reset after each escape.
    const auto flush = [&] {
        if (out)
            out->append(m_text.substr(run_start, m_pos - run_start));
    };
    for (;;) {
        // The fast scan stops only at a quote, a backslash or a control byte below 0x20; bytes
        // from 0x80 up pass unchecked.
        while (m_pos < m_text.size()) {
            const auto c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            ++m_pos;
        }
        if (m_pos == m_text.size())
            return std::unexpected(error(kEofString));
        const char c = m_text[m_pos];
        if (c == '"') {
            flush();
            ++m_pos;
            return {};
        }
        if (c != '\\') {
            // The control byte is consumed first, so the error position points past it.
            ++m_pos;
            return std::unexpected(
                error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        flush();
        ++m_pos;
        if (m_pos == m_text.size())
            return std::unexpected(error(kEofString));
        const char escape = m_text[m_pos++];
        char plain = 0;
        switch (escape) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                return std::unexpected(error(kInvalidEscape));
        }
        if (plain != 0) {
            if (out)
                *out += plain;
        } else {
            auto unit = read_hex4();
            if (!unit)
                return std::unexpected(unit.error());
            if (out) {
                // Only strings that are kept must hold whole characters.
                char32_t cp = *unit;
                // A trailing surrogate with no leading one before it is refused.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    for (char expected : {'\\', 'u'}) {
                        if (m_pos == m_text.size())
                            return std::unexpected(error(kEofString));
                        if (m_text[m_pos++] != expected) {
                            return std::unexpected(error("unexpected end of hex escape"));
                        }
                    }
                    auto low = read_hex4();
                    if (!low)
                        return std::unexpected(low.error());
                    if (*low < 0xDC00 || *low > 0xDFFF) {
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                text::append_utf8(*out, cp);
            }
        }
        run_start = m_pos;
    }
}

std::expected<std::string, ParseError> Reader::read_string() {
    std::string out;
    auto ok = scan_string(&out);
    if (!ok)
        return std::unexpected(ok.error());
    return out;
}

// Returns true when a fraction or an exponent was seen. Bytes after the number are left for the
// caller, so `1x` scans as `1`.
std::expected<bool, ParseError> Reader::scan_number(Mode mode) {
    // A number cut short by the end of the text: decoding reports the missing value,
    // skipping reports the number as malformed.
    const auto eof = [&] {
        m_pos = m_text.size();
        return std::unexpected(error(mode == Mode::Decode ? kEofValue : kInvalidNumber));
    };
    const std::size_t size = m_text.size();
    // The caller has peeked a `-` or a digit, so m_pos is in range.
    if (m_text[m_pos] == '-')
        ++m_pos;
    if (m_pos == size)
        return eof();
    const char first = m_text[m_pos++];
    if (first == '0') {
        // A leading zero may not be followed by digits: `01` fails, pointing just past the `1`.
        if (m_pos < size && is_digit(m_text[m_pos]))
            return std::unexpected(peek_error(kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
        while (m_pos < size && is_digit(m_text[m_pos]))
            ++m_pos;
    } else {
        // The `-` had no digit after it, as in `-x`.
        return std::unexpected(error(kInvalidNumber));
    }
    bool real = false;
    if (m_pos < size && m_text[m_pos] == '.') {
        real = true;
        ++m_pos;
        const std::size_t digits_start = m_pos;
        while (m_pos < size && is_digit(m_text[m_pos]))
            ++m_pos;
        // A point needs at least one digit after it: `1.` at end of text reports EOF, and `1.x` an
        // invalid number.
        if (m_pos == digits_start) {
            if (m_pos == size)
                return eof();
            return std::unexpected(peek_error(kInvalidNumber));
        }
    }
    if (m_pos < size && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
        real = true;
        ++m_pos;
        if (m_pos < size && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
            ++m_pos;
        if (m_pos == size)
            return eof();
        if (!is_digit(m_text[m_pos++]))
            return std::unexpected(error(kInvalidNumber));
        while (m_pos < size && is_digit(m_text[m_pos]))
            ++m_pos;
    }
    return real;
}

std::expected<Number, ParseError> Reader::read_number() {
    const std::size_t start = m_pos;
    auto real = scan_number(Mode::Decode);
    if (!real)
        return std::unexpected(real.error());
    const std::string_view text = m_text.substr(start, m_pos - start);
    const bool negative = text.front() == '-';
    Number number;
    // Integers without fraction or exponent first try the exact 64-bit forms.
    if (!*real) {
        std::uint64_t magnitude = 0;
        const std::string_view digits = text.substr(negative ? 1 : 0);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (!negative) {
                number.form = Number::Form::UInt;
                number.uint_value = magnitude;
                return number;
            }
            // Magnitude 2^63 is the int64_t minimum, whose positive form does not fit in int64_t,
            // so it is set directly; magnitude 0, from `-0`, stays out of Int.
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                number.form = Number::Form::Int;
                number.int_value = magnitude == kMinMagnitude
                                       ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
                return number;
            }
        }
        // -0 and integers beyond both ranges are reals.
    }
    number.form = Number::Form::Real;
    // Example: `18446744073709551616`, which is 2^64, fails the uint64_t read above and is read
    // here as a double.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number.real_value);
    // On a range error the double is either too large, which is an error, or too small; underflow
    // becomes a zero with the number's sign, e.g. `-1e-400` gives -0.0.
    if (ec == std::errc::result_out_of_range) {
        if (overflows(text))
            return std::unexpected(error("number out of range"));
        number.real_value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(error(kInvalidNumber));
    }
    return number;
}

std::expected<Literal, ParseError> Reader::read_literal() {
    // The first byte picks the word; both callers call this only on `t`, `f` or `n`. Bytes after
    // the word are not checked, so `truex` reads as true and leaves `x`.
    const char first = m_text[m_pos];
    const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    ++m_pos;
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (m_pos == m_text.size())
            return std::unexpected(error(kEofValue));
        // A mismatched byte is consumed before the error is raised.
        if (m_text[m_pos++] != word[k])
            return std::unexpected(error("expected ident"));
    }
    return first == 't' ? Literal::True : first == 'f' ? Literal::False : Literal::Null;
}

std::expected<void, ParseError> Reader::skip_value() {
    // Open containers, innermost last: '[' or '{'.
    std::vector<char> open;
    for (;;) {
        // A value is due here.
        auto c = peek();
        if (!c)
            return std::unexpected(peek_error(kEofValue));
        bool opened = false;
        switch (*c) {
            case 'n':
            case 't':
            case 'f': {
                auto literal = read_literal();
                if (!literal)
                    return std::unexpected(literal.error());
                break;
            }
            case '"': {
                auto ok = scan_string(nullptr);
                if (!ok)
                    return std::unexpected(ok.error());
                break;
            }
            case '[':
            case '{':
                open.push_back(*c);
                bump();
                opened = true;
                break;
            default:
                if (*c == '-' || is_digit(*c)) {
                    auto ok = scan_number(Mode::Skip);
                    if (!ok)
                        return std::unexpected(ok.error());
                    break;
                }
                return std::unexpected(peek_error("expected value"));
        }
        // A scalar with no container open ends the walk at once.
        if (open.empty())
            return {};

        // After an opening bracket or a finished value: close containers until one
        // needs a further element.
        bool accept_comma = !opened;
        for (;;) {
            c = peek();
            const char frame = open.back();
            if (!c)
                return std::unexpected(peek_error(frame == '[' ? kEofList : kEofObject));
            // The comma ends this loop and the outer loop reads the next element, so a close right
            // after a comma fails there as `expected value`, or in an object as `key must be a
            // string`.
            if (*c == ',' && accept_comma) {
                bump();
                break;
            }
            // A matching close pops the frame; the closed container is a finished value of its
            // parent, so a comma is accepted next.
            if ((*c == ']' && frame == '[') || (*c == '}' && frame == '{')) {
                bump();
                open.pop_back();
                if (open.empty())
                    return {};
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                return std::unexpected(
                    peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
            }
            // Right after an opening bracket, a byte other than the matching close starts the
            // first element.
            break;
        }
        // An object member needs a string key and a `:` before the value that the outer loop
        // reads.
        if (open.back() == '{') {
            c = peek();
            if (!c)
                return std::unexpected(peek_error(kEofObject));
            if (*c != '"')
                return std::unexpected(peek_error("key must be a string"));
            auto ok = scan_string(nullptr);
            if (!ok)
                return std::unexpected(ok.error());
            c = peek();
            if (!c)
                return std::unexpected(peek_error(kEofObject));
            if (*c != ':')
                return std::unexpected(peek_error("expected `:`"));
            bump();
        }
    }
}

}  // namespace support::json
