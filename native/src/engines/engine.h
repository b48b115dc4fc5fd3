#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "config.h"

// The translation engines as the rest of the system sees them: the interface, the
// request, the error with its display texts, and the choice of engine.

// Where the real endpoints live. Engines take their base address as an argument so
// tests can point them at a local server; only build_engine uses these.
namespace endpoints {
inline constexpr std::string_view k_google_base = "https://translate.google.com";
inline constexpr std::string_view k_deepl_base = "https://www2.deepl.com";
// The DeepL web site's root address, sent as "Referer".
inline constexpr std::string_view k_deepl_site = "https://www.deepl.com/";
}  // namespace endpoints

// One text to translate. Borrowed: the caller keeps the three strings alive until
// translate returns. Codes are passed on as configured, neither mapped nor checked.
struct TranslationRequest {
    std::string_view text;
    std::string_view source;
    std::string_view target;
};

// The body that replaces whatever a 429 reply said.
inline constexpr std::string_view k_rate_limited_text = "Rate limited \u2014 too many requests";

// The failure of one engine call.
struct TranslateError {
    // The request could not be sent, or a 200 reply's body could not be read.
    struct Network {
        std::string message;
        bool operator==(const Network&) const = default;
    };
    // The reply's status was not 200; `body` is its text (empty when unreadable).
    struct Http {
        std::uint16_t status = 0;
        std::string body;
        bool operator==(const Http&) const = default;
    };
    // A 200 reply could not be decoded or held no translated text.
    struct Parse {
        std::string message;
        bool operator==(const Parse&) const = default;
    };

    std::variant<Network, Http, Parse> value;

    // "Network error: {message}", "HTTP {status}: {body}" or "Parse error: {message}";
    // the page sorts errors by the words in this text.
    std::string display() const;
    bool operator==(const TranslateError&) const = default;
};

using TranslateResult = std::expected<std::string, TranslateError>;

// A translation engine. Always held through std::shared_ptr: a request in flight keeps
// its own copy, so an engine replaced meanwhile lives until its last request ends.
// Engines are immutable after construction and hold no lock; any number of threads may
// call translate on one engine at once.
class TranslationEngine {
  public:
    virtual ~TranslationEngine() = default;

    // Performs exactly one HTTP exchange and blocks the calling thread (a worker of the
    // task runtime) until it ends, for at most the engine's total timeout. Writes no log
    // line, never retries, changes nothing.
    virtual TranslateResult translate(const TranslationRequest& request) const = 0;

    // The fixed display name: "Google" or "DeepL".
    virtual std::string_view name() const = 0;
};

// The engine named by `config.engine`: exactly "deepl" gives DeepL with the deepl
// section's timeout, exactly "google" gives Google with the google section's timeout,
// and every other value logs "[commands] unknown engine {quoted}, falling back to
// Google" and gives Google with the google section's timeout. Takes no lock; may be
// called from any thread. When the HTTP client cannot be built the process ends (see
// fail_engine_build); it never returns null.
std::shared_ptr<TranslationEngine> build_engine(const Config& config);

// Ends the process: writes "Failed to build HTTP client: {description}" and a line feed
// to standard error in one write and exits with status 101 at once.
[[noreturn]] void fail_engine_build(std::string_view description);
