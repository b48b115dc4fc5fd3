#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A tiny HTTP/1.1 server on 127.0.0.1 for tests that must see a request exactly as it
// came over the wire (header order, repeated headers) or must send a reply no proper
// server would (a body cut short, a pause in the middle of the body).
namespace test_support {

struct RawRequest {
    std::string head;  // request line and header lines, up to and without the blank line
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;                                          // Content-Length bytes

    // Header names in arrival order.
    std::vector<std::string> header_names() const;
    // Every value of the header named `name` (case-insensitive), in order.
    std::vector<std::string> values(std::string_view name) const;
};

// One piece of a reply: wait `delay`, then write `bytes`.
struct ReplyStep {
    std::chrono::milliseconds delay{0};
    std::string bytes;
};

struct RawReply {
    std::vector<ReplyStep> steps;
    bool close = false;  // close the connection after the last step
};

// A whole reply with the status, headers and a body with its Content-Length.
RawReply simple_reply(int status, std::string_view reason, std::string_view body,
                      std::string_view extra_headers = "");

class RawHttpServer {
  public:
    using Handler = std::function<RawReply(const RawRequest&)>;

    // Listens on an ephemeral port of 127.0.0.1 and serves each connection on its own
    // thread, keeping connections alive between requests.
    explicit RawHttpServer(Handler handler);
    ~RawHttpServer();

    std::uint16_t port() const { return m_port; }
    std::string base_url() const;
    // Requests received so far, in order of completion of their reading.
    std::vector<RawRequest> requests() const;
    // Connections accepted so far.
    int connections() const { return m_connections.load(); }

  private:
    void accept_loop();
    void serve(int fd);

    Handler m_handler;
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping = false;
    std::atomic<int> m_connections = 0;
    mutable std::mutex m_mutex;
    std::vector<RawRequest> m_requests;
    std::vector<int> m_open_fds;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

}  // namespace test_support
