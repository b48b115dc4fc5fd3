/*
 * Turns JSON text into a Value tree, and writes Values, or a stream of calls, back as compact or
 * pretty text. parse drives a Reader token by token with a heap stack of Frames. It alternates
 * between reading one value and filing it into the innermost open container, so nesting depth
 * costs no call stack. Writer appends straight into one string and keeps one flag per open
 * container plus an after-key flag; together these decide where commas, newlines and indents go.
 * Callers must pair each begin with its end and, inside an object, give a key before each value;
 * take returns the text and resets the writer for reuse.
 */
#include "support/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/json_reader.h"

namespace support::json {

// Object is a std::map with std::less<>, so the string_view key is compared directly without
// building a std::string; any kind other than Object yields null before any lookup.
const Value* Value::find(std::string_view key) const {
    const Object* object = as_object();
    if (!object)
        return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

namespace {

// One open container while parsing: its elements so far and, in an object, the
// key whose value is due.
struct Frame {
    bool is_object = false;
    // True until the first element is read, and a comma is refused while it is true; in `[,1]` the
    // `,` is then parsed as a value and fails.
    bool first = true;
    Array array;
    Object object;
    // Key read for the member whose value is due; it is moved into the object when that value is
    // stored.
    std::string key;
};

// Reads the scalar whose first non-blank byte `c` has already been peeked, choosing the reader
// method by that byte; numbers keep the Form the reader chose.
std::expected<Value, ParseError> scalar(Reader& reader, char c) {
    if (c == '"') {
        auto s = reader.read_string();
        if (!s)
            return std::unexpected(s.error());
        return Value(std::move(*s));
    }
    if (c == 't' || c == 'f' || c == 'n') {
        auto literal = reader.read_literal();
        if (!literal)
            return std::unexpected(literal.error());
        if (*literal == Literal::Null)
            return Value(nullptr);
        return Value(*literal == Literal::True);
    }
    // A leading `-` or digit selects number reading; the reader itself rejects forms such as `-x`
    // or `01`.
    if (c == '-' || (c >= '0' && c <= '9')) {
        auto number = reader.read_number();
        if (!number)
            return std::unexpected(number.error());
        switch (number->form) {
            case Number::Form::UInt:
                return Value(number->uint_value);
            case Number::Form::Int:
                return Value(number->int_value);
            case Number::Form::Real:
                return Value(number->real_value);
        }
    }
    // Any other byte where a value is due ends here, for example the `,` in `[,1]` or a stray `}`
    // at the top level.
    return std::unexpected(reader.peek_error("expected value"));
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_depth) {
    Reader reader(text);
    // An explicit stack: the depth of the text never reaches the call stack.
    std::vector<Frame> stack;
    // Holds the most recently finished value, scalar or closed container, until it is filed into
    // its parent or returned.
    Value done;
    for (;;) {
        // A value is due.
        auto c = reader.peek();
        if (!c)
            return std::unexpected(reader.peek_error("EOF while parsing a value"));
        bool have_value = false;
        if (*c == '[' || *c == '{') {
            // The check comes before pushing, so with max_depth 2 the text `[[1]]` passes and
            // `[[[1]]]` fails at its third bracket; with 0 every container fails.
            if (stack.size() >= max_depth) {
                return std::unexpected(reader.peek_error("recursion limit exceeded"));
            }
            reader.bump();
            stack.emplace_back().is_object = *c == '{';
        } else {
            auto v = scalar(reader, *c);
            if (!v)
                return std::unexpected(v.error());
            done = std::move(*v);
            have_value = true;
        }

        // Store the value in its container, close finished containers, and stop at
        // the next element that is due.
        for (;;) {
            // Each pass files at most one finished value; a container closed below sets have_value
            // again and loops back here, so it is filed into its own parent.
            if (have_value) {
                // An empty stack means the top-level value is done; peek skips whitespace, so only
                // trailing blanks may follow it.
                if (stack.empty()) {
                    if (reader.peek())
                        return std::unexpected(reader.peek_error("trailing characters"));
                    return done;
                }
                Frame& top = stack.back();
                if (top.is_object) {
                    // insert_or_assign makes a repeated key keep its last value, e.g.
                    // {"a":1,"a":2} gives a = 2.
                    top.object.insert_or_assign(std::move(top.key), std::move(done));
                } else {
                    top.array.push_back(std::move(done));
                }
                have_value = false;
            }
            // The stack is not empty here: have_value is false only right after a bracket was
            // pushed or after filing into an existing frame.
            Frame& top = stack.back();
            const char close = top.is_object ? '}' : ']';
            c = reader.peek();
            // peek returns an empty optional at end of text, which never equals `close`, so EOF
            // falls to the branches below.
            if (c == close) {
                reader.bump();
                done = top.is_object ? Value(std::move(top.object)) : Value(std::move(top.array));
                stack.pop_back();
                have_value = true;
                continue;
            }
            // A comma is taken only after at least one element; what follows it is still checked
            // below for EOF and for a closing bracket.
            if (c == ',' && !top.first) {
                reader.bump();
                c = reader.peek();
            } else if (c) {
                if (!top.first) {
                    return std::unexpected(reader.peek_error(
                        top.is_object ? "expected `,` or `}`" : "expected `,` or `]`"));
                }
                top.first = false;
            } else {
                return std::unexpected(reader.peek_error(
                    top.is_object ? "EOF while parsing an object" : "EOF while parsing a list"));
            }
            if (!c)
                return std::unexpected(reader.peek_error("EOF while parsing a value"));
            // Only reachable after a comma, since a close before the first element was handled
            // above, so `[1,]` fails here.
            if (*c == close)
                return std::unexpected(reader.peek_error("trailing comma"));
            // In an object the key and its colon are read here, leaving the reader at the member
            // value that the outer loop reads next.
            if (top.is_object) {
                if (*c != '"')
                    return std::unexpected(reader.peek_error("key must be a string"));
                auto key = reader.read_string();
                if (!key)
                    return std::unexpected(key.error());
                top.key = std::move(*key);
                c = reader.peek();
                if (!c)
                    return std::unexpected(reader.peek_error("EOF while parsing an object"));
                if (*c != ':')
                    return std::unexpected(reader.peek_error("expected `:`"));
                reader.bump();
            }
            break;
        }
    }
}

void write_real(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form, [-]d[.ddd]e(+|-)dd, reshaped.
    char buf[64];
    // std::to_chars without a precision gives the shortest digits that read back to the same
    // double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(end - buf));
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const std::size_t e = s.find('e');
    std::string digits(1, s.front());
    // With a single digit there is no `.`, so `e` sits at index 1; otherwise the fraction digits
    // start at index 2, after the point.
    if (e > 1)
        digits.append(s.substr(2, e - 2));
    int exponent = 0;
    const std::string_view exp_text = s.substr(e + 1);
    // from_chars for int accepts a leading `-` but not `+`, hence the skip; `-04` gives -4.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                    exp_text.data() + exp_text.size(), exponent);

    // Example: 1234.5 gives `1.2345e+03`, so digits is `12345` and exponent 3; int_len 4 splits it
    // into `1234.5`. 100 gives `1e+02`, digits `1`, padded to `100.0`. Zero gives `0e+00`, written
    // as `0.0`.
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len);
            }
        } else {
            // Example: 0.00012 is `1.2e-04`, written as `0.`, then three zeros, then `12`.
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return;
    }
    // Outside the plain range, 1.5e300 is written as `1.5e+300` and 1e16 as `1e+16`, with the
    // exponent not padded.
    out += digits.front();
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    char exp_buf[8];
    auto [exp_end, exp_ec] = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, std::abs(exponent));
    out.append(exp_buf, exp_end);
}

void write_string(std::string& out, std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Start of the bytes not yet copied; plain bytes are appended in one piece when an escape or
    // the end is reached.
    std::size_t run = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const char* escape = nullptr;
        switch (c) {
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            case '\b':
                escape = "\\b";
                break;
            case '\t':
                escape = "\\t";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\f':
                escape = "\\f";
                break;
            case '\r':
                escape = "\\r";
                break;
            default:
                // Bytes from 0x20 up, including each byte of a multibyte UTF-8 sequence, stay in
                // the pending run; `continue` here continues the for loop.
                if (c >= 0x20)
                    continue;
        }
        out.append(utf8, run, i - run);
        run = i + 1;
        if (escape) {
            out += escape;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(utf8, run);
    out += '"';
}

Writer::Writer(Style style) : m_style(style) {
    m_out.reserve(128);
}

// The indent depth is the number of open containers, so end_object and end_array call this after
// popping, which puts the closing bracket at its parent's indent.
void Writer::newline_indent() {
    if (m_style != Style::Pretty)
        return;
    m_out += '\n';
    m_out.append(2 * m_has_elements.size(), ' ');
}

// A value right after a key shares its line and takes no comma, and a top-level value takes
// nothing; otherwise a comma precedes each element but the first.
void Writer::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_has_elements.empty())
        return;
    if (m_has_elements.back())
        m_out += ',';
    m_has_elements.back() = true;
    newline_indent();
}

// The key takes the comma and newline that before_value would give the member; the value that
// follows skips them through m_after_key.
void Writer::key(std::string_view name) {
    if (!m_has_elements.empty()) {
        if (m_has_elements.back())
            m_out += ',';
        m_has_elements.back() = true;
    }
    newline_indent();
    write_string(m_out, name);
    m_out += m_style == Style::Pretty ? ": " : ":";
    m_after_key = true;
}

void Writer::begin_object() {
    // The container is first placed as an element of its parent. Pretty {"a":1} comes out as `{`,
    // newline, two blanks, `"a": 1`, newline, `}`.
    before_value();
    m_out += '{';
    m_has_elements.push_back(false);
}

void Writer::end_object() {
    const bool had = m_has_elements.back();
    m_has_elements.pop_back();
    // An empty container gets no newline, so it prints as {} even in pretty style.
    if (had)
        newline_indent();
    m_out += '}';
}

void Writer::begin_array() {
    before_value();
    m_out += '[';
    m_has_elements.push_back(false);
}

void Writer::end_array() {
    const bool had = m_has_elements.back();
    m_has_elements.pop_back();
    if (had)
        newline_indent();
    m_out += ']';
}

void Writer::null() {
    before_value();
    m_out += "null";
}

void Writer::boolean(bool b) {
    before_value();
    m_out += b ? "true" : "false";
}

void Writer::number(std::uint64_t u) {
    before_value();
    // 24 bytes cover the longest 64-bit integer text: 20 digits, or a sign and 19 digits.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
    m_out.append(buf, end);
}

void Writer::number(std::int64_t i) {
    before_value();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
    m_out.append(buf, end);
}

void Writer::real(double d) {
    before_value();
    write_real(m_out, d);
}

void Writer::string(std::string_view utf8) {
    before_value();
    write_string(m_out, utf8);
}

void Writer::value(const Value& v) {
    // Containers recurse once per nesting level; object members come out in the map's ascending
    // key order.
    switch (v.kind()) {
        case Kind::Null:
            null();
            break;
        case Kind::Bool:
            boolean(*v.as_bool());
            break;
        case Kind::UInt:
            number(*v.as_uint());
            break;
        case Kind::Int:
            number(*v.as_int());
            break;
        case Kind::Real:
            real(*v.as_real());
            break;
        case Kind::String:
            string(*v.as_string());
            break;
        case Kind::Array:
            begin_array();
            for (const Value& element : *v.as_array())
                value(element);
            end_array();
            break;
        case Kind::Object:
            begin_object();
            for (const auto& [name, member] : *v.as_object()) {
                key(name);
                value(member);
            }
            end_object();
            break;
    }
}

std::string Writer::take() {
    // A moved-from string is valid but unspecified, so clear makes the buffer empty before reuse.
    std::string out = std::move(m_out);
    m_out.clear();
    m_has_elements.clear();
    m_after_key = false;
    return out;
}

std::string to_compact(const Value& v) {
    Writer writer(Style::Compact);
    writer.value(v);
    return writer.take();
}

std::string to_pretty(const Value& v) {
    Writer writer(Style::Pretty);
    writer.value(v);
    return writer.take();
}

}  // namespace support::json
