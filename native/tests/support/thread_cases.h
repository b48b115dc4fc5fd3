#pragma once

// The cases every backend of platform::run_on_thread is tested with.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "platform/thread.h"

namespace test_support {

// What a thread saw of itself: its id, its stack size and the name the system shows.
struct ThreadSeen {
    bool ran = false;
    std::thread::id id;
    std::size_t stack = 0;
    std::string name;
};

// Runs `look_around` through run_on_thread for names and stack sizes of several kinds,
// and checks that the call waited for the thread, that the thread was another one with
// at least the stack asked for, and that it bears the name as `shown` gives it.
inline void expect_named_threads_with_their_stacks(
    const std::function<ThreadSeen()>& look_around,
    const std::function<std::string(const std::string&)>& shown) {
    struct Case {
        std::string name;
        std::size_t stack;
    };
    const Case cases[] = {
        {"gen-app-context", 8 * 1024 * 1024},
        {"small", 256 * 1024},
        {"a-name-longer-than-fifteen", 16 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadSeen seen;
        auto started = platform::run_on_thread(c.name, c.stack, [&] { seen = look_around(); });
        ASSERT_TRUE(started.has_value()) << started.error().message();
        // The call has waited: what the thread saw is there once it returns.
        EXPECT_TRUE(seen.ran);
        EXPECT_NE(seen.id, std::this_thread::get_id());
        EXPECT_GE(seen.stack, c.stack);
        EXPECT_EQ(seen.name, shown(c.name));
    }
}

}  // namespace test_support
