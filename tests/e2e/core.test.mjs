// The real program under Xvfb with no network: a passage copied to the clipboard goes
// through capture, the page and translate to Google, fails to resolve the host, and the
// page shows the network error; the page's close button then ends the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  startDisplay, launchIsolated, skipReason, writeConfig, copyText, startProgram, waitForLineAfter,
  waitForSequence, waitForText, clickCloseButton, clickWord, findPixel, hover, tempFolder, appFolder,
  utf8Length, sleep,
} from './program.mjs';

const shots = tempFolder('e2e-core-').path;

const translatingLine = (text) => `[commands] translating ${utf8Length(text)} chars via Google`;

test('without network a passage ends in the network error, and the close button exits with 0',
  { skip: skipReason }, async (t) => {
  const p = await startProgram(t, { shots, edit: (c) => { c.clipboard.process_filter.enabled = false; } });
  const { display, app, win } = p;
  await app.waitForLine(/^\[config\] loaded from .*config\.json$/);
  const shot = join(shots, 'network-error.png');

  const passage = '魔理沙は森の奥で古い本を見つけた。';
  p.copy(passage);
  const [, emitted, translating, failed] = await waitForSequence(app, [
    '[process_detect] filter disabled \u2014 allowing',
    /^\[clipboard\] emitting: \d+ chars, 0 scene lines, too_long=false$/,
    /^\[commands\] translating \d+ chars via Google$/,
    /^\[commands\] translation error: Network error: .+/,
  ]);
  // The event carried the passage to the page and the page sent it back whole.
  assert.equal(emitted.line, `[clipboard] emitting: ${[...passage].length} chars, 0 scene lines, too_long=false`);
  assert.equal(translating.line, `[commands] translating ${utf8Length(passage)} chars via Google`);
  assert.ok(!app.lines.some((line) => line.startsWith('[commands] translation done')));

  // The status bar names the error class; its label opens the error view with the
  // native error text and the remedy.
  await hover(display, win);
  const status = await waitForText(display, win, /Network error/, shot);
  console.log(`screenshot: ${shot}\n${status}`);
  await clickWord(display, win, 'error', shot);
  const view = await waitForText(display, win, /Check your internet connection/, join(shots, 'error-view.png'));
  assert.match(view, /Network error/);
  assert.match(view, /resolve host/i, `the detail shows the native error text (${failed.line})`);

  // The view covers the title bar until it is dismissed.
  await clickWord(display, win, 'Dismiss', join(shots, 'error-view.png'));
  await waitForText(display, win, /Network error/, shot, { reject: /Dismiss/ });
  await clickCloseButton(display, win);
  const { code, signal } = await app.waitForExit();
  assert.equal(signal, null);
  assert.equal(code, 0);
  const closing = app.lines.indexOf('[commands] close_window \u2014 exiting');
  assert.ok(closing > failed.index, `close_window line after the translation error:\n${app.lines.join('\n')}`);
});

test('patterns saved in the settings panel take effect at once and are written',
  { skip: skipReason }, async (t) => {
  const p = await startProgram(t, { shots });
  const { display, app, win } = p;
  const shot = join(shots, 'settings.png');
  const blocked = '藍は橙を探して里へ下りた。';
  let from = app.lines.length;
  let xterm = await p.foreground({ name: 'xterm' });
  p.copy(blocked);
  await waitForLineAfter(app, '[process_detect] no glob match: xterm vs ["Emuera*", "LazyLoading*"]', from);
  await xterm.stop();

  // Settings (the first title-bar button), the Process Filter section, its patterns.
  await hover(display, win);
  await display.xdotool('mousemove', String(win.x + 18), String(win.y + 10));
  await sleep(300);
  await display.xdotool('click', '1');
  await clickWord(display, win, 'Process', shot);
  const patterns = await waitForText(display, win, /LazyLoading/, shot);
  assert.match(patterns, /Emuera\*/);
  await clickWord(display, win, /^LazyLoading/, shot);
  await display.xdotool('key', 'ctrl+a');
  // Blank lines and blanks around a pattern are dropped.
  for (const [i, line] of [' Emuera*', '', '  xterm* ', ''].entries()) {
    if (i > 0) await display.xdotool('key', 'Return');
    if (line) await display.xdotool('type', '--delay', '20', line);
  }
  // The section's Save button (its text is white on blue, which the OCR does not read).
  const blue = ([r, g, b]) => Math.abs(r - 58) < 12 && Math.abs(g - 90) < 12 && Math.abs(b - 140) < 12;
  const save = await findPixel(display, win, { x: 0, y: 0, width: win.width, height: win.height }, blue, shot);
  assert.ok(save, `the Save button (${shot})`);
  from = app.lines.length;
  await display.xdotool('mousemove', String(save.x + 12), String(save.y + 8));
  await sleep(200);
  await display.xdotool('click', '1');
  await waitForLineAfter(app, '[commands] config saved and process filter updated live', from);
  const saved = JSON.parse(readFileSync(join(appFolder(app.configHome), 'config.json'), 'utf8'));
  assert.deepEqual(saved.clipboard.process_filter, {
    enabled: true, executable_names: ['Emuera*', 'xterm*'], use_regex: false,
  });
  assert.equal(saved.engine, 'google');

  // The next passage from the same program passes.
  const passes = '橙は猫たちと一緒に昼寝をしていた。';
  from = app.lines.length;
  xterm = await p.foreground({ name: 'xterm' });
  p.copy(passes);
  await waitForSequence(app, [
    '[process_detect] glob match: xterm matched xterm*',
    /^\[clipboard\] emitting: /,
    translatingLine(passes),
  ], { from });
  await xterm.stop();
});

test('while paused by the page a passage is dropped; resumed, it is translated',
  { skip: skipReason }, async (t) => {
  const p = await startProgram(t, { shots, edit: (c) => { c.clipboard.process_filter.enabled = false; } });
  const { display, app, win } = p;
  const shot = join(shots, 'pause.png');
  const titleBar = { x: 0, y: 0, width: 80, height: 24 };
  const green = ([r, g, b]) => g > 140 && r < 120 && b < 120;
  const orange = ([r, g, b]) => r > 200 && g > 110 && g < 190 && b < 70;

  await hover(display, win);
  const button = await findPixel(display, win, titleBar, green, shot);
  assert.ok(button, 'the green listening glyph of the pause button');
  await display.xdotool('mousemove', String(button.x), String(button.y));
  await sleep(200);
  await display.xdotool('click', '1');
  await app.waitForLine('[commands] pause toggled \u2192 paused');
  await display.xdotool('mousemove', String(win.x + win.width / 2), String(win.y + win.height / 2));
  let deadline = Date.now() + 10000;
  while (!(await findPixel(display, win, titleBar, orange, shot))) {
    assert.ok(Date.now() < deadline, `the pause glyph turns orange (${shot})`);
    await sleep(200);
  }

  const dropped = '鈴仙は薬を届けに出かけた。';
  let from = app.lines.length;
  p.copy(dropped);
  await waitForLineAfter(app, '[clipboard] paused \u2014 dropping change', from);

  await display.xdotool('mousemove', String(button.x), String(button.y));
  await sleep(200);
  await display.xdotool('click', '1');
  await app.waitForLine('[commands] pause toggled \u2192 resumed');
  const kept = '輝夜は月を見上げてため息をついた。';
  from = app.lines.length;
  p.copy(kept);
  await waitForSequence(app, [/^\[clipboard\] emitting: /, translatingLine(kept)], { from });
  // Resuming does not bring the dropped passage back.
  assert.deepEqual(app.lines.filter((line) => line.startsWith('[commands] translating')), [translatingLine(kept)]);
});

test('a passage over the length limit waits for a click on the prompt', { skip: skipReason }, async (t) => {
  const p = await startProgram(t, { shots, edit: (c) => {
    c.clipboard.process_filter.enabled = false;
    c.era_filter.length_limit = 10;
  } });
  const { display, app, win } = p;
  const shot = join(shots, 'too-long.png');
  const passage = '永琳は竹林の奥の屋敷で新しい薬を作っていた。';
  const count = [...passage].length;
  p.copy(passage);
  await app.waitForLine(`[clipboard] emitting: ${count} chars, 0 scene lines, too_long=true`);
  const prompt = await waitForText(display, win, new RegExp(`Too long \\(${count} chars\\)`), shot);
  assert.match(prompt, /click to\s+translate anyway/);
  assert.ok(!app.lines.some((line) => line.startsWith('[commands] translating')), 'nothing sent before the click');

  await clickWord(display, win, 'Too', shot);
  await app.waitForLine(translatingLine(passage));
  await hover(display, win);
  await waitForText(display, win, /Network error/, shot);
});

test('a text already on the clipboard at start reaches the page once it has loaded',
  { skip: skipReason }, async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const passage = '最初からクリップボードにあった文章。';
  const clip = copyText(display, passage);
  t.after(() => clip.stop());
  // xclip owns the selection once it answers a read.
  const deadline = Date.now() + 10000;
  for (;;) {
    const read = await new Promise((resolve) => {
      execFile('xclip', ['-selection', 'clipboard', '-o'], { env: display.env, timeout: 2000 },
               (error, stdout) => resolve(error ? null : stdout));
    });
    if (read === passage) break;
    assert.ok(Date.now() < deadline, 'xclip holds the clipboard');
    await sleep(100);
  }
  const app = launchIsolated({ display, beforeStart: (home) => writeConfig(home, (c) => {
    c.clipboard.process_filter.enabled = false;
  }) });
  t.after(() => app.stop());
  await waitForSequence(app, [/^\[clipboard\] emitting: /, translatingLine(passage), /translation error: Network error/]);
  const win = await app.waitForWindow();
  await hover(display, win);
  await waitForText(display, win, /Network error/, join(shots, 'at-start.png'));
});
