#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "engines/engine.h"
#include "support/http.h"
#include "support/json.h"

// What both engines do with an exchange before decoding a reply of their own kind.
namespace engines::detail {

// The text of a 200 reply, or the error for everything else: a failed send (a timeout
// as "timeout after {timeout_ms}ms"), a status other than 200 (429 with the fixed
// rate-limit text), or a 200 body that could not be read.
std::expected<std::string, TranslateError> ok_reply_text(
    std::expected<support::http::Response, support::http::Error> sent, std::uint64_t timeout_ms);

// Parses a reply body with a nesting limit of 128; failure as Parse "invalid JSON: {}".
std::expected<support::json::Value, TranslateError> parse_reply(std::string_view text);

// Parse "invalid JSON: {description}".
TranslateError invalid_json(std::string_view description);

// Parse with `message`.
TranslateError parse_error(std::string_view message);

}  // namespace engines::detail
