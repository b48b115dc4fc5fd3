// What capture takes in, in the real program under Xvfb: foreground names in any script
// against regex patterns with Unicode classes, a Wine program whose command line spells
// its path in another case than the disk, and clipboard owners that offer no
// UTF8_STRING (only STRING, or only TEXT).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  skipReason, startProgram, activate, waitForLineAfter, waitForSequence, tempFolder, utf8Length, sleep,
} from './program.mjs';

const shots = tempFolder('e2e-sources-').path;

// A name as the log quotes it: spaces other than " " and format characters as \u{hex}.
const quoted = (name) => JSON.stringify(name)
  .replace(/[\u3000\u200b]/g, (c) => `\\u{${c.codePointAt(0).toString(16)}}`);

// A pattern list as the log shows it: each pattern quoted, backslashes doubled.
const patternList = (patterns) => `[${patterns.map((p) => JSON.stringify(p)).join(', ')}]`;

test('regex patterns take \\w, \\d, \\s and \\b in every script, and nothing more',
  { skip: skipReason }, async (t) => {
  const patterns = ['(', '^\\w+\\.exe$', '^\\d', '^\\pL+_\\w$', '^GAME$', '\\bツール\\b', '^x\\sy$'];
  const p = await startProgram(t, { shots, edit: (c) => {
    c.clipboard.process_filter.use_regex = true;
    c.clipboard.process_filter.executable_names = patterns;
  } });
  const blocked = (name) => `[process_detect] no regex match: ${name} vs ${patternList(patterns)}`;
  const cases = [
    // The invalid first pattern is skipped; the others match names in any script.
    { name: 'エミュ.exe', allowed: true },
    { name: '１ゲーム', allowed: true },
    { name: 'Emuera_ß', allowed: true },
    { name: '新作.ツール', allowed: true },
    { name: 'x\u3000y', allowed: true },
    // The classes do not grow: ① is no digit or word character, ・ no word character,
    // a zero-width space no space, and a word goes on through other letters.
    { name: '①ゲーム', allowed: false },
    { name: 'ゲーム・.exe', allowed: false },
    { name: 'x\u200By', allowed: false },
    { name: '新作ツール', allowed: false },
    // Case counts.
    { name: 'game', allowed: false },
    { name: 'GAME', allowed: true },
  ];
  for (const [i, { name, allowed }] of cases.entries()) {
    await t.test(`${name} ${allowed ? 'passes' : 'is blocked'}`, async () => {
      const text = `${'一二三四五六七八九十百千'[i]}番目のゲームの文章です。`;
      const from = p.app.lines.length;
      const program = await p.foreground({ name });
      p.copy(text);
      if (allowed) {
        await waitForSequence(p.app, [
          `[process_detect] foreground exe=Some(${quoted(name)})`,
          `[clipboard] emitting: ${[...text].length} chars, 0 scene lines, too_long=false`,
          `[commands] translating ${utf8Length(text)} chars via Google`,
        ], { from });
      } else {
        await waitForSequence(p.app, [`[process_detect] foreground exe=Some(${quoted(name)})`, blocked(name)],
                              { from });
      }
      await program.stop();
    });
  }
  // Only the allowed passages came through.
  const emitted = p.app.lines.filter((line) => line.startsWith('[clipboard] emitting'));
  assert.equal(emitted.length, cases.filter((c) => c.allowed).length, p.app.lines.join('\n'));
});

// UTF-16LE bytes of a save field: the key, a one-byte length and the value.
function saveField(key, value) {
  const text = Buffer.from(value, 'utf16le');
  return Buffer.concat([Buffer.from(key, 'utf16le'), Buffer.from([text.length]), text]);
}

test('a Wine command line in another case than the disk reaches the save file',
  { skip: skipReason }, async (t) => {
  const root = tempFolder('e2e-wine-');
  t.after(root.remove);
  const era = join(root.path, 'drive_c', 'games', 'era');
  mkdirSync(join(era, 'sav'), { recursive: true });
  writeFileSync(join(era, 'Emuera1824.exe'), 'MZ');
  writeFileSync(join(era, 'sav', 'save01.sav'),
                Buffer.concat([saveField('CALLNAME', 'ご主人様'), Buffer.from([0, 1]), saveField('NAME', '霊夢')]));
  const prefix = join(root.path, 'prefix');
  mkdirSync(join(prefix, 'dosdevices'), { recursive: true });
  symlinkSync(join(root.path, 'drive_c'), join(prefix, 'dosdevices', 'c:'));

  // The engine "gpt" with auto-detection: the first passage reads the save.
  const p = await startProgram(t, { shots, engine: /gpt/, edit: (c) => {
    c.engine = 'gpt';
    c.player_character.auto_detect = true;
  } });
  // Wine's loader as /proc shows it: an X program named wine64-preloader whose command
  // line is the Windows program's path.
  const from = p.app.lines.length;
  await p.foreground({ name: 'wine64-preloader', argv0: 'C:\\GAMES\\ERA\\EMUERA1824.EXE', env: { WINEPREFIX: prefix } });
  const text = '霊夢は神社の境内を掃除していた。';
  p.copy(text);
  await waitForSequence(p.app, [
    '[process_detect] foreground exe=Some("Emuera1824.exe")',
    '[process_detect] glob match: Emuera1824.exe matched Emuera*',
    `[player_character] reading save: ${join(era, 'sav', 'save01.sav')}`,
    '[player_character] detected: name="霊夢" callname="ご主人様"',
    `[clipboard] emitting: ${[...text].length} chars, 0 scene lines, too_long=false`,
  ], { from });
});

// An owner of the clipboard that offers only `targets` ({TARGET: TYPE}); it gives up the
// selection when another program takes it, or at the test's end.
async function ownerOffering(t, display, targets, bytes) {
  const args = Object.entries(targets).map(([target, type]) => `${target}=${type}`);
  const child = spawn(process.env.CLIPBOARD_OWNER, args, { env: display.env, stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGTERM'));
  child.stdin.end(bytes);
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => { if (String(chunk).includes('owner')) resolve(); });
    child.on('exit', (code) => reject(new Error(`clipboard_owner exited with ${code}`)));
  });
}

// xclip answering every target with `bytes` typed `type`.
function xclipTyped(t, display, type, bytes) {
  const child = spawn('xclip', ['-selection', 'clipboard', '-t', type, '-quiet'], {
    env: display.env, stdio: ['pipe', 'ignore', 'ignore'],
  });
  t.after(() => child.kill('SIGTERM'));
  child.stdin.end(bytes);
}

test('a clipboard owner without UTF8_STRING gives its STRING (Latin-1) or TEXT',
  { skip: skipReason || (!process.env.CLIPBOARD_OWNER && 'CLIPBOARD_OWNER is not set') }, async (t) => {
  const p = await startProgram(t, { shots, edit: (c) => {
    c.clipboard.process_filter.enabled = false;
    c.era_filter.enabled = false;
  } });
  const latin1 = (text) => Buffer.from(text, 'latin1');
  const cases = [
    { what: 'xclip offering STRING', put: () => xclipTyped(t, p.display, 'STRING', latin1('Café crème à la française')),
      text: 'Café crème à la française' },
    { what: 'an owner offering STRING only',
      put: () => ownerOffering(t, p.display, { STRING: 'STRING' }, latin1('Naïve façade © 2024')),
      text: 'Naïve façade © 2024' },
    { what: 'an owner offering TEXT only, answering STRING',
      put: () => ownerOffering(t, p.display, { TEXT: 'STRING' }, latin1('Über Größe')),
      text: 'Über Größe' },
    { what: 'an owner offering TEXT only, answering UTF8_STRING',
      put: () => ownerOffering(t, p.display, { TEXT: 'UTF8_STRING' }, Buffer.from('テキストだけの持ち主', 'utf8')),
      text: 'テキストだけの持ち主' },
    { what: 'an owner offering both: UTF8_STRING wins',
      put: () => ownerOffering(t, p.display, { STRING: 'STRING', UTF8_STRING: 'UTF8_STRING' },
                               Buffer.from('両方の形式', 'utf8')),
      text: '両方の形式' },
  ];
  for (const { what, put, text } of cases) {
    await t.test(what, async () => {
      const from = p.app.lines.length;
      await put();
      await waitForSequence(p.app, [
        `[clipboard] era filter disabled \u2014 emitting raw: ${utf8Length(text)} chars`,
        `[commands] translating ${utf8Length(text)} chars via Google`,
      ], { from });
    });
  }

  await t.test('an image only gives nothing', async () => {
    const from = p.app.lines.length;
    xclipTyped(t, p.display, 'image/png', Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'));
    await sleep(1500);
    const last = 'この文章で区切る。';
    await ownerOffering(t, p.display, { UTF8_STRING: 'UTF8_STRING' }, Buffer.from(last, 'utf8'));
    const [done] = await waitForSequence(p.app, [`[clipboard] era filter disabled \u2014 emitting raw: ${utf8Length(last)} chars`],
                                         { from });
    assert.deepEqual(p.app.lines.slice(from, done.index).filter((line) => line.startsWith('[clipboard]')), []);
  });
});
