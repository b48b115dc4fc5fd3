/*
 * Times the config code on fixed inputs: parsing the default file's pretty text, parsing about 1
 * MB of undeclared members followed by the default members, and writing the default config in
 * compact and pretty form. Both texts are built once in function-local statics, outside every
 * timed loop, so each benchmark times only the parse or the write.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "config.h"

namespace {

const std::string& default_file() {
    static const std::string text = config_to_pretty_json(default_config());
    return text;
}

// The default file behind about 1 MB of undeclared members of every shape.
const std::string& undeclared_file() {
    // Each copy of `member` has its '%' replaced by the counter, which gives every member a unique
    // key. Copies are added until `body` reaches at least 1,000,000 bytes, so the text overshoots
    // by less than one member.
    static const std::string text = [] {
        const std::string member =
            R"("unused_%": {"list": [1, -2.5e-3, true, false, null, "text with \"escapes\" \u00e9 日本語"],)"
            R"( "nested": {"a": {"b": [[], {}, [0, 1, 2, 3]]}}, "number": 18446744073709551615},)"
            "\n  ";
        std::string body = "{\n  ";
        for (int i = 0; body.size() < 1'000'000; ++i) {
            std::string m = member;
            m.replace(m.find('%'), 1, std::to_string(i));
            body += m;
        }
        // `body` has already opened the object with "{\n  ", and the default text's first four
        // characters are dropped before it is joined on. If the join does not decode, the untimed
        // check in parse_undeclared_1mb reports it.
        return body + default_file().substr(4);
    }();
    return text;
}

void parse_default(benchmark::State& state) {
    const std::string& text = default_file();
    for (auto _ : state) {
        auto config = parse_config_text(text);
        benchmark::DoNotOptimize(config);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parse_default);

void parse_undeclared_1mb(benchmark::State& state) {
    const std::string& text = undeclared_file();
    // One untimed parse first, so a text that does not decode is reported as an error instead of
    // being timed as fast failures.
    if (!parse_config_text(text))
        state.SkipWithError("the text does not decode");
    for (auto _ : state) {
        auto config = parse_config_text(text);
        benchmark::DoNotOptimize(config);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parse_undeclared_1mb);

void compact_default(benchmark::State& state) {
    const Config config = default_config();
    for (auto _ : state) {
        std::string json = config_to_json(config);
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(compact_default);

void pretty_default(benchmark::State& state) {
    const Config config = default_config();
    for (auto _ : state) {
        std::string json = config_to_pretty_json(config);
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(pretty_default);

}  // namespace
