// Shared helpers for whole-program tests: a private X display (Xvfb with the openbox
// window manager and the xcompmgr compositor), the real program launched on it with a
// fresh configuration folder, its standard error collected line by line, and X tools
// (xdotool, ImageMagick's import) to find, drive and photograph its window.
//
//   const display = await startDisplay();
//   const app = launchApp({ display });                 // APP_BINARY from the environment
//   const win = await app.waitForWindow();              // {id, x, y, width, height}
//   await app.waitForLine(/\[lib\] /);                  // a line of its standard error
//   await waitForPagePaint(display, win, 'shot.png');   // the page has painted
//   await screenshot(display, 'shot.png');
//   await display.xdotool('mousemove', '10', '10');
//   const { code } = await app.stop();                  // or app.waitForExit()
//   await display.stop();
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const WINDOW_TITLE = 'TUVEL-Ruzavodizi';

function freeDisplayNumber() {
  for (let n = 100 + Math.floor(Math.random() * 400); n < 1000; n++) {
    if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return n;
  }
  throw new Error('no free X display number');
}

// Starts Xvfb (1280x1024x24), openbox and, unless `compositor` is false, xcompmgr.
export async function startDisplay({ compositor = true } = {}) {
  const display = `:${freeDisplayNumber()}`;
  const env = { ...process.env, DISPLAY: display };
  delete env.WAYLAND_DISPLAY;
  const children = [];
  const start = (cmd, args) => {
    const child = spawn(cmd, args, { env, stdio: 'ignore' });
    children.push(child);
    return child;
  };
  start('Xvfb', [display, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp']);
  for (let i = 0; ; i++) {
    try {
      await run('xdpyinfo', [], { env });
      break;
    } catch (error) {
      if (i > 100) throw new Error(`Xvfb did not start on ${display}`);
      await sleep(50);
    }
  }
  start('openbox', []);
  if (compositor) start('xcompmgr', []);
  await sleep(300);
  return {
    display,
    env,
    async xdotool(...args) {
      const { stdout } = await run('xdotool', args, { env });
      return stdout.trim();
    },
    async stop() {
      for (const child of children.reverse()) child.kill('SIGTERM');
      await sleep(100);
    },
  };
}

// Launches the program on `display` with XDG_CONFIG_HOME (and the data and cache
// folders) in a new temporary folder, removed by stop(). `beforeStart(configHome)` runs
// before the program starts, to lay files into its configuration folder.
export function launchApp({ display, binary = process.env.APP_BINARY, env = {}, args = [], beforeStart }) {
  if (!binary) throw new Error('APP_BINARY is not set');
  const home = mkdtempSync(join(tmpdir(), 'e2e-app-'));
  const childEnv = {
    ...(display ? display.env : process.env),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    // Mesa's shader cache would be written by WebKit's helper processes, which outlive
    // the program for a moment, into the folder the test is removing.
    MESA_SHADER_CACHE_DISABLE: 'true',
    ...env,
  };
  for (const [key, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[key];
  if (beforeStart) beforeStart(childEnv.XDG_CONFIG_HOME);
  const child = spawn(binary, args, { env: childEnv, stdio: ['ignore', 'ignore', 'pipe'] });

  const lines = [];
  const waiters = [];
  let partial = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    partial += chunk;
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      const line = partial.slice(0, nl);
      partial = partial.slice(nl + 1);
      lines.push(line);
      for (const waiter of [...waiters]) waiter(line);
    }
  });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });

  const app = {
    child,
    configHome: childEnv.XDG_CONFIG_HOME,
    lines,
    exited,
    // The first line matching `pattern` (seen already or still to come).
    waitForLine(pattern, timeout = 10000) {
      const matches = (line) => (typeof pattern === 'string' ? line.includes(pattern) : pattern.test(line));
      const seen = lines.find(matches);
      if (seen !== undefined) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const waiter = (line) => {
          if (!matches(line)) return;
          cleanup();
          resolve(line);
        };
        const timer = setTimeout(() => {
          cleanup();
          reject(new Error(`no line matching ${pattern} within ${timeout} ms; lines:\n${lines.join('\n')}`));
        }, timeout);
        const cleanup = () => {
          clearTimeout(timer);
          waiters.splice(waiters.indexOf(waiter), 1);
        };
        waiters.push(waiter);
      });
    },
    async waitForExit(timeout = 10000) {
      let timer;
      const limit = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`the program did not exit within ${timeout} ms`)), timeout);
      });
      try {
        return await Promise.race([exited, limit]);
      } finally {
        clearTimeout(timer);
      }
    },
    // The program's visible window: {id, x, y, width, height}.
    async waitForWindow(title = WINDOW_TITLE, timeout = 15000) {
      if (!display) throw new Error('no display');
      const deadline = Date.now() + timeout;
      for (;;) {
        try {
          const id = (await display.xdotool('search', '--onlyvisible', '--name', `^${title}$`)).split('\n')[0];
          if (id) return { id, ...(await windowGeometry(display, id)) };
        } catch {
          // not there yet
        }
        if (Date.now() > deadline) throw new Error(`no visible window "${title}" within ${timeout} ms`);
        await sleep(100);
      }
    },
    // Ends the program (SIGTERM, then SIGKILL) if still running; removes its folders.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(timer);
      }
      // WebKit's helper processes outlive the program for a moment and may still be
      // writing their caches into the folder: retry while it is not yet empty.
      rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
      return exited;
    },
  };
  return app;
}

export async function windowGeometry(display, id) {
  const out = await display.xdotool('getwindowgeometry', '--shell', id);
  const value = (key) => Number(out.match(new RegExp(`^${key}=(\\d+)`, 'm'))[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

// Writes a PNG of the whole screen to `path`.
export async function screenshot(display, path) {
  await run('import', ['-window', 'root', path], { env: display.env });
  return path;
}

// The [r, g, b] of one pixel of an image file.
export async function pixel(path, x, y) {
  const { stdout } = await run('convert', [path, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-']);
  const m = stdout.match(/\((\d+(?:\.\d+)?),(\d+(?:\.\d+)?),(\d+(?:\.\d+)?)/);
  if (!m) throw new Error(`cannot read pixel: ${stdout}`);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

// Waits until the pixel at (x, y) of the screen satisfies `accept([r, g, b])`, taking a
// screenshot into `path` every 250 ms; resolves with the last pixel read.
export async function waitForPixel(display, path, x, y, accept, timeout = 20000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    await screenshot(display, path);
    const rgb = await pixel(path, x, y);
    if (accept(rgb)) return rgb;
    if (Date.now() > deadline) throw new Error(`pixel (${x}, ${y}) stayed ${rgb} for ${timeout} ms`);
    await sleep(250);
  }
}

// Waits until the page has painted the middle of window `win` (it differs from the bare
// desktop at the screen's corner).
export async function waitForPagePaint(display, win, path, timeout = 20000) {
  await screenshot(display, path);
  const desktop = await pixel(path, 2, 2);
  const cx = win.x + Math.floor(win.width / 2);
  const cy = win.y + Math.floor(win.height / 2);
  return waitForPixel(display, path, cx, cy, (rgb) => rgb.some((v, i) => Math.abs(v - desktop[i]) > 8), timeout);
}

export { sleep };
