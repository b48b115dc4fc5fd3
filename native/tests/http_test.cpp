/*
 * Tests support::http::Client and its form encoders against RawHttpServer, a local server that
 * records every raw request and answers with scripted replies whose pieces can be delayed. A call
 * returns an error of some ErrorKind when no usable response arrives. A response that does arrive
 * carries its status and a body that is itself either text or an error. server.requests() and
 * server.connections() let tests check exactly what was sent and how many connections were opened.
 */
#include "support/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http_server.h"

namespace {

using namespace std::chrono_literals;
using support::http::Client;
using support::http::ErrorKind;
using support::http::Header;
using support::http::QueryPair;
using test_support::RawHttpServer;
using test_support::RawReply;
using test_support::RawRequest;
using test_support::simple_reply;

// Creates a client for the server's base URL with a timeout in milliseconds, 5000 by default.
// EXPECT_TRUE records a failure if creation is refused.
Client make_client(const RawHttpServer& server, std::uint64_t timeout_ms = 5000) {
    auto client = Client::create(server.base_url(), timeout_ms);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

// Returns a handler that answers every request the same way. The lambda copies status, body and
// extra, so it does not depend on the caller's strings. extra is raw header text whose lines end
// in CRLF.
RawHttpServer::Handler answer(int status, std::string body, std::string extra = "") {
    return [=](const RawRequest&) { return simple_reply(status, "X", body, extra); };
}

// Letters, digits and * - . _ pass through, and a space becomes +. Every other byte becomes %XX
// with uppercase hex, including ~, / and each byte of a multi-byte character. The last case shows
// that NUL and 0xFF are handled by length, not as C strings.
TEST(FormUrlencode, EncodesAsTheFormSerializer) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {"gtx", "gtx"},
        {"AZaz09*-._", "AZaz09*-._"},
        {"a b", "a+b"},
        {"&=+", "%26%3D%2B"},
        {"line\nbreak\r\t", "line%0Abreak%0D%09"},
        {"~/?#%", "%7E%2F%3F%23%25"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "%E6%97%A5%E6%9C%AC"},
        {std::string_view("\0\xff", 2), "%00%FF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::http::form_urlencode(c.in), c.out) << c.in;
}

// Pairs are joined with & in the given order, with names and values encoded by form_urlencode. An
// empty value still writes its =, and no pairs give an empty string.
TEST(FormEncode, JoinsPairsInOrder) {
    QueryPair pairs[] = {{"client", "gtx"}, {"sl", "ja"}, {"q", "a&b=c"}, {"e", ""}};
    EXPECT_EQ(support::http::form_encode(pairs), "client=gtx&sl=ja&q=a%26b%3Dc&e=");
    EXPECT_EQ(support::http::form_encode({}), "");
}

TEST(HttpClient, GetSendsTheQueryAndHeadersWithTheDefaultAccept) {
    RawHttpServer server(answer(200, "ok"));
    Client client = make_client(server);
    QueryPair query[] = {{"q", "a b&c"}, {"x", "1"}};
    Header headers[] = {{"User-Agent", "Agent/1"}};
    auto response = client.get("/path/x", query, headers);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.value(), "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/path/x?q=a+b%26c&x=1");
    EXPECT_EQ(requests[0].header_names(),
              (std::vector<std::string>{"Host", "Accept", "User-Agent"}));
    EXPECT_EQ(requests[0].values("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(requests[0].values("User-Agent"), std::vector<std::string>{"Agent/1"});
    EXPECT_EQ(requests[0].values("Host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
}

// A caller-supplied Accept is the only Accept sent, and an empty query leaves the target without a
// ?.
TEST(HttpClient, AnAcceptOfTheCallerReplacesTheDefault) {
    RawHttpServer server(answer(200, ""));
    Client client = make_client(server);
    Header headers[] = {{"Accept", "text/plain"}};
    ASSERT_TRUE(client.get("/", {}, headers).has_value());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/");
    EXPECT_EQ(requests[0].values("Accept"), std::vector<std::string>{"text/plain"});
}

// For POST the client adds only Host before the caller's headers and Content-Length after them.
// The exact header list shows that no Expect header was added. The 2 MiB body must arrive byte for
// byte.
TEST(HttpClient, PostSendsExactlyTheGivenHeadersInOrderAndTheBody) {
    RawHttpServer server(answer(200, "done"));
    Client client = make_client(server);
    Header headers[] = {{"Authorization", "None"},
                        {"Content-Type", "application/json"},
                        {"User-Agent", "Agent/2"},
                        {"Accept", "*/*"},
                        {"Referer", "https://example.org/"}};
    // Large enough that a client could be tempted to ask for "100 Continue".
    std::string body = "{\"a\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}";
    auto response = client.post("/v1/t", headers, body);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body.value(), "done");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RawRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/t");
    EXPECT_EQ(r.header_names(),
              (std::vector<std::string>{"Host", "Authorization", "Content-Type", "User-Agent",
                                        "Accept", "Referer", "Content-Length"}));
    EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.values("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(r.values("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
    EXPECT_EQ(r.body, body);
}

// With no Content-Type among the caller's headers, none is added for the body and no Expect is
// sent. A header with an empty value is still sent, with that empty value.
TEST(HttpClient, PostWithoutContentTypeSendsNoneOfTheLibrarysOwn) {
    RawHttpServer server(answer(200, ""));
    Client client = make_client(server);
    Header headers[] = {{"X-Empty", ""}};
    ASSERT_TRUE(client.post("/", headers, "raw").has_value());
    auto r = server.requests().at(0);
    EXPECT_TRUE(r.values("Content-Type").empty());
    EXPECT_TRUE(r.values("Expect").empty());
    EXPECT_EQ(r.values("X-Empty"), std::vector<std::string>{""});
    EXPECT_EQ(r.body, "raw");
}

// Every status, redirects with a Location header included, comes back as a response, and exactly
// one request reaches the server. The 301 points at port 1 on loopback, so following it would have
// failed the call.
TEST(HttpClient, StatusesOtherThan200ComeBackWithTheirBodyAndRedirectsAreNotFollowed) {
    struct Case {
        int status;
        std::string body, extra;
    } cases[] = {
        {204, "", ""},
        {302, "moved", "Location: /elsewhere\r\n"},
        {301, "", "Location: http://127.0.0.1:1/\r\n"},
        {429, "{\"error\":\"slow down\"}", "Content-Type: application/json\r\n"},
        {500, "", ""},
    };
    for (const auto& c : cases) {
        RawHttpServer server(answer(c.status, c.body, c.extra));
        Client client = make_client(server);
        auto response = client.get("/", {}, {});
        ASSERT_TRUE(response.has_value()) << c.status;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body.value(), c.status == 204 ? "" : c.body);
        EXPECT_EQ(server.requests().size(), 1u) << c.status;
    }
}

// The reply declares a non-UTF-8 charset, but the body is decoded as UTF-8 anyway. Each invalid or
// cut-off sequence becomes one replacement character, and the complete sequence at the end passes
// through unchanged.
TEST(HttpClient, BodyIsDecodedAsUtf8WithReplacementCharacters) {
    RawHttpServer server(answer(200,
                                "a\xff"
                                "b\xE6\x97"
                                "c\xE6\x97\xA5",
                                "Content-Type: text/plain; charset=latin1\r\n"));
    Client client = make_client(server);
    auto response = client.get("/", {}, {});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body.value(),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c\xE6\x97\xA5");
}

// The reply is held back 600 ms against a 100 ms timeout, so no status line arrives in time. The
// whole call fails with kind Timeout and a message that says so.
TEST(HttpClient, ASlowReplyIsATimeout) {
    RawHttpServer server([](const RawRequest&) {
        RawReply reply = simple_reply(200, "OK", "late");
        reply.steps[0].delay = 600ms;
        return reply;
    });
    Client client = make_client(server, 100);
    auto response = client.get("/", {}, {});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
    EXPECT_NE(response.error().message.find("Timeout"), std::string::npos)
        << response.error().message;
}

// A timeout of zero fails both GET and POST before any connection opens, which the server's
// connection count of zero confirms.
TEST(HttpClient, ZeroTimeoutFailsAtOnceWithoutSending) {
    RawHttpServer server(answer(200, "never"));
    Client client = make_client(server, 0);
    auto response = client.get("/", {}, {});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
    auto posted = client.post("/", {}, "x");
    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(server.connections(), 0);
}

// The headers and three of the ten promised body bytes arrive at once, and the rest only after 800
// ms against a 200 ms timeout. The call still succeeds with status 200, and only the body holds
// the Timeout error.
TEST(HttpClient, TimeoutWhileTheBodyArrivesIsABodyFailure) {
    RawHttpServer server([](const RawRequest&) {
        return RawReply{
            {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, {800ms, "defghij"}}, false};
    });
    Client client = make_client(server, 200);
    auto response = client.get("/", {}, {});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    ASSERT_FALSE(response->body.has_value());
    EXPECT_EQ(response->body.error().kind, ErrorKind::Timeout);
}

// The reply promises ten body bytes but sends only three. The 503 status still comes back, while
// the body fails with kind Transfer.
TEST(HttpClient, ABodyCutShortIsABodyFailure) {
    RawHttpServer server([](const RawRequest&) {
        return RawReply{{{0ms, "HTTP/1.1 503 Busy\r\nContent-Length: 10\r\n\r\nabc"}}, true};
    });
    Client client = make_client(server);
    auto response = client.get("/", {}, {});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 503);
    ASSERT_FALSE(response->body.has_value());
    EXPECT_EQ(response->body.error().kind, ErrorKind::Transfer);
}

// The zeroed address has port 0, so bind picks a free loopback port, which getsockname then reads
// back into addr.
TEST(HttpClient, NoListenerIsAConnectFailure) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // bound, never listened: the port refuses connections
    auto client = Client::create("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 5000);
    ASSERT_TRUE(client.has_value());
    auto response = client->get("/", {}, {});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Connect);
    EXPECT_FALSE(response.error().message.empty());
}

// A reply that is not HTTP fails the whole call with a described error whose kind is anything but
// Timeout; the exact kind is not fixed here.
TEST(HttpClient, AGarbledReplyIsAFailureWithADescription) {
    RawHttpServer server([](const RawRequest&) {
        return RawReply{{{0ms, "NOT HTTP AT ALL\r\n\r\n"}}, true};
    });
    Client client = make_client(server);
    auto response = client.get("/", {}, {});
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().kind, ErrorKind::Timeout);
    EXPECT_FALSE(response.error().message.empty());
}

// A CR LF in a header value would start a second header on the wire. The client refuses it with
// kind Setup and opens no connection.
TEST(HttpClient, HeadersWithLineBreaksAreRefusedUnsent) {
    RawHttpServer server(answer(200, ""));
    Client client = make_client(server);
    Header injected[] = {{"X-A", "v\r\nX-Injected: 1"}};
    auto response = client.get("/", {}, injected);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Setup);
    EXPECT_EQ(server.connections(), 0);
}

// Ten sequential calls on one client open a single connection, so the client keeps that connection
// open between calls.
TEST(HttpClient, SequentialRequestsReuseOneConnection) {
    RawHttpServer server(answer(200, "ok"));
    Client client = make_client(server);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(client.get("/", {}, {}).has_value());
    EXPECT_EQ(server.requests().size(), 10u);
    EXPECT_EQ(server.connections(), 1);
}

// Eight threads each make ten calls on one shared client, and every call must succeed. The 5 ms
// delay makes calls overlap, so several connections may open.
TEST(HttpClient, ConcurrentRequestsShareTheConnectionCache) {
    RawHttpServer server([](const RawRequest&) {
        RawReply reply = simple_reply(200, "OK", "ok");
        reply.steps[0].delay = 5ms;
        return reply;
    });
    Client client = make_client(server);
    constexpr int threads = 8, rounds = 10;
    std::vector<std::thread> workers;
    // Atomic because all workers increment it at the same time.
    std::atomic<int> ok = 0;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                auto r = client.get("/", {}, {});
                if (r && r->status == 200 && r->body.value_or("") == "ok")
                    ++ok;
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(ok.load(), threads * rounds);
    // Never more connections than requests in flight at once.
    EXPECT_LE(server.connections(), threads);
}

// Two clients on one server open two connections, so each client keeps its own connection cache.
TEST(HttpClient, ClientsDoNotShareConnections) {
    RawHttpServer server(answer(200, "ok"));
    Client a = make_client(server);
    Client b = make_client(server);
    ASSERT_TRUE(a.get("/", {}, {}).has_value());
    ASSERT_TRUE(b.get("/", {}, {}).has_value());
    EXPECT_EQ(server.connections(), 2);
}

}  // namespace
