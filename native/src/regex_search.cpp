#include "regex_search.h"

#include <re2/re2.h>
#include <unicode/uregex.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/handle.h"
#include "support/text.h"

namespace {

// Patterns are written in RE2's syntax, and RE2 decides which are valid; the match
// itself runs in ICU's engine, whose \b is a Unicode word boundary (RE2's is ASCII only
// and cannot be made otherwise). A pattern RE2 accepts is spelled over into ICU's syntax
// so that ICU reads it as RE2 does: every literal is written as a code point, the
// flags are applied here (ICU is given none), "^", "$" and "." become what RE2's flags
// make of them, and the shorthand classes become Unicode sets. ICU backtracks, so each
// match has a time limit.

// ICU's match limit in steps of its engine (a step is on the order of a millisecond):
// a pattern that backtracks without end gives up, and RE2 answers instead.
constexpr std::int32_t k_match_time_limit = 100;

// Letters, marks, decimal digits and connector punctuation of every script.
constexpr std::string_view k_word_class = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
// White_Space but the vertical tab, which RE2's \s leaves out.
constexpr std::string_view k_space_class = "[\\p{White_Space}--[\\x{B}]]";
// One code point, whatever it is.
constexpr std::string_view k_any = "[\\x{0}-\\x{10FFFF}]";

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

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A count of a repetition at `i`, as RE2 reads one: decimal digits without a leading
// zero, fewer than ten of them. Moves `i` past it.
bool repeat_count(std::string_view s, std::size_t& i) {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
    }
    const std::size_t length = i - from;
    return length > 0 && length < 10 && !(length > 1 && s[from] == '0');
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

// RE2's flags that change what a pattern matches; U (ungreedy) cannot change whether a
// match exists, which is all that is asked.
struct Flags {
    bool fold = false;        // i
    bool multi_line = false;  // m
    bool dot_nl = false;      // s
};

// A class in ICU's syntax: its members, each a range, a property or a nested set.
// Under (?i) ICU closes every set over case before it negates one, as RE2 does.
struct ClassSpelling {
    bool negated = false;
    std::string members;

    // Adds `set`, or its complement when `negated_member`.
    void add(std::string_view set, bool negated_member) {
        if (negated_member) {
            members += "[^";
            members += set;
            members += ']';
        } else {
            members += set;
        }
    }

    std::string icu(bool fold) const {
        std::string set = negated ? "[^" : "[";
        set += members;
        set += ']';
        return fold ? "(?i:" + set + ")" : set;
    }
};

// Spells a pattern that RE2 accepted in ICU's syntax.
class IcuSpelling {
  public:
    explicit IcuSpelling(std::string_view pattern) : m_in(pattern) {}

    // Absent when the pattern holds something that has no ICU spelling here.
    std::optional<std::string> take() {
        while (m_i < m_in.size()) {
            if (!outside()) {
                return std::nullopt;
            }
        }
        return std::move(m_out);
    }

  private:
    static constexpr std::size_t k_none = std::string::npos;

    bool at(std::string_view s) const { return m_in.substr(m_i).starts_with(s); }
    const Flags& flags() const { return m_flags.back(); }

    // Appends one element that a repetition may follow: a literal, a class or an
    // assertion. A closed group is one too (close_group).
    void atom(std::string_view icu, bool assertion = false) {
        m_atom = m_out.size();
        m_out += icu;
        m_repeated = false;
        m_assertion = assertion;
    }

    void literal(char32_t c) { atom(flags().fold ? "(?i:" + hex_escape(c) + ")" : hex_escape(c)); }

    void class_atom(const ClassSpelling& spelling) { atom(spelling.icu(flags().fold)); }

    // A repetition `op` of the last atom. RE2 repeats a repetition when an element that
    // spells to nothing ("(?U)", "\Q\E") stands between the two, where ICU would read
    // one lazy or possessive operator; and ICU repeats no assertion. Both are grouped.
    bool repetition(std::string_view op) {
        if (m_atom == k_none) {
            return false;
        }
        if (m_repeated || m_assertion) {
            m_out.insert(m_atom, "(?:");
            m_out += ')';
        }
        m_out += op;
        // A lazy repetition finds a match exactly when the greedy one does.
        if (at("?")) {
            ++m_i;
        }
        m_repeated = true;
        m_assertion = false;
        return true;
    }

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
            case ')':
                return close_group();
            case '|':
                ++m_i;
                m_out += '|';
                m_atom = k_none;
                m_repeated = false;
                return true;
            case '*':
            case '+':
            case '?':
                ++m_i;
                return repetition(std::string(1, c));
            case '{':
                return brace();
            case '.':
                ++m_i;
                atom(flags().dot_nl ? k_any : "[^\\n]");
                return true;
            case '^':
                ++m_i;
                atom(flags().multi_line ? "(?<![^\\n])" : "\\A", true);
                return true;
            case '$':
                ++m_i;
                atom(flags().multi_line ? "(?![^\\n])" : "\\z", true);
                return true;
            default:
                literal(next_code_point(m_in, m_i));
                return true;
        }
    }

    // "{n}", "{n,}" and "{n,m}" repeat; any other "{" is itself, as in RE2.
    bool brace() {
        std::size_t j = m_i + 1;
        bool repeat = repeat_count(m_in, j);
        if (repeat && j < m_in.size() && m_in[j] == ',') {
            ++j;
            repeat = (j < m_in.size() && m_in[j] == '}') || repeat_count(m_in, j);
        }
        if (repeat && j < m_in.size() && m_in[j] == '}') {
            const std::string_view op = m_in.substr(m_i, j + 1 - m_i);
            m_i = j + 1;
            return repetition(op);
        }
        ++m_i;
        literal('{');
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
            m_i = close + 1;
            open_group(flags());
            return true;
        }
        if (!at("(?")) {
            ++m_i;
            open_group(flags());
            return true;
        }
        Flags changed = flags();
        bool on = true;
        std::size_t j = m_i + 2;
        for (; j < m_in.size() && m_in[j] != ')' && m_in[j] != ':'; ++j) {
            switch (m_in[j]) {
                case '-':
                    on = false;
                    break;
                case 'i':
                    changed.fold = on;
                    break;
                case 'm':
                    changed.multi_line = on;
                    break;
                case 's':
                    changed.dot_nl = on;
                    break;
                case 'U':
                    break;
                default:
                    return false;
            }
        }
        if (j >= m_in.size()) {
            return false;
        }
        m_i = j + 1;
        if (m_in[j] == ':') {
            open_group(changed);
        } else {
            // The flags hold to the end of the enclosing group; this spells to nothing.
            m_flags.back() = changed;
        }
        return true;
    }

    void open_group(const Flags& inner) {
        m_groups.push_back(m_out.size());
        m_flags.push_back(inner);
        m_out += "(?:";
        m_atom = k_none;
        m_repeated = false;
    }

    bool close_group() {
        if (m_groups.empty()) {
            return false;
        }
        ++m_i;
        m_out += ')';
        m_atom = m_groups.back();
        m_groups.pop_back();
        m_flags.pop_back();
        m_repeated = false;
        m_assertion = false;
        return true;
    }

    // "\p{Name}", "\p{^Name}" or "\pN" at m_i (after the backslash and letter at m_i-1),
    // added to `spelling`.
    bool property(bool negated, ClassSpelling& spelling) {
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
        // RE2 knows general categories (one or two letters), scripts and Any; ICU is told
        // which, so that no other property of the same name is taken.
        const std::string set = name == "Any"      ? "\\p{Any}"
                                : name.size() <= 2 ? "\\p{gc=" + name + "}"
                                                   : "\\p{sc=" + name + "}";
        spelling.add(set, negated);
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

    // Perl's shorthand classes, Unicode-wide, added to `spelling`.
    static bool shorthand(char c, ClassSpelling& spelling) {
        const bool negated = std::isupper(static_cast<unsigned char>(c)) != 0;
        switch (std::tolower(static_cast<unsigned char>(c))) {
            case 'd':
                spelling.add("\\p{Nd}", negated);
                return true;
            case 's':
                spelling.add(k_space_class, negated);
                return true;
            case 'w':
                spelling.add(k_word_class, negated);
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
        ClassSpelling spelling;
        if (shorthand(c, spelling)) {
            ++m_i;
            class_atom(spelling);
            return true;
        }
        switch (c) {
            case 'b':
            case 'B':
            case 'A':
            case 'z':
                atom(std::string{'\\', c}, true);
                ++m_i;
                return true;
            case 'p':
            case 'P':
                ++m_i;
                if (!property(c == 'P', spelling)) {
                    return false;
                }
                class_atom(spelling);
                return true;
            case 'C':
                // One byte of the UTF-8 text, which a match on code points cannot say.
                return false;
            case 'Q': {
                // Each character to "\E" is itself; none at all spells to nothing.
                m_i += 1;
                const std::size_t end = m_in.find("\\E", m_i);
                const std::size_t stop = end == std::string_view::npos ? m_in.size() : end;
                while (m_i < stop) {
                    literal(next_code_point(m_in, m_i));
                }
                m_i = end == std::string_view::npos ? stop : end + 2;
                return true;
            }
            default:
                break;
        }
        const auto code = escaped_char();
        if (!code) {
            return false;
        }
        literal(*code);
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

    // "[:name:]" or "[:^name:]" at m_i, as RE2 reads one: up to the next ":]". False with
    // nothing taken when there is none; then "[" is itself.
    std::optional<bool> posix_member(ClassSpelling& spelling) {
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
            return std::nullopt;
        }
        spelling.add(*members, negated);
        m_i = close + 2;
        return true;
    }

    bool bracket() {
        ++m_i;
        ClassSpelling spelling;
        if (at("^")) {
            spelling.negated = true;
            ++m_i;
        }
        bool first = true;
        while (m_i < m_in.size() && (m_in[m_i] != ']' || first)) {
            first = false;
            if (at("[:")) {
                const std::optional<bool> taken = posix_member(spelling);
                if (!taken) {
                    return false;
                }
                if (*taken) {
                    continue;
                }
            }
            if (m_in[m_i] == '\\' && m_i + 1 < m_in.size()) {
                const char e = m_in[m_i + 1];
                if (e == 'p' || e == 'P') {
                    m_i += 2;
                    if (!property(e == 'P', spelling)) {
                        return false;
                    }
                    continue;
                }
                if (shorthand(e, spelling)) {
                    m_i += 2;
                    continue;
                }
            }
            const auto low = class_char();
            if (!low) {
                return false;
            }
            spelling.members += hex_escape(*low);
            if (at("-") && m_i + 1 < m_in.size() && m_in[m_i + 1] != ']') {
                ++m_i;
                const auto high = class_char();
                if (!high) {
                    return false;
                }
                spelling.members += '-';
                spelling.members += hex_escape(*high);
            }
        }
        if (m_i >= m_in.size()) {
            return false;
        }
        ++m_i;
        class_atom(spelling);
        return true;
    }

    std::string_view m_in;
    std::size_t m_i = 0;
    std::string m_out;
    // The flags in force, one entry for each group open and one for the whole pattern.
    std::vector<Flags> m_flags{Flags{}};
    // Where each open group begins in m_out.
    std::vector<std::size_t> m_groups;
    // Where the last atom begins in m_out; none at the start of a group or alternative.
    std::size_t m_atom = k_none;
    // The last element was a repetition, or the last atom is an assertion.
    bool m_repeated = false;
    bool m_assertion = false;
};

using IcuRegex = support::Handle<URegularExpression*, uregex_close>;

// The ICU form of a pattern, compiled; null when it cannot be had.
IcuRegex compile_icu(std::string_view pattern) {
    const std::optional<std::string> spelled = IcuSpelling(pattern).take();
    if (!spelled) {
        return {};
    }
    const std::u16string units = support::text::utf8_to_utf16(*spelled);
    if (units.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return {};
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    IcuRegex re(
        uregex_open(units.data(), static_cast<std::int32_t>(units.size()), 0, &where, &status));
    if (U_FAILURE(status)) {
        return {};
    }
    return re;
}

// Whether `re` is found in `name`; absent when ICU could not tell (it ran out of time).
// The text is UTF-16, ICU's own form: over UTF-8 text its word boundaries misread the
// end of the text.
std::optional<bool> icu_search(URegularExpression* re, std::u16string_view name) {
    if (name.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(re, name.data(), static_cast<std::int32_t>(name.size()), &status);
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
        const std::u16string units = support::text::utf8_to_utf16(name);
        if (const std::optional<bool> found = icu_search(icu.get(), units)) {
            return found;
        }
    }
    // No ICU form, or no answer in time: RE2's own answer, in linear time.
    return RE2::PartialMatch(name, re2);
}
