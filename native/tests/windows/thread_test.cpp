// Threads with a given stack on Windows, under Wine.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "support/handle.h"
#include "windows/wine_support.h"

namespace {

struct Seen {
    bool ran = false;
    std::thread::id id;
    std::size_t stack = 0;  // the reserved stack
    std::wstring name;
};

Seen look_around() {
    Seen seen;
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
        seen.name = name.get();
    return seen;
}

TEST(WindowsThread, RunsOnANamedThreadWithTheStackAndWaitsForIt) {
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
        Seen seen;
        auto started = platform::run_on_thread(c.name, c.stack, [&] { seen = look_around(); });
        ASSERT_TRUE(started.has_value()) << started.error().message();
        // The call has waited: what the thread saw is there once it returns.
        EXPECT_TRUE(seen.ran);
        EXPECT_NE(seen.id, std::this_thread::get_id());
        EXPECT_GE(seen.stack, c.stack);
        // Windows keeps the whole name.
        EXPECT_EQ(wine_test::narrow(seen.name), c.name);
    }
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
