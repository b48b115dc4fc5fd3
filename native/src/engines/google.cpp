/*
 * Produces Google translations from one GET. translate puts the request into five query pairs and
 * sends them with a single User-Agent header. The shared reply helpers check the exchange, and
 * translate then walks the nested arrays of the reply to join the translated pieces. The
 * constructor is private, so create is the only way to build an engine.
 */
#include "engines/google.h"

#include <utility>

#include "engines/reply.h"

namespace {

constexpr std::string_view k_path = "/translate_a/single";
constexpr std::string_view k_user_agent = "Mozilla/5.0 (TUVEL-Ruzavodizi)";

// Names a JSON kind for the error text used when the reply's top level is not an array; the final
// return is reached only for a value outside the listed kinds.
const char* kind_name(support::json::Kind kind) {
    using support::json::Kind;
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "a boolean";
        case Kind::UInt:
        case Kind::Int:
        case Kind::Real:
            return "a number";
        case Kind::String:
            return "a string";
        case Kind::Array:
            return "an array";
        case Kind::Object:
            return "an object";
    }
    return "a value";
}

}  // namespace

std::expected<std::shared_ptr<GoogleEngine>, std::string> GoogleEngine::create(
    std::uint64_t timeout_ms, std::string base_url) {
    auto client = support::http::Client::create(std::move(base_url), timeout_ms);
    if (!client)
        return std::unexpected(std::move(client.error().message));
    return std::shared_ptr<GoogleEngine>(new GoogleEngine(std::move(*client), timeout_ms));
}

GoogleEngine::GoogleEngine(support::http::Client client, std::uint64_t timeout_ms)
    : m_http_client(std::move(client)), m_timeout_ms(timeout_ms) {}

TranslateResult GoogleEngine::translate(const TranslationRequest& request) const {
    using engines::detail::parse_error;
    // Source and target codes go out unchanged, unlike the upper-cased codes in the DeepL body.
    const support::http::QueryPair query[] = {
        {"client", "gtx"}, {"sl", request.source}, {"tl", request.target},
        {"dt", "t"},       {"q", request.text},
    };
    const support::http::Header headers[] = {{"User-Agent", k_user_agent}};
    auto text =
        engines::detail::ok_reply_text(m_http_client.get(k_path, query, headers), m_timeout_ms);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto reply = engines::detail::parse_reply(*text);
    if (!reply)
        return std::unexpected(std::move(reply.error()));

    // Expected shape: [[["Hello ", ...], ["world", ...]], ...] gives "Hello world". An object at
    // the top gives "invalid JSON: expected an array, found an object".
    const support::json::Array* top = reply->as_array();
    if (!top)
        return std::unexpected(engines::detail::invalid_json(
            std::string("expected an array, found ") + kind_name(reply->kind())));
    // An empty top-level array, or a first element that is not an array, ends with "missing
    // translation segments".
    const support::json::Array* segments = top->empty() ? nullptr : top->front().as_array();
    if (!segments)
        return std::unexpected(parse_error("missing translation segments"));

    std::string result;
    // Each segment contributes its first element when that is a string; segments that are not
    // arrays or are empty are skipped without error.
    for (const support::json::Value& segment : *segments) {
        const support::json::Array* parts = segment.as_array();
        if (!parts || parts->empty())
            continue;
        if (const std::string* piece = parts->front().as_string())
            result += *piece;
    }
    if (result.empty())
        return std::unexpected(parse_error("no translated text in response"));
    return result;
}
