// The program as `run` builds it (its plug-in, start-up step, command table, descriptor
// and page), with the desktop benchmark's driver script added to the page and two more
// commands in front of the command table: `bench_next`, and `bench_noop`, which answers
// null at once (the floor of the program's own shell):
//
//   desk_program --driver-script FILE
//
// At each `bench_next` the program prints one line to standard output, "times" and the
// microseconds between the arrivals of the batch's calls (or "error ..." when the page
// reported a failed call), and answers with the next line of standard input: an order
// ({"command":..,"args":..,"count":..}) or "null".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_descriptor.h"
#include "app_main.h"
#include "commands.h"
#include "shell/builder.h"
#include "support/json.h"

namespace {

using Clock = std::chrono::steady_clock;

// The orders from standard input and the bench_next waiting for one.
class Control {
  public:
    // UI thread: a call of the page other than bench_next.
    void note_arrival() { m_arrivals.push_back(Clock::now()); }

    // UI thread.
    void next(shell::Invoke invoke) {
        std::string line = "times";
        for (std::size_t i = 1; i < m_arrivals.size(); ++i) {
            const auto us =
                std::chrono::duration<double, std::micro>(m_arrivals[i] - m_arrivals[i - 1]);
            line += ' ' + std::to_string(us.count());
        }
        if (const support::json::Value* error = invoke.args().find("error"))
            line = "error " + support::json::to_compact(*error);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        m_arrivals.clear();
        std::lock_guard lock(m_mutex);
        m_waiting = std::move(invoke);
        hand_over();
    }

    // The reading thread.
    void order(std::string line) {
        std::lock_guard lock(m_mutex);
        m_orders.push_back(std::move(line));
        hand_over();
    }

  private:
    void hand_over() {
        if (!m_waiting || m_orders.empty())
            return;
        m_waiting->resolve_json(std::move(m_orders.front()));
        m_orders.erase(m_orders.begin());
        m_waiting.reset();
    }

    std::vector<Clock::time_point> m_arrivals;
    std::mutex m_mutex;
    std::optional<shell::Invoke> m_waiting;
    std::vector<std::string> m_orders;
};

Control g_control;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--driver-script") {
        std::fprintf(stderr, "usage: desk_program --driver-script FILE\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    std::string driver(std::istreambuf_iterator<char>(in), {});

    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line))
            g_control.order(line);
        std::_Exit(0);
    }).detach();

    shell::Builder builder;
    builder.plugin(shell::clipboard_plugin())
        .plugin(shell::Plugin{"bench", {}, std::move(driver)})
        .setup(&setup_app)
        .invoke_handler([](const shell::AppHandle& app, shell::Invoke& invoke) {
            if (invoke.command() == "bench_next") {
                g_control.next(std::move(invoke));
                return true;
            }
            g_control.note_arrival();
            if (invoke.command() == "bench_noop") {
                invoke.resolve(support::json::Value());
                return true;
            }
            return handle_invoke(app, invoke);
        });
    auto status = builder.run(create_context(shell::PageTable::embedded()),
                              [](const shell::AppHandle&, shell::RunEvent) {});
    if (!status) {
        std::fprintf(stderr, "%s\n", status.error().c_str());
        return 101;
    }
    std::fflush(nullptr);
    std::_Exit(*status);
}
