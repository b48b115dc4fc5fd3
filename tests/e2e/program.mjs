// Helpers for whole-program tests of the translator on top of harness.mjs: the program in
// a network namespace of its own, a written config.json, the real X11 clipboard (xclip),
// other X programs to put in the foreground, the translation cache database (Debian's
// sqlite3 tool), log lines awaited in order, and the page's text read back from the screen
// (tesseract OCR on a screenshot of the window).
//
//   test('...', { skip: skipReason }, async (t) => {
//     const p = await startProgram(t, { shots, edit: (c) => { c.clipboard.process_filter.enabled = false; } });
//     await p.foreground({ name: 'Emuera1824' });   // a copy of xterm, made active
//     p.copy('テキスト');                             // xclip -selection clipboard
//     await waitForSequence(p.app, ['[clipboard] emitting', '[commands] translating']);
//     await waitForText(p.display, p.win, /Network error/, join(shots, 'shot.png'));
//   });
import { spawn, spawnSync, execFile } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { startDisplay, launchApp, screenshot, waitForPagePaint, sleep } from './harness.mjs';

export * from './harness.mjs';

const run = promisify(execFile);

export const APP_ID = 'com.tuvel-ruzavodizi.app';

// The program runs in a network namespace of its own (only a loopback that is down), so
// its translation requests fail here as they would on a machine without network, and
// can never leave the machine: `unshare -n` as root, with a user namespace otherwise.
const unshareArgs = [['-n'], ['-r', '-n']].find((args) => spawnSync('unshare', [...args, 'true']).status === 0);

// Why the whole-program tests cannot run here, or false.
export const skipReason = !process.env.APP_BINARY
  ? 'APP_BINARY is not set'
  : !unshareArgs
    ? 'cannot make a network namespace (unshare -n) to keep the requests on the machine'
    : false;

// launchApp (harness.mjs) with the program in its own network namespace.
export function launchIsolated(options) {
  if (!unshareArgs) throw new Error(skipReason);
  const binary = options.binary ?? process.env.APP_BINARY;
  return launchApp({ ...options, binary: 'unshare', args: [...unshareArgs, binary, ...(options.args ?? [])] });
}

// The program's folder inside a configuration home (XDG_CONFIG_HOME).
export const appFolder = (configHome) => join(configHome, APP_ID);

// The cache database the program opens for `engine`.
export const cacheDbPath = (configHome, engine = 'google') =>
  join(appFolder(configHome), 'cache', `cache_${engine}.db`);

// Every key of every section must be present in config.json, or the program ignores
// the file; defaultConfig() gives them all.
import { defaultConfig } from '../default_config.mjs';
export { defaultConfig };

// Writes config.json into `configHome`: the defaults, changed by `edit(config)`.
export function writeConfig(configHome, edit = () => {}) {
  const config = defaultConfig();
  edit(config);
  mkdirSync(appFolder(configHome), { recursive: true });
  const path = join(appFolder(configHome), 'config.json');
  writeFileSync(path, JSON.stringify(config, null, 2));
  return path;
}

// A temporary folder removed by the returned function.
export function tempFolder(prefix) {
  const path = mkdtempSync(join(tmpdir(), prefix));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}

export const utf8Length = (text) => Buffer.byteLength(text, 'utf8');

// The cache key of a text: 64-bit FNV-1a of its UTF-8 bytes as 16 lower-case hex digits.
export function cacheKey(text) {
  let hash = 0xcbf29ce484222325n;
  for (const byte of Buffer.from(text, 'utf8')) {
    hash ^= BigInt(byte);
    hash = (hash * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return hash.toString(16).padStart(16, '0');
}

// Runs SQL on a database file with Debian's sqlite3 tool; resolves with its output.
export async function sqlite(dbPath, sql) {
  const { stdout } = await run('sqlite3', ['-batch', dbPath, sql], { timeout: 10000 });
  return stdout.trim();
}

// An SQL string literal.
export const sqlText = (text) => `'${text.replaceAll("'", "''")}'`;

// Puts `text` on the CLIPBOARD selection; xclip stays in the foreground as its owner until
// another program takes the selection or stop() is called.
export function copyText(display, text) {
  const child = spawn('xclip', ['-selection', 'clipboard', '-quiet'], {
    env: display.env,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  child.stdin.end(text);
  return {
    child,
    stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    },
  };
}

let programCount = 0;

// Runs a copy of the X program `source` named `name` from a temporary folder (so that the
// executable seen through /proc is `name`) and waits for its window. xterm sets
// _NET_WM_PID; xmessage does not. `argv0` stands first on its command line in place of
// the path, and `env` is added to its environment.
export async function startXProgram(display, { source = '/usr/bin/xterm', name, args, argv0, env, timeout = 15000 }) {
  const folder = tempFolder('e2e-prog-');
  const exe = join(folder.path, name);
  copyFileSync(source, exe);
  programCount += 1;
  const title = `e2e-${name}-${process.pid}-${programCount}`;
  const programArgs = args ?? (source.endsWith('xmessage') ? ['-title', title, 'e2e'] : ['-T', title]);
  const child = spawn(exe, programArgs, { env: { ...display.env, ...env }, argv0, stdio: 'ignore' });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await new Promise((resolve) => child.once('exit', resolve));
    }
    folder.remove();
  };
  const deadline = Date.now() + timeout;
  for (;;) {
    let id = '';
    try {
      id = (await display.xdotool('search', '--onlyvisible', '--name', `^${title}$`)).split('\n')[0];
    } catch {
      // not mapped yet
    }
    if (id) return { child, pid: child.pid, id, exe, stop };
    if (child.exitCode !== null || Date.now() > deadline) {
      await stop();
      throw new Error(`no window of ${source} copied as ${name} within ${timeout} ms`);
    }
    await sleep(100);
  }
}

// Makes window `id` the window manager's active window and checks that it is.
export async function activate(display, id, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      // --sync waits for the window manager without a limit of its own.
      await run('xdotool', ['windowactivate', '--sync', id], { env: display.env, timeout: 2000 });
    } catch {
      // refused or not yet done: asked again below
    }
    let active = '';
    try {
      active = await display.xdotool('getactivewindow');
    } catch {
      // no active window yet
    }
    if (active === id) return;
    if (Date.now() > deadline) throw new Error(`window ${id} did not become active (active: ${active})`);
    await sleep(100);
  }
}

// The first line at or after index `from` that matches `pattern`: {line, index}.
export async function waitForLineAfter(app, pattern, from = 0, timeout = 15000) {
  const matches = (line) => (typeof pattern === 'string' ? line.includes(pattern) : pattern.test(line));
  const deadline = Date.now() + timeout;
  for (;;) {
    for (let i = from; i < app.lines.length; i++) {
      if (matches(app.lines[i])) return { line: app.lines[i], index: i };
    }
    if (Date.now() > deadline) {
      throw new Error(`no line matching ${pattern} after line ${from} within ${timeout} ms; lines:\n` +
                      app.lines.map((l, i) => `${i}: ${l}`).join('\n'));
    }
    if (app.child.exitCode !== null) {
      throw new Error(`the program exited (${app.child.exitCode}) before a line matching ${pattern}; lines:\n` +
                      app.lines.join('\n'));
    }
    await sleep(50);
  }
}

// Waits for lines matching `patterns` one after another, each after the one before;
// resolves with the matches [{line, index}].
export async function waitForSequence(app, patterns, { from = 0, timeout = 15000 } = {}) {
  const found = [];
  let next = from;
  for (const pattern of patterns) {
    const match = await waitForLineAfter(app, pattern, next, timeout);
    found.push(match);
    next = match.index + 1;
  }
  return found;
}

// Puts the pointer over the middle of the window: the page then shows its title and status
// bars, which otherwise hide 3 s after the start.
export async function hover(display, win) {
  await display.xdotool('mousemove', String(win.x + Math.floor(win.width / 2)),
                        String(win.y + Math.floor(win.height / 2)));
}

// Waits until the page has painted and its first get_config has come back (the status bar
// names the engine, `engine`), so that its listener for clipboard passages is in place.
export async function waitForPageReady(display, win, path, timeout = 20000, engine = /Google/) {
  await waitForPagePaint(display, win, path, timeout);
  await hover(display, win);
  await waitForText(display, win, engine, path, { timeout });
}

const OCR_SCALE = 3;

// Runs tesseract on the window's part of a new screenshot saved at `path` (light text on
// the page's dark background: grey, inverted and enlarged for the OCR); `format` is
// tesseract's output ("txt" or "tsv").
async function ocr(display, win, path, format) {
  await screenshot(display, path);
  const crop = path.replace(/\.png$/, '') + '-ocr.png';
  await run('convert', [path, '-crop', `${win.width}x${win.height}+${win.x}+${win.y}`, '+repage',
                        '-colorspace', 'Gray', '-negate', '-resize', `${OCR_SCALE * 100}%`, crop]);
  const args = [crop, 'stdout', '--psm', '6'];
  if (format === 'tsv') args.push('tsv');
  // One thread: tesseract's OpenMP workers spin, and on a loaded machine a read then takes
  // tens of seconds instead of one.
  const { stdout } = await run('tesseract', args, {
    timeout: 30000,
    env: { ...process.env, OMP_THREAD_LIMIT: '1' },
  });
  return stdout;
}

// The text on screen inside `win`, read by OCR from a screenshot saved at `path`.
export const readText = (display, win, path) => ocr(display, win, path, 'txt');

// The screen position of the middle of the first word read as `word` (a string, or a
// RegExp a word must match) inside `win`, or null when it is not on screen.
export async function findWord(display, win, word, path) {
  const tsv = await ocr(display, win, path, 'tsv');
  const matches = (text) => (typeof word === 'string' ? text === word : word.test(text));
  for (const row of tsv.split('\n').slice(1)) {
    const cols = row.split('\t');
    if (cols.length < 12 || !matches(cols[11].trim())) continue;
    const [left, top, width, height] = cols.slice(6, 10).map(Number);
    return {
      x: win.x + Math.round((left + width / 2) / OCR_SCALE),
      y: win.y + Math.round((top + height / 2) / OCR_SCALE),
    };
  }
  return null;
}

// Waits until `word` is on screen inside `win` and clicks it.
export async function clickWord(display, win, word, path, timeout = 20000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const at = await findWord(display, win, word, path);
    if (at) {
      await display.xdotool('mousemove', String(at.x), String(at.y));
      await sleep(100);
      await display.xdotool('click', '1');
      return at;
    }
    if (Date.now() > deadline) throw new Error(`no word ${word} on screen within ${timeout} ms`);
    await sleep(300);
  }
}

// Reads the window's text until it matches `pattern` (and, with `reject`, does not match
// that); resolves with the text read.
export async function waitForText(display, win, pattern, path, { timeout = 20000, reject } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const text = await readText(display, win, path);
    if (pattern.test(text) && !(reject && reject.test(text))) return text;
    if (Date.now() > deadline) throw new Error(`window text did not match ${pattern} within ${timeout} ms; read:\n${text}`);
    await sleep(300);
  }
}

// Clicks the page's close button, the rightmost of the title bar (shown under the pointer).
export async function clickCloseButton(display, win) {
  await display.xdotool('mousemove', String(win.x + win.width - 10), String(win.y + 10));
  await sleep(300);
  await display.xdotool('click', '1');
}

// The screen position of the first pixel inside `win`'s rectangle `area` ({x, y, width,
// height}, relative to the window) of a new screenshot at `path` whose [r, g, b] passes
// `accept`, scanning rows top to bottom; null when there is none.
export async function findPixel(display, win, area, accept, path) {
  await screenshot(display, path);
  const { stdout } = await run('convert', [path, '-crop',
    `${area.width}x${area.height}+${win.x + area.x}+${win.y + area.y}`, '+repage', '-depth', '8', 'txt:-'],
  { maxBuffer: 64 * 1024 * 1024 });
  let best = null;
  for (const line of stdout.split('\n')) {
    const m = line.match(/^(\d+),(\d+):\s*\((\d+(?:\.\d+)?),(\d+(?:\.\d+)?),(\d+(?:\.\d+)?)/);
    if (!m) continue;
    const [x, y, r, g, b] = m.slice(1).map(Number);
    if (!accept([r, g, b])) continue;
    if (!best || y < best.y || (y === best.y && x < best.x)) best = { x, y, rgb: [r, g, b] };
  }
  return best && { x: win.x + area.x + best.x, y: win.y + area.y + best.y, rgb: best.rgb };
}

// The program on a display of its own for test context `t` (both end with the test), with
// `edit` applied to a written configuration (none: no config.json, the defaults), its
// page ready for passages; screenshots go to folder `shots`. Gives {display, app, win,
// copy(text), foreground(options)}: foreground starts an X program (startXProgram) and
// makes its window the active one. `engine` is what the status bar names once the page
// is ready.
export async function startProgram(t, { edit, shots, engine }) {
  const display = await startDisplay();
  t.after(() => display.stop());
  const app = launchIsolated({ display, beforeStart: edit ? (home) => writeConfig(home, edit) : undefined });
  t.after(() => app.stop());
  const win = await app.waitForWindow();
  await waitForPageReady(display, win, join(shots, `ready-${t.name.replace(/\W+/g, '-')}.png`), 20000, engine);
  const clips = [];
  const programs = [];
  t.after(async () => {
    clips.forEach((clip) => clip.stop());
    for (const program of programs) await program.stop();
  });
  return {
    display,
    app,
    win,
    copy: (text) => clips.push(copyText(display, text)),
    async foreground(options) {
      const program = await startXProgram(display, options);
      programs.push(program);
      await activate(display, program.id);
      return program;
    },
  };
}
