// The desktop benchmark's hand in the page, injected after the global script object and
// before the page's own script. Once the page has loaded and its configuration has
// arrived, it asks the native side for orders with `bench_next` and carries each out:
// `count` calls of `command` with `args`, each sent when the previous one has been
// answered. The native side times the calls by their arrivals; the page only reports a
// failed call, as {error}.
(function () {
  'use strict';
  const core = window.shell.core;
  const invoke = core.invoke;
  let loaded = false;
  let configured = false;
  let started = false;

  function begin() {
    if (!loaded || !configured || started) return;
    started = true;
    run();
  }

  async function run() {
    let report = {};
    for (;;) {
      const order = await invoke('bench_next', report);
      if (!order) return;
      report = {};
      try {
        for (let i = 0; i <= order.count; i++) await invoke(order.command, order.args);
      } catch (error) {
        report = { error: String(error) };
      }
    }
  }

  // The page's own call of get_config is seen on its way; `begin` waits for the page's
  // handling of the answer to have run.
  core.invoke = (command, args) => {
    const call = invoke(command, args);
    if (command === 'get_config') {
      call.then(() => setTimeout(() => { configured = true; begin(); }, 0), () => {});
    }
    return call;
  };
  window.addEventListener('load', () => { loaded = true; begin(); });
})();
