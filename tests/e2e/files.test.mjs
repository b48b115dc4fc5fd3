// The real program under Xvfb with files that are not what they should be: a named pipe
// in place of the glossary, config.json or the newest save file (nothing writes to it,
// so reading it would wait for ever), a glossary larger than memory, and the new files of
// saves that were cut off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, truncateSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  skipReason, startDisplay, startProgram, launchIsolated, writeConfig, startXProgram, activate, appFolder,
  copyText,
  waitForPageReady, waitForLineAfter, waitForSequence, waitForText, clickWord, findPixel, hover, tempFolder, utf8Length,
  sleep,
} from './program.mjs';

const shots = tempFolder('e2e-files-').path;

function mkfifo(path) {
  const { status, stderr } = spawnSync('mkfifo', [path]);
  assert.equal(status, 0, String(stderr));
}

// A passage copied with the filter off reaches the page, which asks for its translation.
async function capturesNormally(app, display, t, text) {
  const from = app.lines.length;
  const clip = copyText(display, text);
  t.after(() => clip.stop());
  await waitForSequence(app, [
    `[clipboard] emitting: ${[...text].length} chars, 0 scene lines, too_long=false`,
    `[commands] translating ${utf8Length(text)} chars via Google`,
  ], { from });
}

test('a named pipe or a 1 TiB file as the glossary, a named pipe as config.json: the program starts, logs it and captures',
  { skip: skipReason }, async (t) => {
  const folder = tempFolder('e2e-fifo-');
  t.after(folder.remove);
  const glossary = join(folder.path, 'glossary.txt');
  mkfifo(glossary);
  // Sparse: it takes no room on disk.
  const huge = join(folder.path, 'huge.txt');
  writeFileSync(huge, '');
  truncateSync(huge, 2 ** 40);
  const glossaryAt = (file) => (home) => writeConfig(home, (c) => {
    c.clipboard.process_filter.enabled = false;
    c.glossary.enabled = true;
    c.glossary.file = file;
  });
  const cases = [
    { what: 'glossary',
      setup: glossaryAt(glossary),
      line: `[glossary] failed to load ${glossary}: not a regular file` },
    { what: 'huge-glossary',
      setup: glossaryAt(huge),
      line: `[glossary] failed to load ${huge}: too large to read into memory` },
    { what: 'config.json',
      setup: (home) => {
        mkdirSync(appFolder(home), { recursive: true });
        mkfifo(join(appFolder(home), 'config.json'));
      },
      line: /^\[config\] no config at .*config\.json — using defaults$/ },
  ];
  for (const { what, setup, line } of cases) {
    await t.test(what, async (t) => {
      const display = await startDisplay();
      t.after(() => display.stop());
      const app = launchIsolated({ display, beforeStart: setup });
      t.after(() => app.stop());
      await app.waitForLine(line);
      const win = await app.waitForWindow();
      await waitForPageReady(display, win, join(shots, `ready-${what}.png`));
      if (what === 'config.json') {
        // The defaults hold: the process filter lets only the game's passages through.
        const game = await startXProgram(display, { name: 'Emuera1824' });
        t.after(game.stop);
        await activate(display, game.id);
      }
      await capturesNormally(app, display, t, '魔理沙は森で茸を集めていた。');
    });
  }
});

// UTF-16LE bytes of a save field: the key, a one-byte length and the value.
function saveField(key, value) {
  const text = Buffer.from(value, 'utf16le');
  return Buffer.concat([Buffer.from(key, 'utf16le'), Buffer.from([text.length]), text]);
}

test('a named pipe as the newest save file: detection gives nothing, capture goes on',
  { skip: skipReason }, async (t) => {
  // The engine "gpt" with auto-detection: the first passage reads the save.
  const p = await startProgram(t, { shots, engine: /gpt/, edit: (c) => {
    c.engine = 'gpt';
    c.player_character.auto_detect = true;
  } });
  const game = await startXProgram(p.display, { name: 'Emuera1824' });
  t.after(game.stop);
  const sav = join(game.exe, '..', 'sav');
  mkdirSync(sav);
  const older = join(sav, 'save01.sav');
  writeFileSync(older, Buffer.concat([saveField('CALLNAME', 'ご主人様'), Buffer.from([0]), saveField('NAME', '咲夜')]));
  const past = new Date(Date.now() - 3600 * 1000);
  utimesSync(older, past, past);
  mkfifo(join(sav, 'save02.sav'));

  await activate(p.display, game.id);
  const from = p.app.lines.length;
  const text = '咲夜は紅茶を淹れて主を待っていた。';
  p.copy(text);
  await waitForSequence(p.app, [
    '[process_detect] glob match: Emuera1824 matched Emuera*',
    `[player_character] reading save: ${join(sav, 'save02.sav')}`,
    `[clipboard] emitting: ${[...text].length} chars, 0 scene lines, too_long=false`,
    `[commands] translating ${utf8Length(text)} chars via Google`,
  ], { from });
  assert.ok(!p.app.lines.some((line) => line.startsWith('[player_character] detected')), p.app.lines.join('\n'));
  assert.ok(!p.app.lines.some((line) => line.startsWith('[clipboard] player character detected')),
            p.app.lines.join('\n'));
});

// A shell that leaves a new file of a save under the saver's name, as
// `.config.json.PID.N.tmp` in `folder`; with `hold`, it keeps the file locked and stays
// alive until killed (a save still writing), else it writes a part and ends (a save cut off).
async function shellSave(folder, { hold }) {
  const script = hold
    ? 'exec 9>".config.json.$$.0.tmp"; flock 9; printf "{\\"engine\\"" >&9; echo locked; exec sleep 600'
    : 'printf "{\\"engine\\": \\"goo" > ".config.json.$$.0.tmp"; echo written';
  const child = spawn('sh', ['-c', script], { cwd: folder, stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.on('data', resolve);
    child.on('error', reject);
  });
  if (!hold) await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
  return { child, name: `.config.json.${child.pid}.0.tmp` };
}

// Writes `patterns` in place of the open Process Filter section's patterns (clicked at
// the word `shown`), clicks its Save button (white on blue, which the OCR does not read)
// and waits for the save.
async function savePatterns(display, app, win, shot, shown, patterns) {
  await waitForText(display, win, new RegExp(shown.source.replace(/^\^/, ''), 'm'), shot);
  await clickWord(display, win, shown, shot);
  await display.xdotool('key', 'ctrl+a');
  for (const [i, line] of patterns.entries()) {
    if (i > 0) await display.xdotool('key', 'Return');
    await display.xdotool('type', '--delay', '20', line);
  }
  const blue = ([r, g, b]) => Math.abs(r - 58) < 12 && Math.abs(g - 90) < 12 && Math.abs(b - 140) < 12;
  // After a save the button is green ("Saved") for a moment.
  let save = null;
  for (const deadline = Date.now() + 10000; !save && Date.now() < deadline;) {
    save = await findPixel(display, win, { x: 0, y: 0, width: win.width, height: win.height }, blue, shot);
    if (!save) await sleep(250);
  }
  assert.ok(save, `the Save button (${shot})`);
  const from = app.lines.length;
  await display.xdotool('mousemove', String(save.x + 12), String(save.y + 8));
  await sleep(200);
  await display.xdotool('click', '1');
  await waitForLineAfter(app, '[commands] config saved and process filter updated live', from);
}

test('a save removes the new files that cut-off saves left, not one that is being written',
  { skip: skipReason }, async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  let cutOff = [];
  let writing;
  const app = launchIsolated({ display, beforeStart: (home) => writeConfig(home) });
  t.after(() => app.stop());
  const folder = appFolder(app.configHome);
  cutOff = [await shellSave(folder, { hold: false }), await shellSave(folder, { hold: false })];
  writing = await shellSave(folder, { hold: true });
  t.after(() => writing.child.kill('SIGKILL'));
  const names = () => readdirSync(folder).filter((name) => name.endsWith('.tmp')).sort();
  assert.deepEqual(names(), [...cutOff.map((s) => s.name), writing.name].sort());

  const win = await app.waitForWindow();
  const shot = join(shots, 'save.png');
  await waitForPageReady(display, win, shot);
  // Settings (the first title-bar button), the Process Filter section, its Save.
  await hover(display, win);
  await display.xdotool('mousemove', String(win.x + 18), String(win.y + 10));
  await sleep(300);
  await display.xdotool('click', '1');
  await clickWord(display, win, 'Process', shot);
  await savePatterns(display, app, win, shot, /^LazyLoading/, ['Emuera*', 'xterm*']);
  assert.deepEqual(names(), [writing.name]);
  const saved = () => JSON.parse(readFileSync(join(folder, 'config.json'), 'utf8')).clipboard.process_filter;
  assert.deepEqual(saved().executable_names, ['Emuera*', 'xterm*']);

  // The writer is cut off too: the next save removes its file.
  writing.child.kill('SIGKILL');
  await new Promise((resolve) => (writing.child.exitCode !== null || writing.child.signalCode ? resolve() : writing.child.on('exit', resolve)));
  await savePatterns(display, app, win, shot, /^xterm/, ['Emuera*']);
  assert.deepEqual(names(), []);
  assert.deepEqual(saved().executable_names, ['Emuera*']);
});
