#pragma once

#include "shell/app.h"

// The command table: called by the shell on the UI thread for each of the program's own
// page commands. False for a name it does not know (the shell then answers the page).
bool handle_invoke(const shell::AppHandle& app, shell::Invoke& invoke);
