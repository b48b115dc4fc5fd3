/*
 * Reads, checks and writes the application configuration. Each struct has a Record table giving
 * its name and its members, each as a key and a member pointer, in declared order, and every
 * decoder and writer is generic over these tables. File text goes through decode_text on a Reader,
 * whose errors carry line and column; a Value already parsed from the page goes through
 * decode_value, whose errors carry none. Both accept a record either as an object with every known
 * key present and unknown keys skipped, or as an array in declared order, and both reject integers
 * outside a member's type. load_config falls back to the defaults on any read or decode failure.
 */
#include "config.h"

#include <array>
#include <concepts>
#include <iterator>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/files.h"
#include "platform/platform.h"
#include "support/format.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/text.h"

namespace {

constexpr std::string_view k_log_tag = "config";
constexpr std::string_view k_app_identifier = "com.tuvel-ruzavodizi.app";
constexpr std::string_view k_file_name = "config.json";

// ---------------------------------------------------------------------------
// The description of every record: its name and its members in declared order,
// each with its key. A member's kind follows from its C++ type. Every decoder and
// writer below is driven by these tables alone.

template <typename R, typename T>
struct Member {
    // The JSON key, matched and written byte for byte.
    std::string_view key;
    // Pointer to the struct member that the key reads into and writes from; its type picks the
    // decoder and writer overloads.
    T R::*field;
};

template <typename R, typename T>
constexpr Member<R, T> member(std::string_view key, T R::*field) {
    return {key, field};
}

template <typename R>
struct Record;

template <>
struct Record<GoogleConfig> {
    static constexpr std::string_view name = "GoogleConfig";
    static constexpr auto members =
        std::make_tuple(member("timeout_ms", &GoogleConfig::timeout_ms));
};

template <>
struct Record<DeepLConfig> {
    static constexpr std::string_view name = "DeepLConfig";
    static constexpr auto members = std::make_tuple(member("timeout_ms", &DeepLConfig::timeout_ms));
};

template <>
struct Record<GptPricing> {
    static constexpr std::string_view name = "GptPricing";
    static constexpr auto members =
        std::make_tuple(member("input", &GptPricing::input), member("cached", &GptPricing::cached),
                        member("output", &GptPricing::output));
};

template <>
struct Record<GptConfig> {
    static constexpr std::string_view name = "GptConfig";
    static constexpr auto members =
        std::make_tuple(member("auth_mode", &GptConfig::auth_mode),
                        member("api_key", &GptConfig::api_key), member("model", &GptConfig::model),
                        member("reasoning_effort", &GptConfig::reasoning_effort),
                        member("pricing", &GptConfig::pricing));
};

template <>
struct Record<LocalLlmConfig> {
    static constexpr std::string_view name = "LocalLlmConfig";
    static constexpr auto members =
        std::make_tuple(member("model_path", &LocalLlmConfig::model_path),
                        member("model_name", &LocalLlmConfig::model_name),
                        member("device", &LocalLlmConfig::device),
                        member("n_gpu_layers", &LocalLlmConfig::n_gpu_layers),
                        member("n_threads", &LocalLlmConfig::n_threads),
                        member("context_size", &LocalLlmConfig::context_size),
                        member("sidecar_port", &LocalLlmConfig::sidecar_port));
};

template <>
struct Record<EraFilterConfig> {
    static constexpr std::string_view name = "EraFilterConfig";
    static constexpr auto members =
        std::make_tuple(member("enabled", &EraFilterConfig::enabled),
                        member("filter_file", &EraFilterConfig::filter_file),
                        member("length_limit", &EraFilterConfig::length_limit),
                        member("length_limit_jp_only", &EraFilterConfig::length_limit_jp_only),
                        member("cjk_only", &EraFilterConfig::cjk_only));
};

template <>
struct Record<GlossaryConfig> {
    static constexpr std::string_view name = "GlossaryConfig";
    static constexpr auto members = std::make_tuple(member("enabled", &GlossaryConfig::enabled),
                                                    member("file", &GlossaryConfig::file),
                                                    member("setting", &GlossaryConfig::setting));
};

template <>
struct Record<PlayerCharacterConfig> {
    static constexpr std::string_view name = "PlayerCharacterConfig";
    static constexpr auto members =
        std::make_tuple(member("name", &PlayerCharacterConfig::name),
                        member("callname", &PlayerCharacterConfig::callname),
                        member("gender", &PlayerCharacterConfig::gender),
                        member("auto_detect", &PlayerCharacterConfig::auto_detect));
};

template <>
struct Record<ContextConfig> {
    static constexpr std::string_view name = "ContextConfig";
    static constexpr auto members =
        std::make_tuple(member("window_min", &ContextConfig::window_min),
                        member("window_max", &ContextConfig::window_max),
                        member("max_prefix_tokens", &ContextConfig::max_prefix_tokens));
};

template <>
struct Record<CacheConfig> {
    static constexpr std::string_view name = "CacheConfig";
    static constexpr auto members = std::make_tuple(member("enabled", &CacheConfig::enabled),
                                                    member("directory", &CacheConfig::directory));
};

template <>
struct Record<ProcessFilterConfig> {
    static constexpr std::string_view name = "ProcessFilterConfig";
    static constexpr auto members =
        std::make_tuple(member("enabled", &ProcessFilterConfig::enabled),
                        member("executable_names", &ProcessFilterConfig::executable_names),
                        member("use_regex", &ProcessFilterConfig::use_regex));
};

template <>
struct Record<ClipboardConfig> {
    static constexpr std::string_view name = "ClipboardConfig";
    static constexpr auto members =
        std::make_tuple(member("poll_interval_ms", &ClipboardConfig::poll_interval_ms),
                        member("process_filter", &ClipboardConfig::process_filter));
};

template <>
struct Record<WindowConfig> {
    static constexpr std::string_view name = "WindowConfig";
    static constexpr auto members =
        std::make_tuple(member("always_on_top", &WindowConfig::always_on_top),
                        member("opacity", &WindowConfig::opacity), member("x", &WindowConfig::x),
                        member("y", &WindowConfig::y), member("w", &WindowConfig::w),
                        member("h", &WindowConfig::h));
};

template <>
struct Record<UiConfig> {
    static constexpr std::string_view name = "UiConfig";
    static constexpr auto members =
        std::make_tuple(member("show_usage_cost", &UiConfig::show_usage_cost));
};

template <>
struct Record<Config> {
    static constexpr std::string_view name = "Config";
    // The order here is the order of keys in written files and the order an array form must
    // follow. A struct member left out of a table is neither read nor written.
    static constexpr auto members = std::make_tuple(
        member("engine", &Config::engine), member("source_language", &Config::source_language),
        member("target_language", &Config::target_language), member("google", &Config::google),
        member("deepl", &Config::deepl), member("gpt", &Config::gpt),
        member("local_llm", &Config::local_llm), member("era_filter", &Config::era_filter),
        member("glossary", &Config::glossary),
        member("player_character", &Config::player_character), member("context", &Config::context),
        member("cache", &Config::cache), member("clipboard", &Config::clipboard),
        member("window", &Config::window), member("ui", &Config::ui));
};

template <typename T>
concept IsRecord = requires {
    Record<T>::members;
};

template <typename T>
concept IsInteger = std::integral<T> && !std::same_as<T, bool>;

using PricingMap = std::map<std::string, GptPricing>;
using StringList = std::vector<std::string>;

template <IsRecord R>
constexpr std::size_t member_count = std::tuple_size_v<decltype(Record<R>::members)>;

// Calls `f` with member `index` of R's description.
template <IsRecord R, typename F>
void with_member(std::size_t index, F&& f) {
    // Expands to one comparison per member, and only the member whose position equals `index`
    // reaches f; this is how a runtime index picks a member of a compile-time type. An index past
    // the end calls nothing.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((index == I ? (f(std::get<I>(Record<R>::members)), 0) : 0), ...);
    }
    (std::make_index_sequence<member_count<R>>{});
}

template <IsRecord R, typename F>
void for_each_member(F&& f) {
    std::apply([&](const auto&... m) { (f(m), ...); }, Record<R>::members);
}

template <IsRecord R>
std::string_view member_key(std::size_t index) {
    // Stays empty when index is out of range, since with_member then calls nothing.
    std::string_view key;
    with_member<R>(index, [&](const auto& m) { key = m.key; });
    return key;
}

// Index of the member named `key` (exact bytes), or -1.
template <IsRecord R>
int find_member(std::string_view key) {
    // Linear scan that keeps the first match; keys compare exactly, so "Engine" is an unknown key
    // and the decoders skip it.
    int found = -1;
    int index = 0;
    for_each_member<R>([&](const auto& m) {
        if (found < 0 && m.key == key)
            found = index;
        ++index;
    });
    return found;
}

// The text that follows "expected" for each kind.
template <typename T>
std::string expectation() {
    // The static_assert in the last branch makes a new member type without a case of its own fail
    // to compile rather than yield a wrong message.
    if constexpr (IsRecord<T>) {
        return support::format("struct {}", Record<T>::name);
    } else if constexpr (std::same_as<T, std::string>) {
        return "a string";
    } else if constexpr (std::same_as<T, bool>) {
        return "a boolean";
    } else if constexpr (std::same_as<T, std::uint64_t>) {
        return "u64";
    } else if constexpr (std::same_as<T, std::uint32_t>) {
        return "u32";
    } else if constexpr (std::same_as<T, std::uint16_t>) {
        return "u16";
    } else if constexpr (std::same_as<T, std::int32_t>) {
        return "i32";
    } else if constexpr (std::same_as<T, double>) {
        return "f64";
    } else if constexpr (std::same_as<T, StringList>) {
        return "a sequence";
    } else {
        static_assert(std::same_as<T, PricingMap>);
        return "a map";
    }
}

template <IsRecord R>
std::string length_text() {
    // GptPricing gives "struct GptPricing with 3 elements"; a one-member record such as UiConfig
    // gives "struct UiConfig with 1 element".
    constexpr std::size_t n = member_count<R>;
    return support::format("struct {} with {} {}", Record<R>::name, n,
                           n == 1 ? "element" : "elements");
}

// ---------------------------------------------------------------------------
// Messages shared by both decoders.

std::string describe_integer(std::uint64_t u) {
    // Two overloads, so a negative value prints with its sign and a large unsigned value prints in
    // full.
    return support::format("integer `{}`", u);
}
std::string describe_integer(std::int64_t i) {
    return support::format("integer `{}`", i);
}

std::string describe_real(double d) {
    std::string out = "floating point `";
    // Formatted by the JSON writer, so a real is shown as the writer would print it.
    support::json::write_real(out, d);
    out += '`';
    return out;
}

std::string describe_string(std::string_view s) {
    return "string " + support::text::quote(s);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return support::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return support::format("invalid value: {}, expected {}", found, expected);
}

std::string missing_field(std::string_view key) {
    return support::format("missing field `{}`", key);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
    return support::format("invalid length {}, expected {}", count, expected);
}

// Checks an integer of either sign against T's range: the value, or the message.
template <IsInteger T, typename N>
std::expected<T, std::string> integer_in_range(N n) {
    // std::in_range compares across signedness without conversion: -1 for a u32 member gives
    // "invalid value: integer `-1`, expected u32", and 70000 for a u16 member fails the same way,
    // while -1 fits an i32 member.
    if (std::in_range<T>(n))
        return static_cast<T>(n);
    return std::unexpected(invalid_value(describe_integer(n), expectation<T>()));
}

// ---------------------------------------------------------------------------
// Decoding text: the reader stands before the value.

using support::json::Reader;
using TextResult = std::expected<void, DecodeError>;

DecodeError to_decode_error(support::json::ParseError error) {
    return DecodeError{std::move(error.message), error.line, error.column};
}

std::unexpected<DecodeError> fail(const support::json::ParseError& error) {
    return std::unexpected(to_decode_error(error));
}

std::unexpected<DecodeError> fail_at(const Reader& reader, std::string_view message,
                                     std::size_t offset) {
    return fail(reader.error_at(message, offset));
}

// The value at the reader is not of the expected kind: read it to describe it. A
// scalar's message points past it, an array's or object's before its bracket.
std::unexpected<DecodeError> wrong_type(Reader& reader, std::string_view expected) {
    // A scalar is read through, so the message names what was found and points just past it. An
    // array or object is not read, and its message points at the opening bracket through `start`.
    const auto c = reader.peek();
    const std::size_t start = reader.offset();
    std::string found;
    if (!c)
        return fail(reader.peek_error("EOF while parsing a value"));
    if (*c == '[' || *c == '{') {
        // For example, [1] where a string is expected gives "invalid type: sequence, expected a
        // string".
        return fail_at(reader, invalid_type(*c == '[' ? "sequence" : "map", expected), start);
    }
    if (*c == '"') {
        auto s = reader.read_string();
        if (!s)
            return fail(s.error());
        found = describe_string(*s);
    } else if (*c == 't' || *c == 'f' || *c == 'n') {
        auto literal = reader.read_literal();
        if (!literal)
            return fail(literal.error());
        found = *literal == support::json::Literal::Null   ? "null"
                : *literal == support::json::Literal::True ? "boolean `true`"
                                                           : "boolean `false`";
    } else if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = reader.read_number();
        if (!n)
            return fail(n.error());
        // Numbers are described by their parsed form: integers exactly, reals through
        // describe_real.
        found = n->form == support::json::Number::Form::UInt  ? describe_integer(n->uint_value)
                : n->form == support::json::Number::Form::Int ? describe_integer(n->int_value)
                                                              : describe_real(n->real_value);
    } else {
        // A character that cannot start any JSON value.
        return fail(reader.peek_error("expected value"));
    }
    return fail(reader.error(invalid_type(found, expected)));
}

template <IsRecord R>
TextResult decode_text(Reader& reader, R& out);

TextResult decode_text(Reader& reader, std::string& out) {
    if (reader.peek() != '"')
        return wrong_type(reader, expectation<std::string>());
    auto s = reader.read_string();
    if (!s)
        return fail(s.error());
    out = std::move(*s);
    return {};
}

TextResult decode_text(Reader& reader, bool& out) {
    const auto c = reader.peek();
    // Only t or f start a boolean, so null here is a type error: "invalid type: null, expected a
    // boolean".
    if (c != 't' && c != 'f')
        return wrong_type(reader, expectation<bool>());
    auto literal = reader.read_literal();
    if (!literal)
        return fail(literal.error());
    out = *literal == support::json::Literal::True;
    return {};
}

template <typename T>
requires IsInteger<T> || std::same_as<T, double> TextResult decode_text(Reader& reader, T& out) {
    const auto c = reader.peek();
    // A value that cannot begin a number goes to wrong_type; a malformed number fails inside
    // read_number with its own message.
    if (c != '-' && !(c >= '0' && c <= '9'))
        return wrong_type(reader, expectation<T>());
    auto n = reader.read_number();
    if (!n)
        return fail(n.error());
    using Form = support::json::Number::Form;
    if constexpr (std::same_as<T, double>) {
        // A double member takes integers too, so a whole number such as 1 reads as 1.0.
        out = n->form == Form::UInt  ? static_cast<double>(n->uint_value)
              : n->form == Form::Int ? static_cast<double>(n->int_value)
                                     : n->real_value;
        return {};
    } else {
        // An integer member rejects a number that the reader reports as real, such as 1.5, instead
        // of rounding it.
        if (n->form == Form::Real) {
            return fail(reader.error(invalid_type(describe_real(n->real_value), expectation<T>())));
        }
        // The unsigned and signed readings are each checked against T's range.
        auto value = n->form == Form::UInt ? integer_in_range<T>(n->uint_value)
                                           : integer_in_range<T>(n->int_value);
        if (!value)
            return fail(reader.error(value.error()));
        out = *value;
        return {};
    }
}

// The separator before the next element of a list or an array form. Returns whether
// an element follows (false at the closing bracket, which is left unread).
std::expected<bool, DecodeError> next_element(Reader& reader, bool first) {
    // An empty list passes, since a `]` at the first position returns false. After an element only
    // `,` or `]` may follow: "[1 2" gives "expected `,` or `]`", and "[1,]" gives "trailing comma"
    // because the comma is consumed before the `]` is seen.
    auto c = reader.peek();
    if (c == ']')
        return false;
    if (c == ',' && !first) {
        reader.bump();
        c = reader.peek();
    } else if (c) {
        if (!first)
            return fail(reader.peek_error("expected `,` or `]`"));
    } else {
        return fail(reader.peek_error("EOF while parsing a list"));
    }
    if (!c)
        return fail(reader.peek_error("EOF while parsing a value"));
    if (*c == ']')
        return fail(reader.peek_error("trailing comma"));
    return true;
}

// The separator before the next key of an object, then the key itself. Absent at the
// closing brace, which is left unread.
std::expected<std::optional<std::string>, DecodeError> next_key(Reader& reader, bool first) {
    // Same separator rules as next_element, and then the key must open with a quote: {1:2} fails
    // with "key must be a string".
    auto c = reader.peek();
    if (c == '}')
        return std::nullopt;
    if (c == ',' && !first) {
        reader.bump();
        c = reader.peek();
    } else if (c) {
        if (!first)
            return fail(reader.peek_error("expected `,` or `}`"));
    } else {
        return fail(reader.peek_error("EOF while parsing an object"));
    }
    if (!c)
        return fail(reader.peek_error("EOF while parsing a value"));
    if (*c == '}')
        return fail(reader.peek_error("trailing comma"));
    if (*c != '"')
        return fail(reader.peek_error("key must be a string"));
    auto key = reader.read_string();
    if (!key)
        return fail(key.error());
    return std::optional<std::string>(std::move(*key));
}

TextResult expect_colon(Reader& reader) {
    const auto c = reader.peek();
    if (!c)
        return fail(reader.peek_error("EOF while parsing an object"));
    if (*c != ':')
        return fail(reader.peek_error("expected `:`"));
    reader.bump();
    return {};
}

TextResult decode_text(Reader& reader, StringList& out) {
    if (reader.peek() != '[')
        return wrong_type(reader, expectation<StringList>());
    reader.bump();
    // Cleared first, so a list from the file replaces the default list rather than extending it.
    out.clear();
    for (bool first = true;; first = false) {
        auto more = next_element(reader, first);
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            break;
        // Each element is decoded in place at the back of the list; one non-string element fails
        // the whole list.
        if (auto ok = decode_text(reader, out.emplace_back()); !ok)
            return ok;
    }
    reader.bump();  // ']'
    return {};
}

TextResult decode_text(Reader& reader, PricingMap& out) {
    if (reader.peek() != '{')
        return wrong_type(reader, expectation<PricingMap>());
    reader.bump();
    // Cleared first, so a file that lists prices for one model drops the default entries for all
    // the others.
    out.clear();
    for (bool first = true;; first = false) {
        auto key = next_key(reader, first);
        if (!key)
            return std::unexpected(key.error());
        if (!*key)
            break;
        if (auto ok = expect_colon(reader); !ok)
            return ok;
        // A fresh GptPricing for each entry, filled by the record decoder in either the object or
        // the array form.
        GptPricing pricing;
        if (auto ok = decode_text(reader, pricing); !ok)
            return ok;
        // A name given twice keeps its later prices.
        out.insert_or_assign(std::move(**key), pricing);
    }
    reader.bump();  // '}'
    return {};
}

template <IsRecord R>
TextResult decode_member_text(Reader& reader, R& out, std::size_t index) {
    TextResult result;
    // with_member fixes the member's type at compile time, so the matching decode_text overload is
    // chosen for it.
    with_member<R>(index, [&](const auto& m) { result = decode_text(reader, out.*(m.field)); });
    return result;
}

template <IsRecord R>
TextResult decode_object_text(Reader& reader, R& out) {
    // One flag per member, set only after its value decodes, and used for both the duplicate and
    // the missing-field checks.
    std::array<bool, member_count<R>> present{};
    for (bool first = true;; first = false) {
        auto key = next_key(reader, first);
        if (!key)
            return std::unexpected(key.error());
        if (!*key)
            break;
        const int index = find_member<R>(**key);
        // Only known keys are checked for duplicates; an unknown key may appear any number of
        // times.
        if (index >= 0 && present[static_cast<std::size_t>(index)]) {
            reader.peek();  // the error point lies past the blanks after the key
            return fail(reader.error(support::format("duplicate field `{}`", **key)));
        }
        if (auto ok = expect_colon(reader); !ok)
            return ok;
        // Unknown keys are read past whole, nested values included, and otherwise ignored.
        if (index < 0) {
            if (auto ok = reader.skip_value(); !ok)
                return fail(ok.error());
            continue;
        }
        if (auto ok = decode_member_text(reader, out, static_cast<std::size_t>(index)); !ok)
            return ok;
        present[static_cast<std::size_t>(index)] = true;
    }
    // Consumes the closing brace that next_key left unread.
    reader.bump();  // '}'
    // Checked after the closing brace, reporting the first missing member in table order:
    // {"engine":"google"} for Config gives "missing field `source_language`".
    for (std::size_t i = 0; i < present.size(); ++i) {
        if (!present[i])
            return fail(reader.error(missing_field(member_key<R>(i))));
    }
    return {};
}

template <IsRecord R>
TextResult decode_array_text(Reader& reader, R& out) {
    // The array form fills the members by position, with no keys.
    constexpr std::size_t n = member_count<R>;
    for (std::size_t i = 0; i < n; ++i) {
        auto more = next_element(reader, i == 0);
        if (!more)
            return std::unexpected(more.error());
        // Too few elements: [1, 2] for GptPricing is read, the `]` is consumed, and the result is
        // "invalid length 2, expected struct GptPricing with 3 elements".
        if (!*more) {
            reader.bump();  // ']'
            return fail(reader.error(invalid_length(i, length_text<R>())));
        }
        if (auto ok = decode_member_text(reader, out, i); !ok)
            return ok;
    }
    const auto c = reader.peek();
    if (c == ']') {
        reader.bump();
        return {};
    }
    // An extra element after the last member: [1,2,3,4] for GptPricing fails with "trailing
    // characters" at the 4, while [1,2,3,] fails with "trailing comma".
    if (c == ',') {
        reader.bump();
        const bool closes = reader.peek() == ']';
        return fail(reader.peek_error(closes ? "trailing comma" : "trailing characters"));
    }
    if (c)
        return fail(reader.peek_error("trailing characters"));
    return fail(reader.peek_error("EOF while parsing a list"));
}

template <IsRecord R>
TextResult decode_text(Reader& reader, R& out) {
    // Both forms are accepted for every record, nested records included.
    const auto c = reader.peek();
    if (c == '[') {
        reader.bump();
        return decode_array_text(reader, out);
    }
    if (c == '{') {
        reader.bump();
        return decode_object_text(reader, out);
    }
    return wrong_type(reader, expectation<R>());
}

// ---------------------------------------------------------------------------
// Decoding an already parsed value: no positions, keys in ascending byte order.

using support::json::Value;
using ValueResult = std::expected<void, DecodeError>;

std::unexpected<DecodeError> fail_value(std::string message) {
    return std::unexpected(DecodeError{std::move(message), 0, 0});
}

template <IsRecord R>
ValueResult decode_value(const Value& v, R& out);

ValueResult decode_value(const Value& v, std::string& out) {
    const std::string* s = v.as_string();
    if (!s)
        return fail_value(invalid_type(describe_json_value(v), expectation<std::string>()));
    // Copied, since the Value stays with the caller.
    out = *s;
    return {};
}

ValueResult decode_value(const Value& v, bool& out) {
    const bool* b = v.as_bool();
    if (!b)
        return fail_value(invalid_type(describe_json_value(v), expectation<bool>()));
    out = *b;
    return {};
}

template <typename T>
requires IsInteger<T> || std::same_as<T, double> ValueResult decode_value(const Value& v, T& out) {
    // A double member takes any of the three numeric forms; an integer member takes only the two
    // integer forms, each range-checked.
    const std::uint64_t* u = v.as_uint();
    const std::int64_t* i = v.as_int();
    const double* d = v.as_real();
    if constexpr (std::same_as<T, double>) {
        if (u)
            out = static_cast<double>(*u);
        if (i)
            out = static_cast<double>(*i);
        if (d)
            out = *d;
        if (u || i || d)
            return {};
    } else {
        if (u || i) {
            auto value = u ? integer_in_range<T>(*u) : integer_in_range<T>(*i);
            if (!value)
                return fail_value(value.error());
            out = *value;
            return {};
        }
    }
    return fail_value(invalid_type(describe_json_value(v), expectation<T>()));
}

ValueResult decode_value(const Value& v, StringList& out) {
    const support::json::Array* array = v.as_array();
    if (!array)
        return fail_value(invalid_type(describe_json_value(v), expectation<StringList>()));
    out.clear();
    // Reserved to the array's size; a bad element stops the decode with the list only partly
    // filled, and the whole decode fails.
    out.reserve(array->size());
    for (const Value& element : *array) {
        if (auto ok = decode_value(element, out.emplace_back()); !ok)
            return ok;
    }
    return {};
}

ValueResult decode_value(const Value& v, PricingMap& out) {
    const support::json::Object* object = v.as_object();
    if (!object)
        return fail_value(invalid_type(describe_json_value(v), expectation<PricingMap>()));
    out.clear();
    // The default pricing entries are dropped first, as in the text decoder.
    for (const auto& [name, price] : *object) {
        GptPricing pricing;
        if (auto ok = decode_value(price, pricing); !ok)
            return ok;
        out.emplace(name, pricing);
    }
    return {};
}

template <IsRecord R>
ValueResult decode_member_value(const Value& v, R& out, std::size_t index) {
    ValueResult result;
    with_member<R>(index, [&](const auto& m) { result = decode_value(v, out.*(m.field)); });
    return result;
}

template <IsRecord R>
ValueResult decode_value(const Value& v, R& out) {
    constexpr std::size_t n = member_count<R>;
    if (const support::json::Array* array = v.as_array()) {
        // Elements are decoded before the length is checked, so a bad element is reported ahead of
        // a wrong count. Too many elements, such as four for GptPricing, gives "invalid length 4,
        // expected fewer elements in array".
        for (std::size_t i = 0; i < n && i < array->size(); ++i) {
            if (auto ok = decode_member_value((*array)[i], out, i); !ok)
                return ok;
        }
        if (array->size() < n)
            return fail_value(invalid_length(array->size(), length_text<R>()));
        if (array->size() > n)
            return fail_value(invalid_length(array->size(), "fewer elements in array"));
        return {};
    }
    if (const support::json::Object* object = v.as_object()) {
        std::array<bool, n> present{};
        // Keys are visited in the object's own order, but a missing member is reported in table
        // order.
        for (const auto& [key, member_value] : *object) {
            const int index = find_member<R>(key);
            if (index < 0)
                continue;
            if (auto ok = decode_member_value(member_value, out, static_cast<std::size_t>(index));
                !ok) {
                return ok;
            }
            present[static_cast<std::size_t>(index)] = true;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!present[i])
                return fail_value(missing_field(member_key<R>(i)));
        }
        return {};
    }
    // Neither an array nor an object: true for a Config gives "invalid type: boolean `true`,
    // expected struct Config".
    return fail_value(invalid_type(describe_json_value(v), expectation<R>()));
}

// ---------------------------------------------------------------------------
// Writing, the same for both styles.

using support::json::Writer;

template <IsRecord R>
void write_value(Writer& w, const R& record);

void write_value(Writer& w, const std::string& s) {
    w.string(s);
}
void write_value(Writer& w, bool b) {
    w.boolean(b);
}
void write_value(Writer& w, double d) {
    w.real(d);
}

template <IsInteger T>
void write_value(Writer& w, T n) {
    // Widened by signedness, so a negative member such as -1 keeps its sign and an unsigned member
    // never passes through a signed type.
    if constexpr (std::is_signed_v<T>) {
        w.number(static_cast<std::int64_t>(n));
    } else {
        w.number(static_cast<std::uint64_t>(n));
    }
}

void write_value(Writer& w, const StringList& list) {
    w.begin_array();
    for (const std::string& s : list)
        w.string(s);
    w.end_array();
}

void write_value(Writer& w, const PricingMap& map) {
    w.begin_object();
    // std::map iteration, so models are written in ascending key order, whatever order the input
    // gave them.
    for (const auto& [name, pricing] : map) {
        w.key(name);
        write_value(w, pricing);
    }
    w.end_object();
}

template <IsRecord R>
void write_value(Writer& w, const R& record) {
    w.begin_object();
    // Every member is written, so a file produced here carries every key the decoders require.
    for_each_member<R>([&](const auto& m) {
        w.key(m.key);
        write_value(w, record.*(m.field));
    });
    w.end_object();
}

std::string write_config_text(const Config& config, support::json::Style style) {
    Writer writer(style);
    write_value(writer, config);
    return writer.take();
}

// "{message} (os error {code})" for the operating system's errors.
std::string os_error_text(const std::error_code& error) {
    return support::format("{} (os error {})", error.message(), error.value());
}

}  // namespace

ProcessFilterConfig default_process_filter() {
    // Also the clipboard section's default inside default_config.
    return ProcessFilterConfig{
        .enabled = true,
        .executable_names = {"Emuera*", "LazyLoading*"},
        .use_regex = false,
    };
}

Config default_config() {
    // Returned by load_config whenever the file is missing or unreadable or fails to decode.
    return Config{
        .engine = "google",
        .source_language = "ja",
        .target_language = "en",
        .google = {.timeout_ms = 10000},
        .deepl = {.timeout_ms = 15000},
        .gpt =
            {
                .auth_mode = "api_key",
                .api_key = "",
                .model = "gpt-5.6-luna",
                .reasoning_effort = "none",
                .pricing =
                    {
                        {"gpt-5.6-luna", {.input = 0.2, .cached = 0.02, .output = 1.2}},
                        {"gpt-5.6-terra", {.input = 2.0, .cached = 0.2, .output = 12.0}},
                        {"gpt-5.6-sol", {.input = 5.0, .cached = 0.5, .output = 30.0}},
                    },
            },
        .local_llm =
            {
                .model_path = "",
                .model_name = "",
                .device = "auto",
                .n_gpu_layers = -1,
                .n_threads = 4,
                .context_size = 2048,
                .sidecar_port = 14366,
            },
        .era_filter =
            {
                .enabled = true,
                .filter_file = "era_filter.txt",
                .length_limit = 1000,
                .length_limit_jp_only = true,
                .cjk_only = true,
            },
        .glossary =
            {
                .enabled = true,
                .file = "glossary.txt",
                .setting = "Text from a Touhou Project fan game set in Gensokyo.",
            },
        .player_character =
            {
                .name = "",
                .callname = "",
                .gender = "male",
                .auto_detect = true,
            },
        .context = {.window_min = 5, .window_max = 20, .max_prefix_tokens = 1024},
        .cache = {.enabled = true, .directory = "cache"},
        .clipboard = {.poll_interval_ms = 100, .process_filter = default_process_filter()},
        .window =
            {
                .always_on_top = true,
                .opacity = 0.85,
                .x = -1,
                .y = -1,
                .w = 296,
                .h = 400,
            },
        .ui = {.show_usage_cost = false},
    };
}

Config clone_config(const Config& config) {
    // A plain copy; the callers in the command code take it under the config lock and use it after
    // the lock is released.
    return config;
}

std::string DecodeError::display() const {
    if (line == 0)
        return message;
    return support::format("{} at line {} column {}", message, line, column);
}

std::expected<Config, DecodeError> parse_config_text(std::string_view text) {
    // The whole text must be one record. peek skips blanks, so trailing whitespace passes, while
    // `{...} x` fails with "trailing characters".
    Reader reader(text);
    Config config;
    if (auto ok = decode_text(reader, config); !ok)
        return std::unexpected(std::move(ok.error()));
    if (reader.peek())
        return std::unexpected(to_decode_error(reader.peek_error("trailing characters")));
    return config;
}

std::filesystem::path config_path() {
    // Falls back to the current folder when the platform gives no configuration base folder.
    std::filesystem::path folder = ".";
    if (auto base = platform::config_base_dir())
        folder = *base / k_app_identifier;
    return folder / k_file_name;
}

Config load_config(const std::filesystem::path& path) {
    // Never fails: a missing or unreadable file and text that is not valid UTF-8 are both logged
    // as "no config", a decode error is logged with its position, and each case yields
    // default_config(). Nothing is written back.
    std::expected<std::string, std::error_code> read = platform::read_file(path);
    const bool readable = read.has_value();
    const std::string text = readable ? std::move(*read) : std::string();
    if (!readable || !support::text::is_valid_utf8(text)) {
        support::log(k_log_tag, "no config at {} — using defaults", path);
        return default_config();
    }
    auto decoded = parse_config_text(text);
    if (!decoded) {
        support::log(k_log_tag, "failed to parse {}: {} — using defaults", path,
                     decoded.error().display());
        return default_config();
    }
    support::log(k_log_tag, "loaded from {}", path);
    return std::move(*decoded);
}

std::expected<void, std::string> write_config(const std::filesystem::path& path,
                                              const Config& config) {
    // A bare file name has no parent, so no folder is created.
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        // An existing folder leaves `error` unset, so repeated saves pass this step.
        std::filesystem::create_directories(parent, error);
        if (error)
            return std::unexpected(
                support::format("Failed to create config dir: {}", os_error_text(error)));
    }
    // The writer cannot fail, so "Failed to serialize config: {}" never arises.
    const std::string text = config_to_pretty_json(config);
    // A new file renamed over the old one: an interrupted save leaves the old file whole.
    if (auto written = platform::replace_file(path, text); !written) {
        return std::unexpected(
            support::format("Failed to write config: {}", os_error_text(written.error())));
    }
    support::log(k_log_tag, "saved to {}", path);
    return {};
}

std::string config_to_pretty_json(const Config& config) {
    // Pretty style, used for the file that write_config writes.
    return write_config_text(config, support::json::Style::Pretty);
}

// Compact style, used for get_config's reply to the page.
std::string config_to_json(const Config& config) {
    return write_config_text(config, support::json::Style::Compact);
}

std::expected<Config, DecodeError> config_from_value(const support::json::Value& value) {
    // Starts default-constructed, and on failure it is discarded, so a partly decoded value never
    // reaches the caller.
    Config config;
    if (auto ok = decode_value(value, config); !ok)
        return std::unexpected(std::move(ok.error()));
    return config;
}

std::string describe_json_value(const support::json::Value& v) {
    // Uses the same wording as wrong_type, so a mistake reads alike whether it came from the file
    // or from the page.
    switch (v.kind()) {
        case support::json::Kind::Null:
            return "null";
        case support::json::Kind::Bool:
            return *v.as_bool() ? "boolean `true`" : "boolean `false`";
        case support::json::Kind::UInt:
            return describe_integer(*v.as_uint());
        case support::json::Kind::Int:
            return describe_integer(*v.as_int());
        case support::json::Kind::Real:
            return describe_real(*v.as_real());
        case support::json::Kind::String:
            return describe_string(*v.as_string());
        case support::json::Kind::Array:
            return "sequence";
        case support::json::Kind::Object:
            return "map";
    }
    return "null";
}
