// Threads with a given stack on Windows, under Wine.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "support/handle.h"
#include "support/thread_cases.h"
#include "windows/wine_support.h"

namespace {

test_support::ThreadSeen look_around() {
    test_support::ThreadSeen seen;
    seen.ran = true;
    seen.id = std::this_thread::get_id();
    ULONG_PTR low = 0, high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    seen.stack = high - low;
    // Looked up as the layer does: the headers declare it for newer targets only.
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    support::Handle<PWSTR, ::LocalFree> name;
    if (get_description && SUCCEEDED(get_description(::GetCurrentThread(), name.out())) && name)
        seen.name = wine_test::narrow(name.get());
    return seen;
}

TEST(WindowsThread, RunsOnANamedThreadWithTheStackAndWaitsForIt) {
    // Windows keeps the whole name.
    test_support::expect_named_threads_with_their_stacks(
        look_around, [](const std::string& name) { return name; });
}

TEST(WindowsThread, AThreadThatCannotStartGivesTheSystemsReason) {
    bool ran = false;
    // No address space holds a stack of this size.
    auto started = platform::run_on_thread("too-big", SIZE_MAX / 2, [&] { ran = true; });
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().value(), 0);
    EXPECT_FALSE(started.error().message().empty());
    EXPECT_FALSE(ran);
}

}  // namespace
