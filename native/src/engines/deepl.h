#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engines/engine.h"
#include "support/http.h"

// Translates through DeepL's free one-shot endpoint: one POST of "/v1/translate" with
// five fixed headers and the JSON body {source_lang, target_lang, text: [text]}.
class DeepLEngine final : public TranslationEngine {
  public:
    // As GoogleEngine::create, for DeepL's endpoint.
    static std::expected<std::shared_ptr<DeepLEngine>, std::string> create(
        std::uint64_t timeout_ms, std::string base_url = std::string(endpoints::k_deepl_base));

    TranslateResult translate(const TranslationRequest& request) const override;
    std::string_view name() const override { return "DeepL"; }

    std::uint64_t timeout_ms() const { return m_timeout_ms; }

    // The compact request body: codes upper-cased by the full Unicode mapping, the text
    // unchanged in an array of one string.
    static std::string request_body(const TranslationRequest& request);

  private:
    DeepLEngine(support::http::Client client, std::uint64_t timeout_ms);

    support::http::Client m_http_client;
    std::uint64_t m_timeout_ms;
};
