#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engines/engine.h"
#include "support/http.h"

// Translates through Google's public web translation endpoint: one GET of
// "/translate_a/single" with the query client, sl, tl, dt, q.
class GoogleEngine final : public TranslationEngine {
  public:
    // An engine whose HTTP client sends to `base_url` (scheme, host, port; the real
    // endpoint unless a test says otherwise) with a total timeout of `timeout_ms` per
    // request (0: every request times out at once). Fails with the client's description
    // when the client cannot be built.
    static std::expected<std::shared_ptr<GoogleEngine>, std::string> create(
        std::uint64_t timeout_ms, std::string base_url = std::string(endpoints::k_google_base));

    TranslateResult translate(const TranslationRequest& request) const override;
    std::string_view name() const override { return "Google"; }

    std::uint64_t timeout_ms() const { return m_timeout_ms; }

  private:
    GoogleEngine(support::http::Client client, std::uint64_t timeout_ms);

    support::http::Client m_http_client;
    std::uint64_t m_timeout_ms;
};
