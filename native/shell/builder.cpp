/*
 * Chainable setters, each returning the builder, collect plug-ins, the start-up step and the
 * command table, and run hands them to the backend. run passes the stored plug-in list by copy, so
 * the registrations stay in place for a later run.
 */
#include "shell/builder.h"

#include <utility>

namespace shell {

Builder& Builder::plugin(Plugin plugin) {
    m_plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupFn setup) {
    m_setup = std::move(setup);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_invoke_handler = std::move(handler);
    return *this;
}

std::expected<int, std::string> Builder::run(AppDescriptor descriptor, EventCallback on_event) {
    return detail::run_backend(m_plugins, m_setup, m_invoke_handler, std::move(descriptor),
                               std::move(on_event));
}

// The six command names match the ones the script sends. writeText, writeHtml and writeImage wrap
// their arguments into named-argument objects, because the dispatcher accepts only an object for
// args.
Plugin clipboard_plugin() {
    return Plugin{"clipboard",
                  {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"},
                  R"JS((function () {
  'use strict';
  const shell = window.shell;
  if (!shell) return;
  const call = (command) => (args) => shell.core.invoke('shell:clipboard|' + command, args);
  shell.clipboard = Object.freeze({
    clear: call('clear'),
    readText: call('read_text'),
    writeText: (text) => call('write_text')({ text }),
    writeHtml: (html, altText) => call('write_html')({ html, altText }),
    readImage: call('read_image'),
    writeImage: (image) => call('write_image')({ image }),
  });
})();
)JS"};
}

}  // namespace shell
