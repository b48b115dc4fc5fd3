/*
 * Provides the ICU-backed text services: quoting strings for log lines, full case mapping, and
 * trimming Unicode white space. Each routine walks its input with detail::decode_one, which
 * consumes ill-formed bytes one maximal subpart at a time, so bad input never stops a walk. quote
 * turns each such subpart into U+FFFD, and map_case repairs the whole input with utf8_lossy before
 * handing it to ICU. trim returns a view into its argument, so the result is valid only while the
 * caller's bytes live.
 */
#include "support/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstdint>

#include "support/handle.h"

namespace support::text {

namespace {

using detail::decode_one;
using detail::Decoded;
using detail::kReplacement;

// Characters a log reader could not see or that would break the line: controls,
// format characters, surrogates, private use, unassigned code points, and every
// separator but the plain blank.
bool is_unprintable(char32_t cp) {
    // The ordinary blank is the only space separator kept readable; any other U_SPACE_SEPARATOR,
    // such as the no-break space, is reported so that quote escapes it.
    if (cp == U' ')
        return false;
    // U+FFFD, which quote passes in for an invalid sequence, is a symbol and not in this list, so
    // it counts as printable.
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

bool is_white_space(char32_t cp) {
    // Uses the Unicode White_Space property rather than the category, so tab, line feed and U+3000
    // all count.
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

using CaseMap = support::Handle<UCaseMap*, ucasemap_close>;

enum class CaseDirection { Lower, Upper };

std::string map_case(std::string_view utf8, CaseDirection direction) {
    // ICU copies ill-formed input unchanged; making it well-formed first keeps the
    // result valid UTF-8 whatever arrives.
    std::string valid;
    if (!is_valid_utf8(utf8)) {
        valid = utf8_lossy(utf8);
        utf8 = valid;
    }
    // Empty input returns here, so ICU is never opened for it.
    if (utf8.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: language-neutral full case mapping.
    CaseMap map(ucasemap_open("", 0, &status));
    // If the case map cannot be opened, the possibly repaired input comes back unmapped.
    if (U_FAILURE(status))
        return std::string(utf8);

    const auto run = [&](char* dest, std::int32_t capacity, UErrorCode* err) {
        const auto length = static_cast<std::int32_t>(utf8.size());
        return direction == CaseDirection::Lower
                   ? ucasemap_utf8ToLower(map.get(), dest, capacity, utf8.data(), length, err)
                   : ucasemap_utf8ToUpper(map.get(), dest, capacity, utf8.data(), length, err);
    };
    // The first guess is 1.5 times the input plus 4 bytes, which is 19 for 10 input bytes. On
    // U_BUFFER_OVERFLOW_ERROR, `needed` holds the exact length, and the second run uses a buffer
    // of that size.
    std::string out(utf8.size() + utf8.size() / 2 + 4, '\0');
    status = U_ZERO_ERROR;
    std::int32_t needed = run(out.data(), static_cast<std::int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(needed), '\0');
        status = U_ZERO_ERROR;
        needed = run(out.data(), needed, &status);
    }
    // Any other ICU failure returns the input unchanged rather than an empty string.
    if (U_FAILURE(status))
        return std::string(utf8);
    out.resize(static_cast<std::size_t>(needed));
    return out;
}

}  // namespace

std::string quote(std::string_view utf8) {
    std::string out;
    // Two extra bytes are reserved for the quotes; escapes can grow the string past this.
    out.reserve(utf8.size() + 2);
    out += '"';
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Decoded d = decode_one(utf8, pos);
        const char32_t cp = d.code_point;
        switch (cp) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (is_unprintable(cp)) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    char digits[8];
                    int n = 0;
                    char32_t rest = cp;
                    do {
                        digits[n++] = kHex[rest & 0xF];
                        rest >>= 4;
                    } while (rest != 0);
                    out += "\\u{";
                    while (n > 0)
                        out += digits[--n];
                    out += '}';
                } else if (d.valid) {
                    out.append(utf8.substr(pos, d.length));
                } else {
                    append_utf8(out, kReplacement);
                }
        }
        // d.length is at least 1, so the loop always advances, even on bad bytes.
        pos += d.length;
    }
    out += '"';
    return out;
}

std::string to_lower(std::string_view utf8) {
    return map_case(utf8, CaseDirection::Lower);
}

std::string to_upper(std::string_view utf8) {
    return map_case(utf8, CaseDirection::Upper);
}

std::string_view trim(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const Decoded d = decode_one(utf8, begin);
        // An invalid byte stops the leading scan, as does any character without White_Space.
        if (!d.valid || !is_white_space(d.code_point))
            break;
        begin += d.length;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Step back to the start of the last sequence: at most three continuation bytes.
        std::size_t start = end - 1;
        // The scan never crosses begin, so bytes already kept at the front are not decoded again.
        // For trailing bytes E3 80 80 (U+3000), start moves back two bytes, decode_one takes
        // three, and end drops by three.
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Decoded d = decode_one(utf8, start);
        // If the bytes before end are not exactly one complete valid sequence, for example a stray
        // continuation byte, trimming stops there.
        if (!d.valid || start + d.length != end || !is_white_space(d.code_point))
            break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

}  // namespace support::text
