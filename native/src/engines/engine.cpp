/*
 * Turns the configured engine name into a live engine and turns engine errors into display text.
 * build_engine creates the engine through or_fail, which ends the process when the HTTP client
 * fails, so callers never see null.
 */
#include "engines/engine.h"

#include <cstdlib>

#include "engines/deepl.h"
#include "engines/google.h"
#include "support/format.h"
#include "support/log.h"
#include "support/text.h"

namespace {

// Engine choice belongs to the command layer's log.
constexpr std::string_view k_log_tag = "commands";

// fail_engine_build is [[noreturn]], so the return below is reached only when `engine` holds a
// value; the derived pointer converts to the base class there.
template <typename Engine>
std::shared_ptr<TranslationEngine> or_fail(
    std::expected<std::shared_ptr<Engine>, std::string> engine) {
    if (!engine)
        fail_engine_build(engine.error());
    return std::move(*engine);
}

}  // namespace

std::string TranslateError::display() const {
    struct Visitor {
        std::string operator()(const Network& e) const {
            return support::format("Network error: {}", e.message);
        }
        std::string operator()(const Http& e) const {
            return support::format("HTTP {}: {}", e.status, e.body);
        }
        std::string operator()(const Parse& e) const {
            return support::format("Parse error: {}", e.message);
        }
    };
    return std::visit(Visitor{}, value);
}

std::shared_ptr<TranslationEngine> build_engine(const Config& config) {
    // Compared exactly and case-sensitively: "DeepL" or " deepl" does not match and falls through
    // to the Google fallback with its log line.
    if (config.engine == "deepl")
        return or_fail(DeepLEngine::create(config.deepl.timeout_ms));
    if (config.engine != "google") {
        support::log(k_log_tag, "unknown engine {}, falling back to Google",
                     support::text::quote(config.engine));
    }
    return or_fail(GoogleEngine::create(config.google.timeout_ms));
}

void fail_engine_build(std::string_view description) {
    support::write_standard_error(
        support::format("Failed to build HTTP client: {}\n", description));
    // Other threads may be mid-request; static destructors must not run under them.
    std::_Exit(101);
}
