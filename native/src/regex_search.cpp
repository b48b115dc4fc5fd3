#include "regex_search.h"

#include <re2/re2.h>
#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/handle.h"

namespace {

// Patterns are written in RE2's syntax, and RE2 decides which are valid;
// the match itself runs in ICU's engine, whose \b is a Unicode word boundary (RE2's is
// ASCII only and cannot be made otherwise). A pattern RE2 accepts is spelled over into
// ICU's syntax where the two differ: the shorthand classes become Unicode property
// classes, and whatever ICU would read otherwise (\pL, octal escapes, named groups, a
// "{" that is no repetition, "[" inside a class, POSIX classes, which stay ASCII as in
// RE2) is written out. ICU backtracks, so each match has a time limit.

// ICU's match limit in steps of its engine (a step is on the order of a millisecond):
// a pattern that backtracks without end gives up instead of stalling capture.
constexpr std::int32_t k_match_time_limit = 100;

// Letters, marks, decimal digits and connector punctuation of every script.
constexpr std::string_view k_word_class = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";

// A code point of valid UTF-8 at `i`, which moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < s.size(); ++k) {
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return c;
}

std::string hex_escape(char32_t c) {
    char digits[8];
    const auto end =
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(c), 16).ptr;
    return "\\x{" + std::string(digits, end) + "}";
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// POSIX classes as RE2 has them: ASCII only.
std::optional<std::string_view> posix_class(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> k_classes[] = {
        {"alnum", "0-9A-Za-z"},
        {"alpha", "A-Za-z"},
        {"ascii", "\\x{0}-\\x{7F}"},
        {"blank", "\\x{9}\\x{20}"},
        {"cntrl", "\\x{0}-\\x{1F}\\x{7F}"},
        {"digit", "0-9"},
        {"graph", "\\x{21}-\\x{7E}"},
        {"lower", "a-z"},
        {"print", "\\x{20}-\\x{7E}"},
        {"punct", "\\x{21}-\\x{2F}\\x{3A}-\\x{40}\\x{5B}-\\x{60}\\x{7B}-\\x{7E}"},
        {"space", "\\x{9}-\\x{D}\\x{20}"},
        {"upper", "A-Z"},
        {"word", "0-9A-Za-z_"},
        {"xdigit", "0-9A-Fa-f"},
    };
    for (const auto& [key, members] : k_classes) {
        if (key == name) {
            return members;
        }
    }
    return std::nullopt;
}

// Spells a pattern that RE2 accepted in ICU's syntax.
class IcuSpelling {
  public:
    explicit IcuSpelling(std::string_view pattern) : m_in(pattern) {}

    // Absent when the pattern holds something this spelling does not know.
    std::optional<std::string> take() {
        while (m_i < m_in.size()) {
            if (!outside()) {
                return std::nullopt;
            }
        }
        return std::move(m_out);
    }

  private:
    bool at(std::string_view s) const { return m_in.substr(m_i).starts_with(s); }

    // One element outside a bracket class.
    bool outside() {
        const char c = m_in[m_i];
        switch (c) {
            case '\\':
                return escape_outside();
            case '[':
                return bracket();
            case '(':
                return group();
            case '{':
                return brace();
            case '}':
            case ']':
                m_out += '\\';
                m_out += c;
                ++m_i;
                return true;
            default: {
                const std::size_t from = m_i;
                next_code_point(m_in, m_i);
                m_out.append(m_in.substr(from, m_i - from));
                return true;
            }
        }
    }

    // "{n}", "{n,}" and "{n,m}" repeat; any other "{" is itself, as in RE2.
    bool brace() {
        std::size_t j = m_i + 1;
        const auto digits = [&] {
            const std::size_t from = j;
            while (j < m_in.size() && m_in[j] >= '0' && m_in[j] <= '9') {
                ++j;
            }
            return j > from;
        };
        bool repeat = digits();
        if (repeat && j < m_in.size() && m_in[j] == ',') {
            ++j;
            digits();
        }
        repeat = repeat && j < m_in.size() && m_in[j] == '}';
        if (repeat) {
            m_out.append(m_in.substr(m_i, j + 1 - m_i));
            m_i = j + 1;
        } else {
            m_out += "\\{";
            ++m_i;
        }
        return true;
    }

    bool group() {
        if (at("(?P<") || (at("(?<") && !at("(?<=") && !at("(?<!"))) {
            // The name serves nothing here (RE2 has no back-references), and ICU's rules
            // for names are narrower.
            const std::size_t close = m_in.find('>', m_i);
            if (close == std::string_view::npos) {
                return false;
            }
            m_out += '(';
            m_i = close + 1;
            return true;
        }
        if (!at("(?")) {
            m_out += '(';
            ++m_i;
            return true;
        }
        // Flags: RE2's i, m and s are ICU's; U (ungreedy) cannot change whether a match
        // exists, which is all that is asked.
        std::size_t j = m_i + 2;
        std::string flags;
        while (j < m_in.size() && m_in[j] != ')' && m_in[j] != ':') {
            const char f = m_in[j];
            if (f == 'i' || f == 'm' || f == 's' || f == '-') {
                flags += f;
            } else if (f != 'U') {
                return false;
            }
            ++j;
        }
        if (j >= m_in.size()) {
            return false;
        }
        while (!flags.empty() && flags.back() == '-') {
            flags.pop_back();
        }
        const bool scoped = m_in[j] == ':';
        if (!flags.empty()) {
            m_out += "(?" + flags + (scoped ? ":" : ")");
        } else if (scoped) {
            m_out += "(?:";
        }
        m_i = j + 1;
        return true;
    }

    // "\p{Name}", "\p{^Name}" or "\pN" at m_i (after the backslash and letter at m_i-1);
    // appends the ICU form.
    bool property(bool negated) {
        std::string name;
        if (m_i < m_in.size() && m_in[m_i] == '{') {
            const std::size_t close = m_in.find('}', m_i);
            if (close == std::string_view::npos) {
                return false;
            }
            name = m_in.substr(m_i + 1, close - m_i - 1);
            m_i = close + 1;
        } else if (m_i < m_in.size()) {
            name = m_in[m_i++];
        } else {
            return false;
        }
        if (name.starts_with('^')) {
            negated = !negated;
            name.erase(0, 1);
        }
        m_out += negated ? "\\P{" : "\\p{";
        m_out += name;
        m_out += '}';
        return true;
    }

    // A one-character escape, octal or hexadecimal code: its code point; m_i is past the
    // backslash and moves past the escape. Absent for anything else.
    std::optional<char32_t> escaped_char() {
        const char c = m_in[m_i];
        if (is_octal(c) && (c == '0' || (m_i + 1 < m_in.size() && is_octal(m_in[m_i + 1])))) {
            char32_t value = 0;
            for (int n = 0; n < 3 && m_i < m_in.size() && is_octal(m_in[m_i]); ++n) {
                value = value * 8 + static_cast<char32_t>(m_in[m_i++] - '0');
            }
            return value;
        }
        if (c == 'x') {
            ++m_i;
            std::string_view digits;
            if (m_i < m_in.size() && m_in[m_i] == '{') {
                const std::size_t close = m_in.find('}', m_i);
                if (close == std::string_view::npos) {
                    return std::nullopt;
                }
                digits = m_in.substr(m_i + 1, close - m_i - 1);
                m_i = close + 1;
            } else {
                digits = m_in.substr(m_i, 2);
                m_i += digits.size();
            }
            std::uint32_t value = 0;
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
            if (ec != std::errc() || end != digits.data() + digits.size()) {
                return std::nullopt;
            }
            return static_cast<char32_t>(value);
        }
        static constexpr std::pair<char, char32_t> k_controls[] = {
            {'a', 0x07}, {'f', 0x0C}, {'t', 0x09}, {'n', 0x0A}, {'r', 0x0D}, {'v', 0x0B}};
        for (const auto& [letter, code] : k_controls) {
            if (c == letter) {
                ++m_i;
                return code;
            }
        }
        if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) {
            ++m_i;
            return static_cast<char32_t>(c);
        }
        return std::nullopt;
    }

    // Perl's shorthand classes, Unicode-wide; `in_class` when inside brackets.
    bool shorthand(char c, bool in_class) {
        switch (c) {
            case 'd':
                m_out += "\\p{Nd}";
                return true;
            case 'D':
                m_out += "\\P{Nd}";
                return true;
            case 's':
                m_out += "\\p{White_Space}";
                return true;
            case 'S':
                m_out += "\\P{White_Space}";
                return true;
            case 'w':
                m_out += in_class ? "" : "[";
                m_out += k_word_class;
                m_out += in_class ? "" : "]";
                return true;
            case 'W':
                m_out += "[^";
                m_out += k_word_class;
                m_out += ']';
                return true;
            default:
                return false;
        }
    }

    bool escape_outside() {
        ++m_i;
        if (m_i >= m_in.size()) {
            return false;
        }
        const char c = m_in[m_i];
        if (shorthand(c, false)) {
            ++m_i;
            return true;
        }
        switch (c) {
            case 'b':
            case 'B':
            case 'A':
            case 'z':
                m_out += '\\';
                m_out += c;
                ++m_i;
                return true;
            case 'p':
            case 'P':
                ++m_i;
                return property(c == 'P');
            case 'C':
                m_out += "(?s:.)";
                ++m_i;
                return true;
            case 'Q': {
                m_i += 1;
                const std::size_t end = m_in.find("\\E", m_i);
                const std::size_t stop = end == std::string_view::npos ? m_in.size() : end;
                while (m_i < stop) {
                    m_out += hex_escape(next_code_point(m_in, m_i));
                }
                m_i = end == std::string_view::npos ? stop : end + 2;
                return true;
            }
            case 'E':
                // A "\E" without "\Q" ends nothing.
                ++m_i;
                return true;
            default:
                break;
        }
        const auto code = escaped_char();
        if (!code) {
            return false;
        }
        m_out += hex_escape(*code);
        return true;
    }

    // One member of a bracket class that stands for one character: its code point.
    std::optional<char32_t> class_char() {
        if (m_in[m_i] == '\\') {
            ++m_i;
            if (m_i >= m_in.size()) {
                return std::nullopt;
            }
            return escaped_char();
        }
        return next_code_point(m_in, m_i);
    }

    bool bracket() {
        ++m_i;
        m_out += '[';
        if (at("^")) {
            m_out += '^';
            ++m_i;
        }
        bool first = true;
        while (m_i < m_in.size() && (m_in[m_i] != ']' || first)) {
            first = false;
            if (at("[:")) {
                const std::size_t close = m_in.find(":]", m_i + 2);
                if (close == std::string_view::npos) {
                    return false;
                }
                std::string_view name = m_in.substr(m_i + 2, close - m_i - 2);
                const bool negated = name.starts_with('^');
                if (negated) {
                    name.remove_prefix(1);
                }
                const auto members = posix_class(name);
                if (!members) {
                    return false;
                }
                m_out += negated ? "[^" : "[";
                m_out += *members;
                m_out += ']';
                m_i = close + 2;
                continue;
            }
            if (m_in[m_i] == '\\' && m_i + 1 < m_in.size()) {
                const char e = m_in[m_i + 1];
                if (e == 'p' || e == 'P') {
                    m_i += 2;
                    if (!property(e == 'P')) {
                        return false;
                    }
                    continue;
                }
                if (shorthand(e, true)) {
                    m_i += 2;
                    continue;
                }
            }
            const auto low = class_char();
            if (!low) {
                return false;
            }
            m_out += hex_escape(*low);
            if (at("-") && m_i + 1 < m_in.size() && m_in[m_i + 1] != ']') {
                ++m_i;
                const auto high = class_char();
                if (!high) {
                    return false;
                }
                m_out += '-';
                m_out += hex_escape(*high);
            }
        }
        if (m_i >= m_in.size()) {
            return false;
        }
        ++m_i;
        m_out += ']';
        return true;
    }

    std::string_view m_in;
    std::size_t m_i = 0;
    std::string m_out;
};

using IcuRegex = support::Handle<URegularExpression*, uregex_close>;
using IcuText = support::Handle<UText*, utext_close>;

// The ICU form of a pattern, compiled; null when it cannot be had.
IcuRegex compile_icu(std::string_view pattern) {
    const std::optional<std::string> spelled = IcuSpelling(pattern).take();
    if (!spelled) {
        return {};
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    IcuText text(utext_openUTF8(nullptr, spelled->data(),
                                static_cast<std::int64_t>(spelled->size()), &status));
    if (U_FAILURE(status)) {
        return {};
    }
    // UNIX_LINES: only "\n" ends a line for ".", "^" and "$", as in RE2.
    IcuRegex re(uregex_openUText(text.get(), UREGEX_UNIX_LINES, &where, &status));
    if (U_FAILURE(status)) {
        return {};
    }
    return re;
}

std::optional<bool> icu_search(URegularExpression* re, std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    IcuText text(
        utext_openUTF8(nullptr, name.data(), static_cast<std::int64_t>(name.size()), &status));
    uregex_setUText(re, text.get(), &status);
    uregex_setTimeLimit(re, k_match_time_limit, &status);
    const UBool found = uregex_find(re, 0, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return found != 0;
}

}  // namespace

std::optional<bool> regex_search(const std::string& pattern, std::string_view name) {
    // Compiled anew each time: the list is short and may change between passages.
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re2(pattern, options);
    if (!re2.ok()) {
        return std::nullopt;
    }
    if (const IcuRegex icu = compile_icu(pattern)) {
        return icu_search(icu.get(), name);
    }
    // A pattern RE2 takes that has no ICU form here still matches as it did before.
    return RE2::PartialMatch(name, re2);
}
