#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace test_support {

// cpp-httplib serving on an ephemeral port of 127.0.0.1 from its own thread, for tests
// and benchmarks that need a well-behaved server. `setup` adds the handlers and may
// change any setting (the default pool has 16 threads) before the port is bound; the
// constructor returns once the server accepts connections, the destructor stops it.
class LoopbackServer {
  public:
    explicit LoopbackServer(const std::function<void(httplib::Server&)>& setup) {
        m_server.new_task_queue = [] { return new httplib::ThreadPool(16); };
        setup(m_server);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        m_server.stop();
        m_thread.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

}  // namespace test_support
