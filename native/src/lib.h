#pragma once

// Assembles the application and hands control to the shell's event loop.
// Does not return: the process ends inside the event loop (status 0 after
// close_window) or with status 101 when the application cannot start.
[[noreturn]] void run();
