/*
 * Runs HTTP exchanges through libcurl for a Client whose State owns one share handle and a pool of
 * idle easy handles. create initializes libcurl once per process, then the share handle with a
 * mutex per kind of shared data; get and post only build the URL for State::perform. perform
 * checks and builds the header list, borrows a handle, sets its options, runs the transfer and
 * returns the handle, reset, to the pool on every way out. Whether a failure still yields a
 * Response depends on whether the final header block arrived.
 */
#include "support/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <utility>
#include <vector>

#include "support/handle.h"
#include "support/text.h"

namespace support::http {

namespace {

// Idle connections one client keeps for reuse, as many as requests may run at once.
constexpr long k_max_idle_connections = 64;

// The one place where libcurl's result codes become ours.
Error error_from_curl(CURLcode code, std::string_view detail) {
    ErrorKind kind = ErrorKind::Other;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            kind = ErrorKind::Timeout;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = ErrorKind::Resolve;
            break;
        case CURLE_COULDNT_CONNECT:
            kind = ErrorKind::Connect;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            kind = ErrorKind::Tls;
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_BAD_CONTENT_ENCODING:
            kind = ErrorKind::Transfer;
            break;
        case CURLE_FAILED_INIT:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_UNKNOWN_OPTION:
            kind = ErrorKind::Setup;
            break;
        default:
            break;
    }
    // The message is libcurl's fixed text for the code, then ": " and the error-buffer detail when
    // there is one; an empty detail adds nothing.
    std::string message = curl_easy_strerror(code);
    if (!detail.empty()) {
        message += ": ";
        message += detail;
    }
    return Error{kind, std::move(message)};
}

Error setup_error(std::string_view what) {
    return Error{ErrorKind::Setup, std::string(what)};
}

// libcurl keeps its own global state; it is set up once for the process.
const std::expected<void, Error>& global_init() {
    // A function-local static is initialized once even when several threads call create together;
    // its result, a failure included, is kept, so later calls return the same error without
    // retrying curl_global_init.
    static const std::expected<void, Error> result = []() -> std::expected<void, Error> {
        CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (code != CURLE_OK)
            return std::unexpected(error_from_curl(code, "global init"));
        return {};
    }();
    return result;
}

using EasyHandle = support::Handle<CURL*, curl_easy_cleanup>;
using ShareHandle = support::Handle<CURLSH*, curl_share_cleanup>;
using HeaderList = support::Handle<curl_slist*, curl_slist_free_all>;

// The bytes form_urlencode leaves unchanged; '~' is not among them, so it comes out as "%7E".
bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// ASCII-only case folding for header names: "content-type" equals "Content-Type", while bytes
// outside A-Z must match exactly.
bool names_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Tells perform that the caller set a header itself, so no suppressing empty header of that name
// is appended.
bool has_header(std::span<const Header> headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& h) { return names_equal(h.name, name); });
}

// What one exchange collects while libcurl runs it.
struct Exchange {
    CURL* handle = nullptr;
    std::string body;
    bool headers_done = false;  // the final (non-1xx) header block has ended
};

// Returning the full count tells libcurl every byte was taken; any other value aborts the transfer
// with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->body.append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line, terminator included, so a bare line break marks the end
// of one block.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &code);
        // 1xx blocks (100 Continue) precede the real reply.
        if (code >= 200)
            exchange->headers_done = true;
    }
    return size * count;
}

}  // namespace

// Kept on the heap behind unique_ptr so its address stays fixed when a Client is moved, because
// the share handle holds that address as its lock callbacks' user data.
struct Client::State {
    std::string base_url;
    std::uint64_t timeout_ms = 0;
    // One lock per kind of shared data, as libcurl asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ShareHandle share;

    // libcurl passes the kind of data to guard; each kind indexes its own mutex, so DNS and
    // connection-cache work do not wait on each other.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<State*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<State*>(user)->locks[static_cast<size_t>(data)].unlock();
    }

    // Easy handles between requests, reset: a fresh one per request costs more than the
    // whole exchange with a local server. Declared after `share` so they are cleaned up
    // before it.
    mutable std::mutex idle_mutex;
    mutable std::vector<EasyHandle> idle;

    // Takes the most recently returned handle when the pool has one; otherwise creates one outside
    // the lock. A handle whose share cannot be attached is emptied, which perform reports as a
    // failed init.
    EasyHandle acquire() const {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                EasyHandle handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        EasyHandle handle(curl_easy_init());
        // A reset keeps the share, so it is attached once per handle.
        if (handle && curl_easy_setopt(handle.get(), CURLOPT_SHARE, share.get()) != CURLE_OK)
            handle.reset();
        return handle;
    }

    // The reset runs before the lock is taken; once the pool holds 64 handles the extra one is not
    // kept and is cleaned up when `handle` goes out of scope.
    void release(EasyHandle handle) const {
        // Drops every option, among them pointers into the finished request.
        curl_easy_reset(handle.get());
        std::lock_guard lock(idle_mutex);
        if (idle.size() < static_cast<size_t>(k_max_idle_connections))
            idle.push_back(std::move(handle));
    }

    std::expected<Response, Error> perform(std::string url, std::span<const Header> headers,
                                           const std::string_view* post_body) const;
};

// Each failure returns before a Client exists; the unique_ptr then frees the State, and its
// ShareHandle cleans up the share.
std::expected<Client, Error> Client::create(std::string base_url, std::uint64_t timeout_ms) {
    if (auto& init = global_init(); !init)
        return std::unexpected(init.error());
    auto state = std::make_unique<State>();
    state->base_url = std::move(base_url);
    state->timeout_ms = timeout_ms;
    state->share.reset(curl_share_init());
    if (!state->share)
        return std::unexpected(setup_error("cannot create the share handle"));
    CURLSH* share = state->share.get();
    for (curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (CURLSHcode code = curl_share_setopt(share, CURLSHOPT_SHARE, data); code != CURLSHE_OK)
            return std::unexpected(setup_error(curl_share_strerror(code)));
    }
    // The user data is the State's heap address, which lock and unlock cast back to reach the
    // mutexes.
    if (curl_share_setopt(share, CURLSHOPT_USERDATA, state.get()) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &State::lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock) != CURLSHE_OK)
        return std::unexpected(setup_error("cannot set the share handle's locks"));
    return Client(std::move(state));
}

Client::Client(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::uint64_t Client::timeout_ms() const {
    return m_state->timeout_ms;
}
const std::string& Client::base_url() const {
    return m_state->base_url;
}

std::expected<Response, Error> Client::get(std::string_view path, std::span<const QueryPair> query,
                                           std::span<const Header> headers) const {
    std::string url = m_state->base_url;
    url += path;
    if (!query.empty()) {
        url += '?';
        url += form_encode(query);
    }
    return m_state->perform(std::move(url), headers, nullptr);
}

// The body's address marks the request as a POST; the view stays valid for the whole call while
// libcurl reads it during the transfer.
std::expected<Response, Error> Client::post(std::string_view path, std::span<const Header> headers,
                                            std::string_view body) const {
    std::string url = m_state->base_url;
    url += path;
    return m_state->perform(std::move(url), headers, &body);
}

std::expected<Response, Error> Client::State::perform(std::string url,
                                                      std::span<const Header> headers,
                                                      const std::string_view* post_body) const {
    // libcurl reads a timeout of 0 as "no limit"; ours means the time is up at once.
    if (timeout_ms == 0)
        return std::unexpected(error_from_curl(CURLE_OPERATION_TIMEDOUT, ""));

    // curl_slist_append returns the list's head, the same pointer once the list is non-empty, so
    // releasing first keeps reset from freeing the list it takes back; on failure the old list
    // stays owned and is freed on return.
    HeaderList list;
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown)
            return false;
        (void)list.release();
        list.reset(grown);
        return true;
    };
    for (const Header& header : headers) {
        // A line break would end the header line early and start another, and a colon in the name
        // would move the split between name and value; each is refused before any handle is taken.
        if (header.name.empty() || has_line_break(header.name) || has_line_break(header.value) ||
            header.name.find(':') != std::string_view::npos)
            return std::unexpected(setup_error("invalid header"));
        std::string line(header.name);
        // "Name:" alone would remove the header; "Name;" sends it with an empty value.
        line += header.value.empty() ? ";" : ": ";
        line += header.value;
        if (!append(line))
            return std::unexpected(error_from_curl(CURLE_OUT_OF_MEMORY, ""));
    }
    if (post_body) {
        // Suppress what libcurl would add to a POST on its own.
        if (!has_header(headers, "Content-Type") && !append("Content-Type:"))
            return std::unexpected(error_from_curl(CURLE_OUT_OF_MEMORY, ""));
        if (!has_header(headers, "Expect") && !append("Expect:"))
            return std::unexpected(error_from_curl(CURLE_OUT_OF_MEMORY, ""));
    }

    // Taken only after the header list is complete, so a rejected header never touches the pool.
    EasyHandle easy = acquire();
    if (!easy)
        return std::unexpected(error_from_curl(CURLE_FAILED_INIT, ""));
    // Back to the idle list on every way out, after the request's own state is gone.
    struct Return {
        const State* state;
        EasyHandle& handle;
        // After the move `easy` is empty, so its own destructor releases nothing.
        ~Return() { state->release(std::move(handle)); }
    } give_back{this, easy};
    CURL* h = easy.get();
    Exchange exchange;
    exchange.handle = h;
    // libcurl writes its detail text here; zeroed so a failure without detail leaves it empty and
    // error_from_curl adds no ": ".
    char detail[CURL_ERROR_SIZE] = {};
    // CURLOPT_TIMEOUT_MS takes a long, so larger values are clamped to LONG_MAX milliseconds.
    long timeout = timeout_ms > static_cast<std::uint64_t>(LONG_MAX)
                       ? LONG_MAX
                       : static_cast<long>(timeout_ms);

    // The && chain stops at the first option libcurl refuses; whatever was set is dropped again by
    // the reset in release.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout) == CURLE_OK &&
              // The limit of the shared connection cache: kept at its default of 5,
              // concurrent requests would close each other's idle connections.
              curl_easy_setopt(h, CURLOPT_MAXCONNECTS, k_max_idle_connections) == CURLE_OK &&
              // Several threads run requests; signals cannot serve as their timers.
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
              (!list || curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK);
    if (ok && post_body) {
        // With the size given, libcurl does not measure the body with strlen, so NUL bytes in it
        // are sent too.
        ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(post_body->size())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data()) == CURLE_OK;
    }
    if (!ok)
        return std::unexpected(setup_error("cannot set up the request"));

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Example: a timeout while a 200 reply's body arrives gives a Response with status 200 and a
    // Timeout error as body; a timeout while connecting gives the error alone.
    if (code != CURLE_OK) {
        Error error = error_from_curl(code, detail);
        if (!exchange.headers_done)
            return std::unexpected(std::move(error));
        return Response{static_cast<std::uint16_t>(status), std::unexpected(std::move(error))};
    }
    // A status outside 0..65535 cannot fit the uint16_t field and is reported as a Setup error.
    if (status < 0 || status > 65535)
        return std::unexpected(setup_error("invalid status"));
    return Response{static_cast<std::uint16_t>(status), text::utf8_lossy(exchange.body)};
}

// Example: "a b~" becomes "a+b%7E"; empty input gives the empty string.
std::string form_urlencode(std::string_view bytes) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high four bits pick the first hex digit and the low four the second, so byte
            // 0x26 ('&') becomes "%26".
            out += k_hex[c >> 4];
            out += k_hex[c & 0xF];
        }
    }
    return out;
}

// Example: ("q", "a&b") and ("n", "") give "q=a%26b&n="; an empty span gives "", for which get
// adds no "?".
std::string form_encode(std::span<const QueryPair> pairs) {
    std::string out;
    for (const QueryPair& pair : pairs) {
        if (!out.empty())
            out += '&';
        out += form_urlencode(pair.name);
        out += '=';
        out += form_urlencode(pair.value);
    }
    return out;
}

}  // namespace support::http
