#include "platform/thread.h"

#include <pthread.h>

#include <string>

namespace platform {

namespace {

struct ThreadStart {
    std::string name;
    const std::function<void()>* body;
};

void* thread_main(void* data) {
    auto* start = static_cast<ThreadStart*>(data);
    // Named from inside: the thread may already have ended by the time its creator could.
    pthread_setname_np(pthread_self(), start->name.c_str());
    (*start->body)();
    return nullptr;
}

}  // namespace

std::expected<void, std::error_code> run_on_thread(std::string_view name, std::size_t stack_bytes,
                                                   const std::function<void()>& body) {
    // The system takes 15 bytes of a name; a longer one would be refused as a whole.
    ThreadStart start{std::string(name.substr(0, 15)), &body};
    pthread_attr_t attr;
    if (int error = pthread_attr_init(&attr); error != 0)
        return std::unexpected(std::error_code(error, std::generic_category()));
    int error = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (error == 0)
        error = pthread_create(&thread, &attr, &thread_main, &start);
    pthread_attr_destroy(&attr);
    if (error != 0)
        return std::unexpected(std::error_code(error, std::generic_category()));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace platform
