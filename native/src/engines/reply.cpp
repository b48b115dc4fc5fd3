/*
 * Holds the first stages both engines share when handling a reply. ok_reply_text sorts a finished
 * exchange into text, a Network error or an Http error. parse_reply decodes that text under a
 * depth limit. invalid_json and parse_error build the Parse errors that each engine's own decoding
 * returns.
 */
#include "engines/reply.h"

#include "support/format.h"

namespace engines::detail {

namespace {
// Passed to the JSON parser as its nesting limit, so a deeper reply fails as invalid JSON.
constexpr std::size_t k_max_reply_depth = 128;
}

std::expected<std::string, TranslateError> ok_reply_text(
    std::expected<support::http::Response, support::http::Error> sent, std::uint64_t timeout_ms) {
    if (!sent) {
        // The message uses the configured timeout, not a measured time: a timeout of 5000 gives
        // "timeout after 5000ms".
        if (sent.error().kind == support::http::ErrorKind::Timeout)
            return std::unexpected(TranslateError{
                TranslateError::Network{support::format("timeout after {}ms", timeout_ms)}});
        return std::unexpected(TranslateError{TranslateError::Network{sent.error().message}});
    }
    support::http::Response& response = *sent;
    // A 429 keeps its status but always carries k_rate_limited_text, whatever its body held and
    // whether or not it could be read.
    if (response.status != 200) {
        // An unreadable error body is dropped: the status says enough.
        std::string body = response.status == 429 ? std::string(k_rate_limited_text)
                                                  : std::move(response.body).value_or("");
        return std::unexpected(
            TranslateError{TranslateError::Http{response.status, std::move(body)}});
    }
    if (!response.body)
        return std::unexpected(TranslateError{TranslateError::Network{
            support::format("failed to read body: {}", response.body.error().message)}});
    return std::move(*response.body);
}

std::expected<support::json::Value, TranslateError> parse_reply(std::string_view text) {
    auto value = support::json::parse(text, k_max_reply_depth);
    if (!value) {
        const auto& e = value.error();
        return std::unexpected(
            invalid_json(support::format("{} at line {} column {}", e.message, e.line, e.column)));
    }
    return std::move(*value);
}

TranslateError invalid_json(std::string_view description) {
    return TranslateError{TranslateError::Parse{support::format("invalid JSON: {}", description)}};
}

TranslateError parse_error(std::string_view message) {
    return TranslateError{TranslateError::Parse{std::string(message)}};
}

}  // namespace engines::detail
