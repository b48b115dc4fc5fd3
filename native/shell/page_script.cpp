/*
 * Builds the JavaScript that the shell runs in a page. global_page_script returns the bootstrap
 * that defines window.shell and window.__shell_ipc. reply_script and dispatch_script return
 * one-line scripts that call into that bootstrap to settle a call or deliver an event. Every piece
 * of caller text, whether key, event name or JSON text, goes in through append_literal as a JS
 * string literal, so it reaches the page as a string value and is never spliced in as code. The
 * one-line scripts only work after the bootstrap has run, because only it defines
 * window.__shell_ipc.
 */
#include "shell/page_script.h"

#include "support/format.h"
#include "support/json.h"
#include "support/text.h"

namespace shell {

namespace {

// Appends `text` as a JS string literal. The web view takes script as UTF-8 and refuses
// a script that is not, which would leave the page's call unsettled: invalid bytes
// become U+FFFD first.
void append_literal(std::string& script, std::string_view text) {
    // A JSON string literal is also a valid JS string literal, which is why the JSON writer is
    // used for script text.
    if (support::text::is_valid_utf8(text)) {
        support::json::write_string(script, text);
    } else {
        support::json::write_string(script, support::text::utf8_lossy(text));
    }
}

}  // namespace

std::string global_page_script(std::string_view key) {
    // head stops right after `const key = `, so the literal that append_literal writes becomes
    // that constant's initializer, and body opens with the `;` that ends it; the key abc becomes
    // `const key = "abc";`.
    static constexpr std::string_view head = R"JS((function () {
  'use strict';
  if (window.shell) return;
  const key = )JS";
    // `if (window.shell) return;` makes a second run a no-op. pending maps call ids to their
    // promise settlers, so a reply for an unknown or already settled id is dropped. dispatch
    // copies the handler map before looping, so a handler that unlistens does not disturb the
    // loop, and a handler that throws is logged without stopping the rest. __shell_ipc is defined
    // with defineProperty defaults, so it is neither writable nor configurable, and it is frozen,
    // so the page cannot swap reply or dispatch. The mousedown listener runs in the capture phase,
    // ahead of the page's own handlers.
    static constexpr std::string_view body = R"JS(;
  const channel = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.shell;
  // Taken now, before any script of the page has run: the page may later replace the
  // handler's postMessage, its prototype's or a built-in, and whatever it put in place
  // would see the key of every call. A bound function calls its target without looking
  // anything up, and with the envelope a string from the real stringify, `+` joins two
  // strings without calling into any script.
  const post = channel ? channel.postMessage.bind(channel) : null;
  const stringify = JSON.stringify;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextHandler = 1;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        if (!post) throw new Error('the shell is not reachable from this page');
        post(key + stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  function forget(event, id) {
    const handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
  }

  function listen(event, handler) {
    const id = nextHandler++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    const unlisten = () => {
      forget(event, id);
      invoke('shell:event|unlisten', { event, eventId: id }).catch(() => {});
    };
    return invoke('shell:event|listen', { event, handler: id }).then(
      () => unlisten,
      (error) => { forget(event, id); throw error; });
  }

  function emit(event, payload) {
    return invoke('shell:event|emit', { event, payload });
  }

  Object.defineProperty(window, '__shell_ipc', {
    value: Object.freeze({
      reply(id, ok, text) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        let value;
        try { value = JSON.parse(text); } catch (error) { call.reject(String(error)); return; }
        (ok ? call.resolve : call.reject)(value);
      },
      dispatch(event, text) {
        const handlers = listeners.get(event);
        if (!handlers) return;
        const payload = JSON.parse(text);
        for (const [id, handler] of [...handlers]) {
          try { handler({ event, id, payload }); } catch (error) { console.error(error); }
        }
      },
    }),
  });

  window.shell = { core: { invoke }, event: { listen, emit } };

  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (getComputedStyle(e.target).getPropertyValue('--app-region').trim() !== 'drag') return;
    e.preventDefault();
    invoke('shell:window|start_dragging').catch(() => {});
  }, true);
})();
)JS";
    std::string script(head);
    append_literal(script, key);
    script += body;
    return script;
}

std::string reply_script(std::uint64_t id, bool ok, std::string_view json_text) {
    // The id and ok go in through support::format; only json_text needs quoting. reply_script(7,
    // true, "[1,2]") passes the string "[1,2]", which reply parses back into an array before
    // resolving call 7.
    std::string script = support::format("window.__shell_ipc.reply({},{},", id, ok);
    append_literal(script, json_text);
    script += ");";
    return script;
}

std::string dispatch_script(std::string_view event, std::string_view json_text) {
    std::string script = "window.__shell_ipc.dispatch(";
    // The event name is quoted as well, and dispatch looks it up in the listeners map by exact
    // string, so it must match the name given to listen byte for byte.
    append_literal(script, event);
    script += ',';
    append_literal(script, json_text);
    script += ");";
    return script;
}

}  // namespace shell
