// The real program under Xvfb: what the settings panel opens outside the page's own
// drawing — the alert of a failed save, and the open list of a drop-down — read back
// from screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';

import {
  startProgram, skipReason, clickWord, findPixel, hover, screenshot, pixel, tempFolder, WINDOW_TITLE, sleep,
} from './program.mjs';

const run = promisify(execFile);
const shots = tempFolder('e2e-popups-').path;

// Opens the settings panel (the first title-bar button) and the section whose header
// holds `word`.
async function openSection(p, word, shot) {
  const { display, win } = p;
  await hover(display, win);
  await display.xdotool('mousemove', String(win.x + 18), String(win.y + 10));
  await sleep(300);
  await display.xdotool('click', '1');
  await clickWord(display, win, word, shot);
  await sleep(300);
}

// The visible windows titled like the program's other than `win`, each with its place
// and size on the screen as xwininfo gives them (inside the window manager's frame).
async function otherWindows(display, win) {
  let ids = [];
  try {
    ids = (await display.xdotool('search', '--onlyvisible', '--name', `^${WINDOW_TITLE}$`)).split('\n');
  } catch {
    // none
  }
  const found = [];
  for (const id of ids.filter((id) => id && id !== win.id)) {
    const { stdout } = await run('xwininfo', ['-id', id], { env: display.env });
    const value = (label) => Number(stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
    found.push({ id, x: value('Absolute upper-left X'), y: value('Absolute upper-left Y'),
                 width: value('Width'), height: value('Height') });
  }
  return found;
}

// The words read by OCR inside `area` of a new screenshot at `path`, in reading order,
// each with its box on the screen: {text, x, y, width, height}. `negate` for light text
// on a dark ground.
async function readWords(display, area, path, { negate = false } = {}) {
  const scale = 3;
  await screenshot(display, path);
  const crop = path.replace(/\.png$/, '') + '-ocr.png';
  await run('convert', [path, '-crop', `${area.width}x${area.height}+${area.x}+${area.y}`, '+repage',
                        '-colorspace', 'Gray', ...(negate ? ['-negate'] : []), '-resize', `${scale * 100}%`, crop]);
  const { stdout } = await run('tesseract', [crop, 'stdout', '--psm', '6', 'tsv'], {
    timeout: 30000,
    env: { ...process.env, OMP_THREAD_LIMIT: '1' },
  });
  const found = [];
  for (const row of stdout.split('\n').slice(1)) {
    const cols = row.split('\t');
    if (cols.length < 12 || !cols[11].trim()) continue;
    const [left, top, width, height] = cols.slice(6, 10).map((v) => Math.round(Number(v) / scale));
    found.push({ text: cols[11].trim(), x: area.x + left, y: area.y + top, width, height });
  }
  return found;
}

// The words of a text (runs of letters and digits), which the OCR reads reliably where
// it does not the backquotes and colons between them.
const words = (text) => text.match(/[A-Za-z0-9]+/g) ?? [];
const wordsRead = (read) => words(read.map((word) => word.text).join(' '));

test('the alert of a failed save is shown whole in a dialog above the window', { skip: skipReason }, async (t) => {
  const p = await startProgram(t, { shots });
  const { display, win } = p;
  const shot = join(shots, 'alert.png');
  await openSection(p, 'Era', shot);
  // The Length limit field, below the fold, shows the configured 1000.
  for (let i = 0; i < 5; i++) await display.xdotool('click', '5');
  await sleep(300);
  await clickWord(display, win, '1000', shot);
  await display.xdotool('key', 'ctrl+a');
  await display.xdotool('type', '--delay', '20', '--', '-5');
  const blue = ([r, g, b]) => Math.abs(r - 58) < 12 && Math.abs(g - 90) < 12 && Math.abs(b - 140) < 12;
  const save = await findPixel(display, win, { x: 0, y: 0, width: win.width, height: win.height }, blue, shot);
  assert.ok(save, `the Save button (${shot})`);
  await display.xdotool('mousemove', String(save.x + 12), String(save.y + 8));
  await sleep(200);
  await display.xdotool('click', '1');

  let dialogs = [];
  for (let i = 0; i < 50 && dialogs.length === 0; i++) {
    await sleep(200);
    dialogs = await otherWindows(display, win);
  }
  assert.equal(dialogs.length, 1, `one dialog besides the window (${shot})`);
  const [dialog] = dialogs;
  // Transient for the window and kept above like it.
  const { stdout: props } = await run('xprop', ['-id', dialog.id, 'WM_TRANSIENT_FOR', '_NET_WM_STATE'],
                                      { env: display.env });
  assert.match(props, new RegExp(`WM_TRANSIENT_FOR\\(WINDOW\\): window id # 0x0*${Number(win.id).toString(16)}\\b`));
  assert.match(props, /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE/);
  // All of it on the screen, and the whole text in it, which the window's width cannot hold.
  assert.ok(dialog.x >= 0 && dialog.y >= 0 && dialog.x + dialog.width <= 1280 && dialog.y + dialog.height <= 1024,
            JSON.stringify(dialog));
  const message = 'Failed to save settings: invalid args `newConfig` for command `save_config`: ' +
                  'invalid value: integer `-5`, expected u32';
  await sleep(300);
  const read = wordsRead(await readWords(display, dialog, shot));
  assert.deepEqual(read.slice(0, words(message).length), words(message), `the dialog's text (${shot})`);

  // Its button closes it, and the page goes on.
  await display.xdotool('key', 'Return');
  for (let i = 0; i < 25 && dialogs.length > 0; i++) {
    await sleep(200);
    dialogs = await otherWindows(display, win);
  }
  assert.deepEqual(dialogs, []);
});

// The list opens on its select, inside the window. Its rows are the page's options, #fff
// text on #2a2a2a, but for the highlighted one, which keeps the toolkit's colours.
test('an open drop-down list is dark like the page', { skip: skipReason }, async (t) => {
  const p = await startProgram(t, { shots });
  const { display, win } = p;
  const shot = join(shots, 'list.png');
  await openSection(p, 'Engine', shot);
  await clickWord(display, win, 'Google', shot);
  await sleep(500);
  const highlight = ([r, g, b]) => r === 53 && g === 132 && b === 228;
  const top = await findPixel(display, win, { x: 0, y: 0, width: win.width, height: win.height }, highlight, shot);
  assert.ok(top, `the list's highlighted row (${shot})`);
  const list = { x: top.x, y: top.y, width: win.x + win.width - 20 - top.x, height: 60 };
  const read = await readWords(display, list, shot, { negate: true });
  const row = read.find((word) => word.text === 'DeepL');
  assert.ok(row, `the list's DeepL row (${shot}): ${JSON.stringify(read)}`);
  const middle = row.y + Math.round(row.height / 2);
  // Right of the short name the row is bare ground; the name itself is white on it.
  assert.deepEqual(await pixel(shot, list.x + list.width - 30, middle), [42, 42, 42], shot);
  const text = { x: row.x - win.x, y: row.y - win.y, width: row.width, height: row.height };
  const white = ([r, g, b]) => r > 235 && g > 235 && b > 235;
  assert.ok(await findPixel(display, win, text, white, shot), `white letters (${shot})`);
  await display.xdotool('key', 'Escape');
});
