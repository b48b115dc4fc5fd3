/*
 * Implements the raw test server: the constructor binds a loopback socket on a port the system
 * picks and starts an acceptor thread, which gives each accepted descriptor its own serving
 * thread. A serving thread reads requests one after another from a byte buffer, parses each head
 * by hand, calls the handler, records the request and writes the reply steps in order. The
 * destructor sets the stop flag, shuts the listening socket, shuts every connection still open and
 * joins all threads. One mutex guards the recorded requests, the open descriptor list and the
 * thread list.
 */
#include "raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace {

// Lengths are compared first, so strings of different sizes are unequal without a scan; bytes go
// through unsigned char because tolower of a negative char is undefined.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// send may write only part of the bytes, so the loop drops what was sent and retries; MSG_NOSIGNAL
// makes a write to a closed peer return an error instead of raising SIGPIPE.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// Duplicates are kept: two "Accept" lines give "Accept" twice.
std::vector<std::string> RawRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers)
        names.push_back(name);
    return names;
}

// The match ignores case, so asking for "content-length" finds "Content-Length"; an absent header
// gives an empty vector.
std::vector<std::string> RawRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (iequals(n, name))
            out.push_back(v);
    }
    return out;
}

// Each extra header must end with its own CRLF, because the text goes in as is before the blank
// line; simple_reply(200, "OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi" as
// one undelayed step that keeps the connection open.
RawReply simple_reply(int status, std::string_view reason, std::string_view body,
                      std::string_view extra_headers) {
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += extra_headers;
    bytes += "\r\n";
    bytes += body;
    return RawReply{{ReplyStep{{}, std::move(bytes)}}, false};
}

RawHttpServer::RawHttpServer(Handler handler) : m_handler(std::move(handler)) {
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listen_fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reports.
    addr.sin_port = 0;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen_fd, 64) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // The acceptor starts last, after m_port is known, so base_url is right once the constructor
    // returns.
    m_acceptor = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
    // The flag is set before the shutdown, so a connection accepted in between is closed by the
    // accept loop rather than served.
    m_stopping = true;
    ::shutdown(m_listen_fd, SHUT_RDWR);
    // Once the acceptor has joined, m_threads no longer grows, so the join loop below can walk it
    // without the lock.
    m_acceptor.join();
    ::close(m_listen_fd);
    {
        std::lock_guard lock(m_mutex);
        // Shut down rather than closed: this wakes a serving thread blocked in recv, and that
        // thread closes its own descriptor.
        for (int fd : m_open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : m_threads)
        t.join();
}

std::string RawHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

// Returns a copy taken under the lock, since serving threads keep appending.
std::vector<RawRequest> RawHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawHttpServer::accept_loop() {
    for (;;) {
        int fd = ::accept(m_listen_fd, nullptr, nullptr);
        // Accept fails once the destructor has shut down the listening socket, which ends the
        // loop.
        if (fd < 0)
            return;  // shut down
        if (m_stopping) {
            ::close(fd);
            return;
        }
        // Counted on accept, so a connection that never sends a request still counts.
        ++m_connections;
        std::lock_guard lock(m_mutex);
        m_open_fds.push_back(fd);
        // The descriptor and its thread are added under the same lock, so the destructor sees
        // every connection it must wake.
        m_threads.emplace_back([this, fd] { serve(fd); });
    }
}

// The buffer carries bytes beyond one request into the next pass, so a pipelined request after a
// body is not lost; any read failure, short body, failed write, stop or reply.close ends the
// connection.
void RawHttpServer::serve(int fd) {
    std::string buffer;
    char chunk[8192];
    auto fill = [&]() {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    };
    for (;;) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                goto done;
        }
        {
            RawRequest request;
            request.head = buffer.substr(0, end);
            // Removes the head and the four bytes of the blank line, so the buffer starts at the
            // body.
            buffer.erase(0, end + 4);
            size_t line_end = request.head.find("\r\n");
            std::string request_line = request.head.substr(0, line_end);
            size_t sp1 = request_line.find(' ');
            // The method runs to the first space and the target sits between the first and last
            // space: "GET /a b HTTP/1.1" gives the target "/a b".
            size_t sp2 = request_line.rfind(' ');
            request.method = request_line.substr(0, sp1);
            request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t content_length = 0;
            size_t pos = line_end == std::string::npos ? request.head.size() : line_end + 2;
            while (pos < request.head.size()) {
                size_t next = request.head.find("\r\n", pos);
                if (next == std::string::npos)
                    next = request.head.size();
                std::string line = request.head.substr(pos, next - pos);
                size_t colon = line.find(':');
                std::string name = line.substr(0, colon);
                // A line without a colon becomes a name with an empty value; only leading spaces
                // are removed, so "X:   v " gives "v ".
                std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                // The body length comes only from Content-Length, the last one winning when
                // repeated; without it the body is empty.
                if (iequals(name, "Content-Length"))
                    content_length = std::stoul(value);
                request.headers.emplace_back(std::move(name), std::move(value));
                pos = next + 2;
            }
            while (buffer.size() < content_length) {
                if (!fill())
                    goto done;
            }
            request.body = buffer.substr(0, content_length);
            buffer.erase(0, content_length);
            // The handler runs outside the lock, so a slow handler holds up only its own
            // connection.
            RawReply reply = m_handler(request);
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(std::move(request));
            }
            for (const ReplyStep& step : reply.steps) {
                if (step.delay.count() > 0)
                    std::this_thread::sleep_for(step.delay);
                // The stop flag is checked before each step, so a delayed reply stops once the
                // destructor has begun.
                if (m_stopping || !write_all(fd, step.bytes))
                    goto done;
            }
            if (reply.close)
                goto done;
        }
    }
done:
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(m_mutex);
    // The descriptor is closed only here, after its removal from the open list, so the
    // destructor never shuts down a number that was already reused.
    m_open_fds.erase(std::remove(m_open_fds.begin(), m_open_fds.end(), fd), m_open_fds.end());
    ::close(fd);
}

}  // namespace test_support
