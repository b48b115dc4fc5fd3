/*
 * Linux tests of platform::run_on_thread: the shared cases run with a probe that reads the running
 * thread's stack size and name through pthreads, and a stack too large to allocate checks that a
 * failed start reports an error and never runs the function.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "support/thread_cases.h"

namespace {

// Fields left unset when a pthread query fails stay 0 or empty, so the shared checks then fail
// rather than pass.
test_support::ThreadSeen look_around() {
    test_support::ThreadSeen seen;
    seen.ran = true;
    seen.id = std::this_thread::get_id();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &seen.stack);
        pthread_attr_destroy(&attr);
    }
    // Sixteen bytes hold the longest name Linux keeps plus its terminating NUL.
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0)
        seen.name = name;
    return seen;
}

TEST(RunOnThread, RunsOnANamedThreadWithTheStackAndWaitsForIt) {
    // Linux shows the first 15 bytes of a thread's name.
    test_support::expect_named_threads_with_their_stacks(
        look_around, [](const std::string& name) { return name.substr(0, 15); });
}

TEST(RunOnThread, AThreadThatCannotStartGivesTheSystemsReason) {
    bool ran = false;
    // No address space holds a stack of this size.
    auto started = platform::run_on_thread("too-big", SIZE_MAX / 2, [&] { ran = true; });
    ASSERT_FALSE(started.has_value());
    EXPECT_FALSE(started.error().message().empty());
    // The function must not have run on any thread once the start has failed.
    EXPECT_FALSE(ran);
}

}  // namespace
