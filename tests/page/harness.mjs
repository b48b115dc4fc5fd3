// Shared fixture of the page tests: Debian's chromium driven by playwright-core, the three page files
// served by a small HTTP server on 127.0.0.1, and a stand-in for the shell's global script object that
// records every call and answers it as the test says.
import { before, after, afterEach } from 'node:test';
import { chromium } from 'playwright-core';
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const srcDir = path.resolve(here, '../../src');

export const WINDOW = { width: 296, height: 400 };

// A fixed origin for the fake clock, so timers are advanced only by the test.
const CLOCK_START = Date.UTC(2026, 0, 1);

const mediaTypes = {
  '/index.html': 'text/html; charset=utf-8',
  '/app.js': 'text/javascript; charset=utf-8',
  '/styles.css': 'text/css; charset=utf-8',
};

export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const type = mediaTypes[req.url];
    if (!type) {
      res.writeHead(404).end();
      return;
    }
    const body = await fs.readFile(path.join(srcDir, req.url.slice(1)));
    res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  // playwright gives every launch a fresh, temporary --user-data-dir of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Every key of every section must be present in config.json, or the program ignores
// the file; defaultConfig() gives them all.
import { defaultConfig } from '../default_config.mjs';
export { defaultConfig };

// Runs in the page before any of its scripts. `auto` maps a command to {value} or {error}: such calls
// are answered at once; any other call stays pending until the test settles it by its index.
function installStandIn(auto) {
  const calls = [];
  const settlers = [];
  const listeners = [];
  window.__stand = {
    auto,
    calls,
    listeners,
    settle(index, answer) {
      const settler = settlers[index];
      if (!settler || calls[index].state !== 'pending') {
        throw new Error(`call ${index} is not pending`);
      }
      // {errorMessage} rejects with an Error object instead of the shell's usual string.
      const rejected = 'error' in answer || 'errorMessage' in answer;
      calls[index].state = rejected ? 'rejected' : 'resolved';
      if ('errorMessage' in answer) settler.reject(new Error(answer.errorMessage));
      else if (rejected) settler.reject(answer.error);
      // Like the shell, every answer is a fresh value decoded from JSON.
      else settler.resolve(answer.value === undefined ? undefined : JSON.parse(JSON.stringify(answer.value)));
    },
    emit(eventName, payload) {
      let delivered = 0;
      for (const l of listeners) {
        if (l.eventName === eventName && l.active) {
          l.handler({ event: eventName, id: l.id, payload: JSON.parse(JSON.stringify(payload)) });
          delivered += 1;
        }
      }
      return delivered;
    },
  };
  window.shell = {
    core: {
      invoke(command, args) {
        // Arguments cross the boundary as JSON, taken at the moment of the call.
        const record = {
          command,
          args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)),
          state: 'pending',
        };
        const index = calls.push(record) - 1;
        return new Promise((resolve, reject) => {
          settlers[index] = { resolve, reject };
          const answer = window.__stand.auto[command];
          if (answer) window.__stand.settle(index, answer);
        });
      },
    },
    event: {
      listen(eventName, handler) {
        const entry = { eventName, handler, id: listeners.length + 1, active: true };
        listeners.push(entry);
        return Promise.resolve(() => {
          entry.active = false;
        });
      },
    },
  };
}

// Opens the page in a fresh context with the stand-in and a paused fake clock. Every request that is
// not for our own server is refused and remembered in `stray`.
export async function openPage(browser, server, options = {}) {
  const {
    auto = {
      get_config: { value: defaultConfig() },
      toggle_pause: { value: true },
      minimize_window: { value: null },
      close_window: { value: null },
      save_config: { value: null },
    },
    viewport = WINDOW,
    withoutScript = false,
  } = options;
  const context = await browser.newContext({ viewport });
  const stray = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (withoutScript && url === server.origin + '/app.js') {
      return route.fulfill({ contentType: 'text/javascript', body: '' });
    }
    if (url.startsWith(server.origin + '/') || url.startsWith('data:')) return route.continue();
    stray.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  const consoleLines = [];
  const pageErrors = [];
  const dialogs = [];
  page.on('console', (msg) => consoleLines.push({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (err) => pageErrors.push(err));
  page.on('dialog', async (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    await dialog.accept();
  });
  await page.clock.install({ time: CLOCK_START });
  // Far enough ahead that the clock, which runs until paused, cannot have passed it yet.
  await page.clock.pauseAt(CLOCK_START + 60_000);
  await page.addInitScript(installStandIn, auto);
  await page.goto(server.origin + '/index.html');
  const stand = standFor(page);
  return { context, page, stray, consoleLines, pageErrors, dialogs, ...stand };
}

function standFor(page) {
  return {
    // Recorded calls, each with its index into the call log, optionally of one command only.
    calls: (command) =>
      page.evaluate(
        (c) => window.__stand.calls.map((r, index) => ({ ...r, index })).filter((r) => !c || r.command === c),
        command,
      ),
    settle: (index, answer) => page.evaluate(([i, a]) => window.__stand.settle(i, a), [index, answer]),
    setAuto: (command, answer) =>
      page.evaluate(([c, a]) => {
        if (a === null) delete window.__stand.auto[c];
        else window.__stand.auto[c] = a;
      }, [command, answer]),
    emit: (payload, eventName = 'clipboard-change') =>
      page.evaluate(([n, p]) => window.__stand.emit(n, p), [eventName, payload]),
    // Ends every running transition and animation, so computed styles show their end values.
    settleAnimations: () => page.evaluate(() => document.getAnimations().forEach((a) => a.finish())),
  };
}

export function passage(text, { tooLong = false, charCount = [...text].length } = {}) {
  return { char_count: charCount, text, too_long: tooLong };
}

// Registers the hooks of one test file: one server and browser for the file, a fresh context per
// page, closed after each test. Returns the function that opens a page.
export function usePages() {
  let server;
  let browser;
  const opened = [];
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  afterEach(async () => {
    for (const h of opened.splice(0)) await h.context.close();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return async (options) => {
    const h = await openPage(browser, server, options);
    opened.push(h);
    return h;
  };
}
