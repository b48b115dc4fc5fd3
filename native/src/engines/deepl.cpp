/*
 * Produces DeepL translations from one POST. request_body turns a TranslationRequest into the JSON
 * body, and translate sends that body with fixed headers. The shared reply helpers then check the
 * status and decode the JSON, and translate joins the "text" of every entry in the reply's
 * "translations" array. The constructor is private, so create is the only way to build an engine.
 * The engine keeps only its HTTP client and timeout, and changes neither after construction.
 */
#include "engines/deepl.h"

#include <utility>

#include "engines/reply.h"
#include "support/json.h"
#include "support/text.h"

namespace {

// Sent as the path under the client's base address, so a test server given as base_url receives
// the same path.
constexpr std::string_view k_path = "/v1/translate";
constexpr std::string_view k_user_agent = "DeepL/1627620 CFNetwork/3826.500.62.2.1 Darwin/24.4.0";

}  // namespace

std::expected<std::shared_ptr<DeepLEngine>, std::string> DeepLEngine::create(
    std::uint64_t timeout_ms, std::string base_url) {
    auto client = support::http::Client::create(std::move(base_url), timeout_ms);
    if (!client)
        return std::unexpected(std::move(client.error().message));
    // The constructor is private, so std::make_shared cannot reach it; the shared pointer is built
    // from new instead.
    return std::shared_ptr<DeepLEngine>(new DeepLEngine(std::move(*client), timeout_ms));
}

DeepLEngine::DeepLEngine(support::http::Client client, std::uint64_t timeout_ms)
    : m_http_client(std::move(client)), m_timeout_ms(timeout_ms) {}

std::string DeepLEngine::request_body(const TranslationRequest& request) {
    support::json::Writer writer(support::json::Style::Compact);
    writer.begin_object();
    writer.key("source_lang");
    // Example: source "ja", target "en" and text "Hallo" give
    // {"source_lang":"JA","target_lang":"EN","text":["Hallo"]}.
    writer.string(support::text::to_upper(request.source));
    writer.key("target_lang");
    writer.string(support::text::to_upper(request.target));
    writer.key("text");
    writer.begin_array();
    writer.string(request.text);
    writer.end_array();
    writer.end_object();
    return writer.take();
}

TranslateResult DeepLEngine::translate(const TranslationRequest& request) const {
    using engines::detail::parse_error;
    const std::string body = request_body(request);
    // The five headers are the same on every call; only the body depends on the request.
    const support::http::Header headers[] = {
        {"Authorization", "None"},
        {"Content-Type", "application/json"},
        {"User-Agent", k_user_agent},
        {"Accept", "*/*"},
        {"Referer", endpoints::k_deepl_site},
    };
    auto text =
        engines::detail::ok_reply_text(m_http_client.post(k_path, headers, body), m_timeout_ms);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto reply = engines::detail::parse_reply(*text);
    if (!reply)
        return std::unexpected(std::move(reply.error()));

    // Example: {"translations":[{"text":"Hi "},{"text":"there"}]} gives "Hi there". An entry
    // without a string "text" is skipped, and a result that stays empty becomes a Parse error.
    const support::json::Value* translations = reply->find("translations");
    const support::json::Array* items = translations ? translations->as_array() : nullptr;
    if (!items)
        return std::unexpected(parse_error("missing translations array"));

    std::string result;
    for (const support::json::Value& item : *items) {
        const support::json::Value* piece = item.find("text");
        if (const std::string* s = piece ? piece->as_string() : nullptr)
            result += *s;
    }
    if (result.empty())
        return std::unexpected(parse_error("no translated text in response"));
    return result;
}
