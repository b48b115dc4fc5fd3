// The real program under Xvfb: its window, the page it shows, moving it by the drag
// region, and its exit statuses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readdirSync, readFileSync, mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startDisplay, launchApp, screenshot, pixel, windowGeometry, waitForPagePaint, sleep } from './harness.mjs';

const run = promisify(execFile);
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const shots = mkdtempSync(join(tmpdir(), 'e2e-shell-'));
let display;

before(async () => {
  display = await startDisplay();
});

after(async () => {
  await display?.stop();
});

// A configuration whose window section asks for another size and no keep-above: the
// window never takes its settings from there.
function writeWindowConfig(configHome) {
  const dir = join(configHome, 'com.tuvel-ruzavodizi.app');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'config.json'), JSON.stringify({
    window: { always_on_top: false, opacity: 0.3, x: 0, y: 0, w: 500, h: 200 },
  }));
}

test('opens the frameless translucent window with the page', async () => {
  // Arguments are not read: extra ones change nothing.
  const app = launchApp({ display, args: ['--width', '500', 'extra'], beforeStart: writeWindowConfig });
  try {
    const win = await app.waitForWindow();
    assert.equal(win.width, 296);
    assert.equal(win.height, 400);

    assert.equal(await display.xdotool('getwindowname', win.id), 'TUVEL-Ruzavodizi');
    const { stdout: props } = await run('xprop', ['-id', win.id, '_NET_WM_STATE', '_MOTIF_WM_HINTS'],
                                        { env: display.env });
    assert.match(props, /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE/);
    // Motif hints with the decorations field 0: no system frame or title bar.
    assert.match(props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0/);

    const shot = join(shots, 'window.png');
    await waitForPagePaint(display, win, shot);
    await sleep(500);
    await screenshot(display, shot);
    console.log(`screenshot: ${shot}`);
    // Inside the window the page's dark, translucent background: darker than the grey
    // desktop behind it, yet not the opaque rgb(20, 20, 20) of the page colour alone.
    const [r, g, b] = await pixel(shot, win.x + win.width / 2, win.y + win.height / 2);
    const desktop = await pixel(shot, 5, 5);
    assert.ok(r < desktop[0] / 2, `page background ${r} over desktop ${desktop[0]}`);
    assert.ok(r > 20 && r < 60 && g === r && b === r, `translucent page background, got ${[r, g, b]}`);
    assert.equal(app.child.exitCode, null, 'still running');
  } finally {
    await app.stop();
  }
});

test('moves by its drag region and ends with status 0 when closed', async () => {
  const app = launchApp({ display });
  try {
    const win = await app.waitForWindow();
    await waitForPagePaint(display, win, join(shots, 'drag.png'));
    // Press in the title bar away from its buttons, move, release.
    const x = win.x + Math.round(win.width / 2);
    const y = win.y + 8;
    await display.xdotool('mousemove', String(x), String(y));
    await display.xdotool('mousedown', '1');
    await sleep(300);
    await display.xdotool('mousemove', String(x + 60), String(y + 30));
    await sleep(200);
    await display.xdotool('mousemove', String(x + 120), String(y + 60));
    await sleep(300);
    await display.xdotool('mouseup', '1');
    await sleep(300);
    const moved = await windowGeometry(display, win.id);
    assert.deepEqual([moved.x - win.x, moved.y - win.y], [120, 60]);

    // The window manager's close (Alt+F4 in openbox) closes the last window.
    await display.xdotool('windowactivate', '--sync', win.id, 'key', 'alt+F4');
    const { code } = await app.waitForExit();
    assert.equal(code, 0);
  } finally {
    await app.stop();
  }
});

// How far right the status bar's text reaches, in pixels from the window's left edge
// (0 when the bar shows no text). The pointer rests over the window so the bar stays shown.
async function statusTextExtent(win, path) {
  await display.xdotool('mousemove', String(win.x + win.width / 2), String(win.y + win.height / 2));
  await sleep(400);
  await screenshot(display, path);
  const { stdout } = await run('convert', [path, '-crop', `${win.width}x14+${win.x}+${win.y + win.height - 17}`,
                                           '-colorspace', 'gray', '-depth', '8', 'txt:-']);
  let extent = 0;
  for (const line of stdout.split('\n')) {
    const m = line.match(/^(\d+),\d+: \((\d+)/);
    if (m && Number(m[2]) > 110) extent = Math.max(extent, Number(m[1]) + 1);
  }
  return extent;
}

// The status bar shows the engine named in config.json, which reaches the page only by
// its get_config call and the reply: two engines, two different texts.
test('the page reads the configuration through a command', async () => {
  const defaults = JSON.parse(readFileSync(join(root, 'native', 'tests', 'fixtures', 'default_config.json'), 'utf8'));
  const extents = {};
  for (const engine of ['google', 'deepl']) {
    const app = launchApp({
      display,
      beforeStart: (configHome) => {
        const dir = join(configHome, 'com.tuvel-ruzavodizi.app');
        mkdirSync(dir, { recursive: true });
        writeFileSync(join(dir, 'config.json'), JSON.stringify({ ...defaults, engine }, null, 2));
      },
    });
    try {
      const win = await app.waitForWindow();
      const shot = join(shots, `status-${engine}.png`);
      await waitForPagePaint(display, win, shot);
      // Wait until the text has settled (two equal readings).
      let previous = -1;
      for (let i = 0; i < 40; i++) {
        const extent = await statusTextExtent(win, shot);
        if (extent > 0 && extent === previous) break;
        previous = extent;
      }
      extents[engine] = previous;
    } finally {
      await app.stop();
    }
  }
  console.log(`status text extents: ${JSON.stringify(extents)}`);
  assert.ok(extents.google > 0 && extents.deepl > 0, JSON.stringify(extents));
  // "Google" and "DeepL" differ in width; without the round trip both would read "No engine".
  assert.notEqual(extents.google, extents.deepl, JSON.stringify(extents));
});

// The close button sends the program's own close_window, which comes with the
// application core; until its command table is in place the button does nothing.
const coreHasCloseWindow = (() => {
  const src = join(root, 'native', 'src');
  return readdirSync(src).some((name) => name.endsWith('.cpp') &&
    readFileSync(join(src, name), 'utf8').includes('"close_window"'));
})();

test('the close button ends the program with status 0', { skip: !coreHasCloseWindow }, async () => {
  const app = launchApp({ display });
  try {
    const win = await app.waitForWindow();
    await waitForPagePaint(display, win, join(shots, 'close.png'));
    // The close button is the rightmost one of the title bar.
    await display.xdotool('mousemove', String(win.x + win.width - 10), String(win.y + 10));
    await sleep(200);
    await display.xdotool('click', '1');
    const { code } = await app.waitForExit();
    assert.equal(code, 0);
    await app.waitForLine('[commands] close_window \u2014 exiting', 1000);
  } finally {
    await app.stop();
  }
});

test('without a display it ends with status 101 and shows nothing', async () => {
  const app = launchApp({ display: null, env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined } });
  try {
    const { code } = await app.waitForExit();
    assert.equal(code, 101);
    await app.waitForLine(/^\[lib\] error while running the application: cannot open the display$/, 1000);
  } finally {
    await app.stop();
  }
});
