// The real program under Xvfb with no network: a passage copied to the clipboard goes
// through capture, the page and translate to Google, fails to resolve the host, and the
// page shows the network error; the page's close button then ends the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import {
  startDisplay, launchApp, writeConfig, copyText, waitForSequence, waitForPageReady, waitForText,
  clickCloseButton, clickWord, hover, tempFolder, utf8Length,
} from './program.mjs';

const shots = tempFolder('e2e-core-').path;

test('without network a passage ends in the network error, and the close button exits with 0', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const app = launchApp({
    display,
    beforeStart: (home) => writeConfig(home, (config) => {
      config.clipboard.process_filter.enabled = false;
    }),
  });
  t.after(() => app.stop());
  const clips = [];
  t.after(() => clips.forEach((clip) => clip.stop()));

  await app.waitForLine(/^\[config\] loaded from .*config\.json$/);
  const win = await app.waitForWindow();
  const shot = join(shots, 'network-error.png');
  await waitForPageReady(display, win, shot);

  const passage = '魔理沙は森の奥で古い本を見つけた。';
  clips.push(copyText(display, passage));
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
