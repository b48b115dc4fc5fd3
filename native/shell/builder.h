#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/descriptor.h"

// The application builder: collects the registrations of the program, then builds the
// application from a descriptor and runs its event loop.
namespace shell {

// Moments of the application's life reported to the event callback (UI thread).
enum class RunEvent { Ready, Exit };
using EventCallback = std::function<void(const AppHandle&, RunEvent)>;

class Builder {
  public:
    // Registrations, in any order; nothing runs until `run`.
    Builder& plugin(Plugin plugin);
    Builder& setup(SetupFn setup);
    Builder& invoke_handler(InvokeHandler handler);

    // Builds the application and runs its event loop on the calling thread, which becomes
    // the UI thread. When the loop is ready the shell creates the descriptor's windows,
    // then calls the start-up step once, before any page command is delivered.
    // Returns the exit status requested through App::exit (0 when the last window was
    // closed), or an error text when the application cannot be built or started (no
    // display, a start-up step that failed). May be called again after it returned.
    std::expected<int, std::string> run(AppDescriptor descriptor, EventCallback on_event = {});

  private:
    std::vector<Plugin> m_plugins;
    SetupFn m_setup;
    InvokeHandler m_invoke_handler;
};

// The shell's clipboard plug-in: module "clipboard" with six commands and a page script
// that adds a clipboard group to the global script object when the object exists.
// Its commands are not built: they answer only through the grant check.
Plugin clipboard_plugin();

namespace detail {
// The backend's half of Builder::run (one per toolkit).
std::expected<int, std::string> run_backend(std::vector<Plugin> plugins, SetupFn setup,
                                            InvokeHandler handler, AppDescriptor descriptor,
                                            EventCallback on_event);
}  // namespace detail

}  // namespace shell
