#pragma once

#include <chrono>

namespace platform {

// Waits until the clipboard may hold something other than what the calling thread's last
// read_clipboard_text() gave, or until `deadline`. True when it may have changed: its
// owner changed, or changes cannot be watched here (then it returns at once, and the
// caller reads as usual). False when the deadline passed and the last result still stands.
// While nothing owns the clipboard the last result stands until something claims it,
// which is seen: then the deadline does not apply and the wait lasts until that claim.
// Uses the calling thread's connection, the one its reads use.
bool wait_clipboard_change(std::chrono::steady_clock::time_point deadline);

}  // namespace platform
