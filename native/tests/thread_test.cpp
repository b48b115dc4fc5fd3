#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace {

struct Seen {
    bool ran = false;
    std::thread::id id;
    std::size_t stack = 0;
    std::string name;
};

Seen look_around() {
    Seen seen;
    seen.ran = true;
    seen.id = std::this_thread::get_id();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &seen.stack);
        pthread_attr_destroy(&attr);
    }
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0)
        seen.name = name;
    return seen;
}

TEST(RunOnThread, RunsOnANamedThreadWithTheStackAndWaitsForIt) {
    struct Case {
        std::string name;
        std::size_t stack;
        std::string shown;  // the name the system shows
    };
    const Case cases[] = {
        {"gen-app-context", 8 * 1024 * 1024, "gen-app-context"},
        {"small", 256 * 1024, "small"},
        {"a-name-longer-than-fifteen", 16 * 1024 * 1024, "a-name-longer-t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        auto started = platform::run_on_thread(c.name, c.stack, [&] { seen = look_around(); });
        ASSERT_TRUE(started.has_value()) << started.error().message();
        // The call has waited: what the thread saw is there once it returns.
        EXPECT_TRUE(seen.ran);
        EXPECT_NE(seen.id, std::this_thread::get_id());
        EXPECT_GE(seen.stack, c.stack);
        EXPECT_EQ(seen.name, c.shown);
    }
}

TEST(RunOnThread, AThreadThatCannotStartGivesTheSystemsReason) {
    bool ran = false;
    // No address space holds a stack of this size.
    auto started = platform::run_on_thread("too-big", SIZE_MAX / 2, [&] { ran = true; });
    ASSERT_FALSE(started.has_value());
    EXPECT_FALSE(started.error().message().empty());
    EXPECT_FALSE(ran);
}

}  // namespace
