#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The global page script that the shell injects at document start into every page load
// of its windows (top frame only), before the page's own scripts.
//
// It defines `window.shell`:
//   shell.core.invoke(cmd, args) -> Promise
//       Sends the command `cmd` (a string) with `args` (a JSON object of named arguments,
//       or nothing). Resolves with the command's JSON result; rejects with its error,
//       a string for every command of the program and of the shell.
//   shell.event.listen(event, handler) -> Promise<unlisten>
//       Subscribes `handler` to the native event `event`; each delivery calls
//       handler({event, id, payload}) with the event's JSON payload. The handler is in
//       place as soon as listen returns; a refused subscription removes it and rejects.
//       The promise resolves with a function that ends the subscription.
//   shell.event.emit(event, payload) -> Promise
//       Sends an event with a JSON payload to every listener of every window.
// Commands of the shell's modules are named "shell:MODULE|COMMAND"
// ("shell:event|listen", "shell:app|version", "shell:window|minimize").
//
// The drag region: WebKitGTK does not act on -webkit-app-region, so on a press of the
// primary button the script reads the inherited CSS custom property `--app-region` of
// the element pressed; "drag" asks the shell to move the window with the pointer
// ("shell:window|start_dragging"); "no-drag" or none leaves the press to the page.
//
// Page to native: each call is posted to the script message handler as `key` followed
// by the envelope's JSON text. The key lives only in the script's closure and reaches
// nothing but the handler's native postMessage: the script binds that function, and
// takes JSON.stringify, when the document starts, so a script of the page that later
// replaces webkit.messageHandlers.shell.postMessage, the handler object, a prototype's
// method or a built-in never sees the key. The script is injected into the top frame
// alone, so a message without the key was posted by something else (a frame, or a
// script talking to the handler directly).
//
// Native to page: window.__shell_ipc.reply(id, ok, json) settles a call and
// window.__shell_ipc.dispatch(event, json) delivers an event; both take the JSON value
// as a JSON text and parse it, so no reply can run as script.
namespace shell {

inline constexpr std::string_view k_global_object = "shell";
// The name of the script message handler the page posts its calls to.
inline constexpr std::string_view k_message_handler = "shell";

// The script, with `key` (any text; the backend picks one per window that no page can
// guess) as the prefix of every message it posts.
std::string global_page_script(std::string_view key);

// The script that settles call `id` with `json_text` (a JSON value; for a rejection the
// JSON string of the error).
std::string reply_script(std::uint64_t id, bool ok, std::string_view json_text);
// The script that delivers `event` with the payload `json_text` to the page's listeners.
std::string dispatch_script(std::string_view event, std::string_view json_text);

}  // namespace shell
