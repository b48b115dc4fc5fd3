#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// A small HTTP client over libcurl: one client per user (each translation engine owns
// one), safe for any number of concurrent requests from any threads, which share its
// connection, name-resolution and TLS-session caches.
namespace support::http {

// What kind of failure ended an exchange.
enum class ErrorKind {
    Timeout,   // the client's total timeout ran out
    Resolve,   // the host name could not be resolved
    Connect,   // no connection could be made
    Tls,       // the TLS handshake or the peer's certificate failed
    Transfer,  // the connection failed while sending or receiving
    Setup,     // the request could not be set up (bad address, no memory, bad header)
    Other,
};

// A failure: its kind and the client's description (English, for people).
struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    bool operator==(const Error&) const = default;
};

// One request header, borrowed for the call. Sent as "name: value".
struct Header {
    std::string_view name;
    std::string_view value;
};

// One name/value pair of a query, borrowed for the call.
struct QueryPair {
    std::string_view name;
    std::string_view value;
};

// A reply whose status line and headers arrived.
struct Response {
    std::uint16_t status = 0;
    // The whole body decoded as UTF-8, every invalid sequence replaced by U+FFFD
    // whatever character set the headers name; or why it could not be read to its end
    // (the total timeout running out while the body arrives included).
    std::expected<std::string, Error> body;
};

// The client. Requests go to the base address given at creation followed by a path.
// Only the total timeout is configured: redirects are not followed (a 3xx comes back
// as a Response), no cookie is kept, and "Accept: */*" is sent on every request that
// sets no "Accept" of its own. Moving is allowed while no request runs; all const
// members may run concurrently.
class Client {
  public:
    // `base_url`: scheme, host and optional port with no trailing slash, e.g.
    // "https://example.org" or "http://127.0.0.1:8080". `timeout_ms` bounds each whole
    // exchange, from connecting until the body has been read; 0 is a zero timeout that
    // fails every request at once, never "no limit". Fails (Setup) when the library or
    // the shared caches cannot be set up.
    static std::expected<Client, Error> create(std::string base_url, std::uint64_t timeout_ms);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // GET base_url + path + "?" + the query form-encoded (see form_encode; no "?" for
    // an empty query), with `headers` in the order given. Failure: no reply came
    // (nothing, or not a whole status line and header block, before the failure).
    std::expected<Response, Error> get(std::string_view path, std::span<const QueryPair> query,
                                       std::span<const Header> headers) const;

    // POST base_url + path with `body` as it is and exactly `headers`, in the order
    // given, each once: the client adds no "Content-Type", "Accept" or "Expect" of its
    // own when they are given ("Host" and "Content-Length" come from the protocol).
    std::expected<Response, Error> post(std::string_view path, std::span<const Header> headers,
                                        std::string_view body) const;

    std::uint64_t timeout_ms() const;
    const std::string& base_url() const;

  private:
    struct State;
    explicit Client(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// application/x-www-form-urlencoded serialization of one name or value: ASCII letters,
// digits and "*-._" unchanged, a space as "+", every other byte as "%XX" (upper case).
std::string form_urlencode(std::string_view bytes);

// The pairs serialized as name=value joined by "&", in the order given.
std::string form_encode(std::span<const QueryPair> pairs);

}  // namespace support::http
