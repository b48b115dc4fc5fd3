/*
 * Tests the two translation engines and build_engine against HTTP servers on the loopback
 * interface. Each test starts a LoopbackServer, an httplib server whose handlers are registered in
 * its setup callback, or a RawHttpServer, which sends scripted byte chunks and records each
 * request as it arrived. It points an engine from make_engine at that server's base URL, calls
 * translate, and compares the TranslateResult, which holds either the text or a TranslateError
 * whose value is a Network, Http or Parse variant. Table rows shared by both engines go through
 * expect_result, where an expected value holding an empty string means "some invalid JSON parse
 * error". Later tests cover concurrent calls on one engine, engine lifetime through shared_ptr,
 * choosing an engine by config name, and the process exit when a client cannot be built.
 */
#include "engines/engine.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "engines/deepl.h"
#include "engines/google.h"
#include "support/loopback_server.h"
#include "support/raw_http_server.h"
#include "support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using test_support::LoopbackServer;
using test_support::RawHttpServer;
using test_support::RawReply;
using test_support::RawRequest;
using test_support::simple_reply;
using test_support::StderrCapture;

using Network = TranslateError::Network;
using Http = TranslateError::Http;
using Parse = TranslateError::Parse;

// Expected 429 text; DisplayTexts checks that it equals the engine's k_rate_limited_text, so rows
// can state the exact message.
constexpr std::string_view k_rate_limited = "Rate limited \xE2\x80\x94 too many requests";

// What a test server answers: status, body, content type and a pause before it.
struct Answer {
    // Defaults to 200, so success rows only give a body.
    int status = 200;
    std::string body;
    // The handler sleeps this long before answering; a delay longer than the engine timeout gives
    // the timeout error, e.g. 600ms against 100 in "slow reply".
    std::chrono::milliseconds delay{0};
    // Sent only with a non-empty body.
    std::string content_type = "application/json; charset=utf-8";
};

// The Answer is captured by value, so the handler keeps its own copy for as long as the server
// holds it.
httplib::Server::Handler reply_with(Answer answer) {
    return [answer](const httplib::Request&, httplib::Response& res) {
        // A zero delay skips the sleep entirely.
        if (answer.delay.count() > 0)
            std::this_thread::sleep_for(answer.delay);
        res.status = answer.status;
        // With an empty body no content is set, so the reply carries only the status, as the "429
        // without a body" and "500 with an empty body" rows need.
        if (!answer.body.empty())
            res.set_content(answer.body, answer.content_type.c_str());
    };
}

// Lets one test body loop over both engines and pick path, method and factory from a single value.
enum class Kind { Google, DeepL };

// The base URL replaces the service address so requests reach the loopback server; the timeout is
// in milliseconds, as the "timeout after 100ms" row for 100 shows.
std::shared_ptr<TranslationEngine> make_engine(Kind kind, std::string base, std::uint64_t timeout) {
    if (kind == Kind::Google) {
        auto engine = GoogleEngine::create(timeout, std::move(base));
        EXPECT_TRUE(engine.has_value());
        return *engine;
    }
    auto engine = DeepLEngine::create(timeout, std::move(base));
    EXPECT_TRUE(engine.has_value());
    return *engine;
}

// Google is served by GET and DeepL by POST; the request tests confirm these paths and methods.
const char* path_of(Kind kind) {
    return kind == Kind::Google ? "/translate_a/single" : "/v1/translate";
}

// The server lives only for this call and is torn down after translate returns; every call sends
// the same fixed text from ja to en with a 5000ms default timeout.
TranslateResult translate_against(Kind kind, Answer answer, std::uint64_t timeout = 5000) {
    // Captures by reference, which is sound because kind and answer stay alive in this frame while
    // the server is set up.
    LoopbackServer server([&](httplib::Server& s) {
        if (kind == Kind::Google)
            s.Get(path_of(kind), reply_with(answer));
        else
            s.Post(path_of(kind), reply_with(answer));
    });
    auto engine = make_engine(kind, server.base_url(), timeout);
    return engine->translate(
        {"\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF", "ja", "en"});
}

// Wraps an error as the failing side of TranslateResult, so table rows can give text or error in
// one column.
TranslateResult error(TranslateError e) {
    return std::unexpected(std::move(e));
}

// Builds depth opening brackets, the inner text, then depth closing ones: nested(2, "") is "[[]]",
// and nested(200, "") nests 200 arrays.
std::string nested(int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Gives a URL for a loopback port that had a socket bound but never listening; once that socket is
// closed, the engine's connect finds no listener unless something else takes the port meanwhile.
std::string port_without_listener() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A zeroed sin_port asks the kernel for any free port.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // getsockname reported the chosen port in network byte order, hence ntohs.
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// --- Display texts ---------------------------------------------------------------

TEST(TranslateError, DisplayTexts) {
    struct Case {
        TranslateError error;
        std::string display;
    } cases[] = {
        {{Network{"timeout after 10000ms"}}, "Network error: timeout after 10000ms"},
        {{Http{429, std::string(k_rate_limited)}},
         "HTTP 429: Rate limited \xE2\x80\x94 too many requests"},
        {{Http{500, ""}}, "HTTP 500: "},
        {{Http{204, "{}"}}, "HTTP 204: {}"},
        {{Parse{"missing translation segments"}}, "Parse error: missing translation segments"},
        {{Network{"{} braces stay"}}, "Network error: {} braces stay"},
    };
    // Each variant gets its own prefix ("Network error: ", "HTTP <status>: ", "Parse error: ");
    // the message follows unchanged, so "{}" stays literal and an empty Http body leaves the
    // trailing space.
    for (const auto& c : cases)
        EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(k_rate_limited_text, k_rate_limited);
    // The size is counted in bytes, so the multi-byte character in the text counts for more than
    // one.
    EXPECT_EQ(k_rate_limited_text.size(), 34u);
}

// --- Both engines: the rows every reply goes through -------------------------------

struct CommonCase {
    const char* name;
    Answer answer;
    // Engine timeout in milliseconds for this row.
    std::uint64_t timeout;
    // An empty string here marks a row that must fail as invalid JSON; see expect_result.
    TranslateResult expected;
};

// Rows that both engines must treat alike: timeouts, non-success statuses and bodies the JSON
// reader refuses. A 429 always becomes the fixed rate-limit text whatever its body, other statuses
// keep their body, 204 counts as an error, an invalid byte in an error body becomes the
// replacement character, and a zero timeout fails even against an immediate reply.
std::vector<CommonCase> common_cases() {
    return {
        {"slow reply", {200, "[]", 600ms}, 100, error({Network{"timeout after 100ms"}})},
        {"zero timeout", {200, "[]"}, 0, error({Network{"timeout after 0ms"}})},
        {"429 with a JSON body",
         {429, R"({"message":"Too many requests"})"},
         5000,
         error({Http{429, std::string(k_rate_limited)}})},
        {"429 without a body", {429, ""}, 5000, error({Http{429, std::string(k_rate_limited)}})},
        {"500 with an empty body", {500, ""}, 5000, error({Http{500, ""}})},
        {"404 keeps its body",
         {404, "no such page", {}, "text/plain"},
         5000,
         error({Http{404, "no such page"}})},
        {"204 is not success", {204, ""}, 5000, error({Http{204, ""}})},
        {"503 body decoded lossily",
         {503, "busy\xFF", {}, "text/plain"},
         5000,
         error({Http{503, "busy\xEF\xBF\xBD"}})},
        {"not JSON", {200, "<html>", {}, "text/html"}, 5000, TranslateResult{}},
        {"trailing garbage", {200, "[[[\"a\"]]] x"}, 5000, TranslateResult{}},
        {"nested 200 levels", {200, nested(200, "")}, 5000, TranslateResult{}},
    };
}

// The "invalid JSON" rows are checked by prefix: the reader's description is its own.
void expect_result(const TranslateResult& got, const TranslateResult& want, const char* name) {
    // A wanted empty string means only that got must be a Parse error whose message starts with
    // "invalid JSON: " and goes on to the reader's own description.
    if (want.has_value() && want->empty()) {
        ASSERT_FALSE(got.has_value()) << name;
        const auto* parse = std::get_if<Parse>(&got.error().value);
        ASSERT_NE(parse, nullptr) << name << ": " << got.error().display();
        // rfind with start position 0 only matches at the front, so this is a starts-with test.
        EXPECT_EQ(parse->message.rfind("invalid JSON: ", 0), 0u) << name << ": " << parse->message;
        // The description after the prefix must not be empty.
        EXPECT_GT(parse->message.size(), std::string_view("invalid JSON: ").size()) << name;
        return;
    }
    // On failure, prints whichever side got holds: the text or the error's display.
    EXPECT_EQ(got, want) << name << ": " << (got ? *got : got.error().display());
}

// Runs the shared rows through the Google engine.
TEST(GoogleEngine, CommonFailureRows) {
    for (const auto& c : common_cases()) {
        expect_result(translate_against(Kind::Google, c.answer, c.timeout), c.expected, c.name);
    }
}

// Runs the same shared rows through the DeepL engine.
TEST(DeepLEngine, CommonFailureRows) {
    for (const auto& c : common_cases()) {
        expect_result(translate_against(Kind::DeepL, c.answer, c.timeout), c.expected, c.name);
    }
}

// 200 levels go past the reader's limit; Google's ReplyDecoding rows show that 128 levels pass and
// 129 do not.
TEST(Engines, ReplyNestedTooDeepIsRefusedByTheReader) {
    for (Kind kind : {Kind::Google, Kind::DeepL}) {
        auto got = translate_against(kind, {200, nested(200, "")});
        ASSERT_FALSE(got.has_value());
        const auto* parse = std::get_if<Parse>(&got.error().value);
        ASSERT_NE(parse, nullptr) << got.error().display();
        EXPECT_EQ(parse->message.rfind("invalid JSON: recursion limit exceeded", 0), 0u)
            << parse->message;
        // The display wraps the reader's message after "Parse error: ".
        EXPECT_EQ(got.error().display().rfind("Parse error: invalid JSON: ", 0), 0u);
    }
}

TEST(Engines, TimeoutDisplaysWithTheDefaultGoogleTimeoutValue) {
    // Against a listener that never answers, the default timeout would take 10 s; the
    // message only carries the number, so a short engine proves the wording and the
    // display is checked on the value build_engine would use.
    TranslateError e{Network{"timeout after 10000ms"}};
    EXPECT_EQ(e.display(), "Network error: timeout after 10000ms");
    // A 400ms delay against a 50ms timeout triggers the timeout path quickly.
    auto got = translate_against(Kind::Google, {200, "[]", 400ms}, 50);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "Network error: timeout after 50ms");
}

// A refused connection must come back as a Network error with the client's own description, not
// the timeout wording.
TEST(Engines, NoListenerIsANetworkErrorWithTheClientsDescription) {
    for (Kind kind : {Kind::Google, Kind::DeepL}) {
        auto engine = make_engine(kind, port_without_listener(), 5000);
        auto got = engine->translate({"x", "ja", "en"});
        ASSERT_FALSE(got.has_value());
        const auto* network = std::get_if<Network>(&got.error().value);
        ASSERT_NE(network, nullptr) << got.error().display();
        EXPECT_FALSE(network->message.empty());
        EXPECT_EQ(network->message.find("timeout after"), std::string::npos);
        EXPECT_EQ(got.error().display().rfind("Network error: ", 0), 0u);
    }
}

// The header promises 50 body bytes but only 5 follow, so the short body must be a Network read
// failure rather than a Parse error on the partial JSON.
TEST(Engines, A200BodyCutShortIsAReadFailure) {
    for (Kind kind : {Kind::Google, Kind::DeepL}) {
        RawHttpServer server([](const RawRequest&) {
            return RawReply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[[[\"a"}}, true};
        });
        auto got = make_engine(kind, server.base_url(), 5000)->translate({"x", "ja", "en"});
        ASSERT_FALSE(got.has_value());
        const auto* network = std::get_if<Network>(&got.error().value);
        ASSERT_NE(network, nullptr) << got.error().display();
        EXPECT_EQ(network->message.rfind("failed to read body: ", 0), 0u) << network->message;
    }
}

// The 5 bytes arrive at once and the other 45 only after 500ms, which makes 50 in all; the 150ms
// timeout expires in between, and that must also be reported as a read failure, not as "timeout
// after".
TEST(Engines, TimeoutWhileA200BodyArrivesIsAReadFailure) {
    for (Kind kind : {Kind::Google, Kind::DeepL}) {
        RawHttpServer server([](const RawRequest&) {
            return RawReply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[[[\"a"},
                             {500ms, std::string(45, ' ')}},
                            false};
        });
        auto got = make_engine(kind, server.base_url(), 150)->translate({"x", "ja", "en"});
        ASSERT_FALSE(got.has_value());
        const auto* network = std::get_if<Network>(&got.error().value);
        ASSERT_NE(network, nullptr) << got.error().display();
        EXPECT_EQ(network->message.rfind("failed to read body: ", 0), 0u) << network->message;
    }
}

// When the body of an error status cannot be read in full, the status still wins: Http 502 with an
// empty body, not a Network error.
TEST(Engines, AnUnreadableErrorBodyBecomesEmpty) {
    RawHttpServer server([](const RawRequest&) {
        return RawReply{{{0ms, "HTTP/1.1 502 Bad\r\nContent-Length: 50\r\n\r\npartial"}}, true};
    });
    for (Kind kind : {Kind::Google, Kind::DeepL}) {
        auto got = make_engine(kind, server.base_url(), 5000)->translate({"x", "ja", "en"});
        EXPECT_EQ(got, error({Http{502, ""}}));
    }
}

// A 302 must come back as an Http error carrying the redirect's body, and the target handler must
// never run.
TEST(Engines, ARedirectIsNotFollowed) {
    for (Kind kind : {Kind::Google, Kind::DeepL}) {
        // Atomic because handlers run on the server's threads.
        std::atomic<int> followed = 0;
        LoopbackServer server([&](httplib::Server& s) {
            // Registered for both GET and POST so the same server fits either engine.
            auto redirect = [](const httplib::Request&, httplib::Response& res) {
                res.set_redirect("/elsewhere", 302);
                res.set_content("moved", "text/plain");
            };
            auto target = [&](const httplib::Request&, httplib::Response& res) {
                ++followed;
                res.set_content(R"([[["x"]]])", "application/json");
            };
            s.Get(path_of(kind), redirect);
            s.Post(path_of(kind), redirect);
            s.Get("/elsewhere", target);
            s.Post("/elsewhere", target);
        });
        auto got = make_engine(kind, server.base_url(), 5000)->translate({"x", "ja", "en"});
        EXPECT_EQ(got, error({Http{302, "moved"}}));
        EXPECT_EQ(followed.load(), 0);
    }
}

// No request is made, so a dead port and a 1ms timeout are enough.
TEST(Engines, ANameEach) {
    EXPECT_EQ(make_engine(Kind::Google, "http://127.0.0.1:1", 1)->name(), "Google");
    EXPECT_EQ(make_engine(Kind::DeepL, "http://127.0.0.1:1", 1)->name(), "DeepL");
}

// --- Google: request and reply decoding --------------------------------------------

TEST(GoogleEngine, SendsTheQueryInFormEncodingWithItsHeaders) {
    // The raw server records the request line and headers as sent, so exact encoding and header
    // order can be checked.
    RawHttpServer server(
        [](const RawRequest&) { return simple_reply(200, "OK", R"([[["ok"]]])"); });
    auto engine = make_engine(Kind::Google, server.base_url(), 5000);
    // The text mixes leading and trailing spaces, query separators, a plus, a newline, a
    // multi-byte character, '*' and '~'.
    auto got = engine->translate({" a b&c=d+e\nf\xE6\x97\xA5*~ ", "ja", "zh-TW"});
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RawRequest& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    // Parameters go in the order client, sl, tl, dt, q; in q a space becomes '+', '&', '=', '+'
    // and the newline are percent-escaped, the UTF-8 bytes are escaped one by one, '*' stays as it
    // is and '~' becomes %7E.
    EXPECT_EQ(r.target,
              "/translate_a/single?client=gtx&sl=ja&tl=zh-TW&dt=t"
              "&q=+a+b%26c%3Dd%2Be%0Af%E6%97%A5*%7E+");
    // Exactly these three headers in this order, and a GET carries no body.
    EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Host", "Accept", "User-Agent"}));
    EXPECT_EQ(r.values("User-Agent"), std::vector<std::string>{"Mozilla/5.0 (TUVEL-Ruzavodizi)"});
    EXPECT_EQ(r.values("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_TRUE(r.body.empty());
}

// The codes are sent as given, neither trimmed nor checked: "JA " and "klingon" reach the server
// unchanged.
TEST(GoogleEngine, CodesGoOutAsConfigured) {
    LoopbackServer server([](httplib::Server& s) {
        s.Get("/translate_a/single", [](const httplib::Request& req, httplib::Response& res) {
            // Echo what arrived, decoded by the server.
            res.set_content("[[[\"" + req.get_param_value("sl") + "|" + req.get_param_value("tl") +
                                "|" + req.get_param_value("q") + "\"]]]",
                            "application/json");
        });
    });
    auto engine = make_engine(Kind::Google, server.base_url(), 5000);
    auto got = engine->translate({"x y", "JA ", "klingon"});
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, "JA |klingon|x y");
}

// A Google reply is an array whose first element lists segments; the leading string of each
// segment is concatenated without trimming. Segments that are not arrays, or do not start with a
// string, are skipped. A missing or non-array first element is "missing translation segments", and
// an empty join is "no translated text in response". Objects, bare strings, an empty body and 129
// levels of nesting fail as invalid JSON.
TEST(GoogleEngine, ReplyDecoding) {
    struct Case {
        const char* name;
        std::string body;
        TranslateResult expected;
    } cases[] = {
        {"three segments", R"([[["one ","x"],["two, ",null],["three",1,2]],null,"ja"])",
         "one two, three"},
        {"white space around", " \t\r\n[[[\"a\"]]] \n", "a"},
        {"escapes decoded", R"([[["line\nbreak \"q\" \u3042"]]])",
         "line\nbreak \"q\" \xE3\x81\x82"},
        {"segment with a number skipped", R"([[["a"],[7],["b"],null,[],"s",{"x":1},["c"]]])",
         "abc"},
        {"no trimming", R"([[["  spaced  "]]])", "  spaced  "},
        {"invalid UTF-8 replaced",
         "[[[\"a\xFF\xFE"
         "b\"]]]",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
        {"128 levels accepted", "[[[\"deep\"]]," + nested(127, "") + "]", "deep"},
        {"empty array", "[]", error({Parse{"missing translation segments"}})},
        {"first element not an array", R"(["a",[["b"]]])",
         error({Parse{"missing translation segments"}})},
        {"first element null", "[null]", error({Parse{"missing translation segments"}})},
        {"one empty array", "[[]]", error({Parse{"no translated text in response"}})},
        {"only an empty string", R"([[[""]]])", error({Parse{"no translated text in response"}})},
        {"no string pieces", R"([[[1],[null],[],[["x"]]]])",
         error({Parse{"no translated text in response"}})},
        {"object", R"({"sentences":[]})", TranslateResult{}},
        {"bare string", R"("text")", TranslateResult{}},
        {"129 levels", "[[[\"deep\"]]," + nested(128, "") + "]", TranslateResult{}},
        {"empty body", "", TranslateResult{}},
    };
    for (const auto& c : cases) {
        expect_result(translate_against(Kind::Google, {200, c.body}), c.expected, c.name);
    }
}

// --- DeepL: request and reply decoding ---------------------------------------------

TEST(DeepLEngine, SendsItsFiveHeadersInOrderOnceEachAndTheCompactBody) {
    // The reply only has to decode; the test looks at the recorded request.
    RawHttpServer server([](const RawRequest&) {
        return simple_reply(200, "OK", R"({"translations":[{"text":"ok"}]})");
    });
    auto engine = make_engine(Kind::DeepL, server.base_url(), 5000);
    // Covers every JSON short escape, other control bytes, DEL and a multi-byte character in one
    // string.
    std::string text = "say \"hi\"\\\t\n\r\b\f\x01\x1f\x7f \xE3\x81\x82";
    auto got = engine->translate({text, "ja", "en"});
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RawRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/translate");
    // Seven headers in this fixed order, each sent once, Host and Content-Length included.
    EXPECT_EQ(r.header_names(),
              (std::vector<std::string>{"Host", "Authorization", "Content-Type", "User-Agent",
                                        "Accept", "Referer", "Content-Length"}));
    EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{"None"});
    EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.values("User-Agent"),
              std::vector<std::string>{"DeepL/1627620 CFNetwork/3826.500.62.2.1 Darwin/24.4.0"});
    EXPECT_EQ(r.values("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(r.values("Referer"), std::vector<std::string>{"https://www.deepl.com/"});
    EXPECT_EQ(
        r.body,
        "{\"source_lang\":\"JA\",\"target_lang\":\"EN\",\"text\":[\"say \\\"hi\\\"\\\\\\t\\n\\r"
        "\\b\\f\\u0001\\u001f\x7f \xE3\x81\x82\"]}");
}

// request_body is static, so the upper-casing is checked without a server: a full case mapping may
// turn one character into several (the first source here becomes STRASSE), and empty or padded
// codes pass through untrimmed.
TEST(DeepLEngine, CodesAreUpperCasedByTheFullMapping) {
    struct Case {
        std::string_view source, target, body;
    } cases[] = {
        {"ja", "en", R"({"source_lang":"JA","target_lang":"EN","text":["t"]})"},
        {"zh", "ko", R"({"source_lang":"ZH","target_lang":"KO","text":["t"]})"},
        {"pt-br", "en-gb", R"({"source_lang":"PT-BR","target_lang":"EN-GB","text":["t"]})"},
        // One character may become several; no locale takes part (i stays I).
        {"stra\xC3\x9F"
         "e",
         "\xEF\xAC\x81"
         "i",
         R"({"source_lang":"STRASSE","target_lang":"FII","text":["t"]})"},
        {"", " en ", R"({"source_lang":"","target_lang":" EN ","text":["t"]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeepLEngine::request_body({"t", c.source, c.target}), c.body);
    }
}

// A DeepL reply must be an object with a "translations" array; the string "text" of each object
// element is concatenated, other elements are skipped, and a repeated member keeps its last value.
// A top level that is not such an object gives "missing translations array", an empty join gives
// "no translated text in response", and two top-level values fail as invalid JSON.
TEST(DeepLEngine, ReplyDecoding) {
    struct Case {
        const char* name;
        std::string body;
        TranslateResult expected;
    } cases[] = {
        {"two texts joined", R"({"translations":[{"text":"one "},{"text":"two"}]})", "one two"},
        {"other members ignored",
         R"({"x":1,"translations":[{"detected_source_language":"JA","text":"a"}],"y":[]})", "a"},
        {"repeated member keeps the last", R"({"translations":[{"text":"first","text":"last"}]})",
         "last"},
        {"elements without text skipped",
         R"({"translations":[1,{"t":"x"},{"text":2},{"text":"b"},null,"s"]})", "b"},
        {"escapes decoded", R"({"translations":[{"text":"\u3042\n\"q\""}]})",
         "\xE3\x81\x82\n\"q\""},
        {"invalid UTF-8 replaced", "{\"translations\":[{\"text\":\"\xC0z\"}]}", "\xEF\xBF\xBDz"},
        {"empty array", R"({"translations":[]})", error({Parse{"no translated text in response"}})},
        {"text a number", R"({"translations":[{"text":5}]})",
         error({Parse{"no translated text in response"}})},
        {"empty text", R"({"translations":[{"text":""}]})",
         error({Parse{"no translated text in response"}})},
        {"a JSON array", R"([{"text":"a"}])", error({Parse{"missing translations array"}})},
        {"no translations", R"({"message":"x"})", error({Parse{"missing translations array"}})},
        {"translations an object", R"({"translations":{"text":"a"}})",
         error({Parse{"missing translations array"}})},
        {"a bare string", R"("a")", error({Parse{"missing translations array"}})},
        {"not JSON", "nope", TranslateResult{}},
        {"two values", "{} {}", TranslateResult{}},
    };
    for (const auto& c : cases) {
        expect_result(translate_against(Kind::DeepL, {200, c.body}), c.expected, c.name);
    }
}

// --- Sharing ------------------------------------------------------------------------

TEST(Engines, ConcurrentCallsOnOneEngineRunSideBySide) {
    // The handler lets no reply go until every request has arrived: the test only
    // passes when the calls are in flight at the same time on the one engine.
    constexpr int calls = 4;
    // Shared by the handler threads; arrived counts the requests seen so far.
    std::mutex mutex;
    std::condition_variable arrived_cv;
    int arrived = 0;
    LoopbackServer server([&](httplib::Server& s) {
        s.Get("/translate_a/single", [&](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex);
            ++arrived;
            arrived_cv.notify_all();
            // wait_for returns false after 10s if fewer than calls requests came in; the reply is
            // then marked "alone:", so the test fails on visible text rather than hanging.
            bool all = arrived_cv.wait_for(lock, 10s, [&] { return arrived >= calls; });
            res.set_content(
                "[[[\"" + std::string(all ? "t:" : "alone:") + req.get_param_value("q") + "\"]]]",
                "application/json");
        });
    });
    // 20000ms is longer than the handler's 10s wait, so the engine cannot time out first.
    auto engine = make_engine(Kind::Google, server.base_url(), 20000);
    std::vector<std::future<TranslateResult>> results;
    std::vector<std::string> texts;
    for (int i = 0; i < calls; ++i)
        texts.push_back("n" + std::to_string(i));
    for (int i = 0; i < calls; ++i) {
        // launch::async puts each call on its own thread; texts outlives every future, so
        // capturing it by reference holds.
        results.push_back(std::async(std::launch::async, [&, i] {
            return engine->translate({texts[i], "ja", "en"});
        }));
    }
    for (int i = 0; i < calls; ++i) {
        auto got = results[i].get();
        ASSERT_TRUE(got.has_value()) << got.error().display();
        // Each result must carry its own input, so replies are not mixed up between calls.
        EXPECT_EQ(*got, "t:n" + std::to_string(i));
    }
}

// The 300ms delay keeps the request in flight while the test drops its own reference, so the
// lambda's copy is the engine's only holder.
TEST(Engines, ARequestKeepsItsEngineAliveAfterTheLastOtherHolderLetsGo) {
    LoopbackServer server([](httplib::Server& s) {
        s.Get("/translate_a/single", reply_with({200, R"([[["late"]]])", 300ms}));
    });
    auto engine = make_engine(Kind::Google, server.base_url(), 5000);
    std::weak_ptr<TranslationEngine> watch = engine;
    auto running = std::async(std::launch::async, [copy = engine] {
        return copy->translate({"x", "ja", "en"});
    });
    engine.reset();  // the state's reference replaced
    auto got = running.get();
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, "late");
    // Once the result is taken, the test expects no holder of the engine to remain.
    EXPECT_TRUE(watch.expired());
}

// --- build_engine -------------------------------------------------------------------

TEST(BuildEngine, ChoosesByExactNameAndLogsTheFallback) {
    // Only the exact names "google" and "deepl" choose an engine; any other name, whether it
    // differs in case, has a trailing space or is empty, falls back to Google and logs one stderr
    // line quoting it with quote, backslash, tab, CR and LF escaped. Each engine takes the timeout
    // from its own config section, 1111 for Google and 2222 for DeepL.
    struct Case {
        std::string engine;
        std::string_view name;
        std::uint64_t timeout;
        std::string log;
    } cases[] = {
        {"google", "Google", 1111, ""},
        {"deepl", "DeepL", 2222, ""},
        {"Google", "Google", 1111,
         "[commands] unknown engine \"Google\", falling back to Google\n"},
        {"DeepL", "Google", 1111, "[commands] unknown engine \"DeepL\", falling back to Google\n"},
        {"deepl ", "Google", 1111,
         "[commands] unknown engine \"deepl \", falling back to Google\n"},
        {"gpt", "Google", 1111, "[commands] unknown engine \"gpt\", falling back to Google\n"},
        {"local", "Google", 1111, "[commands] unknown engine \"local\", falling back to Google\n"},
        {"", "Google", 1111, "[commands] unknown engine \"\", falling back to Google\n"},
        {"a\"b\\c\td\r\n", "Google", 1111,
         "[commands] unknown engine \"a\\\"b\\\\c\\td\\r\\n\", falling back to Google\n"},
    };
    for (const auto& c : cases) {
        Config config;
        config.engine = c.engine;
        config.google.timeout_ms = 1111;
        config.deepl.timeout_ms = 2222;
        // Collects what build_engine writes to stderr; finish returns it.
        StderrCapture capture;
        std::shared_ptr<TranslationEngine> engine = build_engine(config);
        std::string log = capture.finish();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->name(), c.name) << c.engine;
        EXPECT_EQ(log, c.log) << c.engine;
        // timeout_ms is reached through the concrete type; an engine of neither type fails the
        // row.
        if (auto* google = dynamic_cast<GoogleEngine*>(engine.get()))
            EXPECT_EQ(google->timeout_ms(), c.timeout) << c.engine;
        else if (auto* deepl = dynamic_cast<DeepLEngine*>(engine.get()))
            EXPECT_EQ(deepl->timeout_ms(), c.timeout) << c.engine;
        else
            ADD_FAILURE() << "unknown engine type for " << c.engine;
    }
}

TEST(BuildEngineDeathTest, AClientThatCannotBeBuiltEndsTheProcess) {
    // The threadsafe style runs the death check in a freshly started copy of the test binary,
    // which copes with threads left by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The anchored pattern requires stderr to be exactly this one line, and the exit code must be
    // 101.
    EXPECT_EXIT(fail_engine_build("out of memory"), testing::ExitedWithCode(101),
                "^Failed to build HTTP client: out of memory\n$");
}

}  // namespace
