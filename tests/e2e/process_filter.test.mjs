// Clipboard capture of the real program under Xvfb: a text copied with xclip reaches the
// page as "clipboard-change" (and the page asks for its translation) only while the
// foreground window belongs to an executable that passes the process filter.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { skipReason, startProgram, activate, waitForLineAfter, waitForSequence, tempFolder, utf8Length } from './program.mjs';

const shots = tempFolder('e2e-filter-').path;
const XMESSAGE = '/usr/bin/xmessage';  // sets no _NET_WM_PID

// The lines of one passage that passed capture, from the "[clipboard]" line on: the event
// (with the passage's character count) and the page's translate call (its UTF-8 length).
const passedLines = (text) => [
  `[clipboard] emitting: ${[...text].length} chars, 0 scene lines, too_long=false`,
  `[commands] translating ${utf8Length(text)} chars via Google`,
];

test('a passage copied while an allowed game is in the foreground reaches the page',
  { skip: skipReason }, async (t) => {
  const p = await startProgram(t, { shots });
  // Names that match the default patterns: glob on the file name, any letter case.
  const cases = [
    { name: 'Emuera1824', pattern: 'Emuera*', text: '霊夢は神社の縁側でお茶を飲んでいる。' },
    { name: 'Emuera1824.exe', pattern: 'Emuera*', text: '咲夜は紅魔館の時計を止めた。' },
    { name: 'emuera-test', pattern: 'Emuera*', text: '妖夢は庭の木を静かに切りそろえた。' },
    { name: 'LazyLoading2', pattern: 'LazyLoading*', text: '早苗は山の上の神社へ急いだ。' },
  ];
  for (const { name, pattern, text } of cases) {
    const from = p.app.lines.length;
    const program = await p.foreground({ name });
    p.copy(text);
    await waitForSequence(p.app, [
      `[process_detect] foreground exe=Some("${name}")`,
      `[process_detect] glob match: ${name} matched ${pattern}`,
      ...passedLines(text),
    ], { from });
    await program.stop();
  }
});

test('while another program is in the foreground nothing is emitted', { skip: skipReason }, async (t) => {
  const p = await startProgram(t, { shots });
  const names = '["Emuera*", "LazyLoading*"]';
  const cases = [
    // The overlay itself is the active window after the start.
    { foreground: null, text: 'チルノは湖の上を飛び回った。',
      decision: `[process_detect] no glob match: tuvel-ruzavodizi vs ${names}` },
    { foreground: { name: 'xterm' }, text: '文は新聞の記事を書き上げた。',
      decision: `[process_detect] no glob match: xterm vs ${names}` },
    // The pattern is anchored at the start of the name.
    { foreground: { name: 'MyEmuera' }, text: 'にとりは河原で機械を直していた。',
      decision: `[process_detect] no glob match: MyEmuera vs ${names}` },
    // A window whose process cannot be told: its name alone does not let it through.
    { foreground: { source: XMESSAGE, name: 'Emuera1824' }, text: 'パチュリーは図書館で本を読んだ。',
      decision: "[process_detect] can't determine foreground \u2014 blocking" },
  ];
  for (const { foreground, text, decision } of cases) {
    const from = p.app.lines.length;
    const program = foreground ? await p.foreground(foreground) : null;
    if (!program) await activate(p.display, p.win.id);
    p.copy(text);
    await waitForLineAfter(p.app, decision, from);
    await program?.stop();
  }
  // A last passage from an allowed game marks the end: once it is translated, every
  // passage before it has been dealt with.
  const barrier = p.app.lines.length;
  const last = '魔理沙は箒に乗って空へ飛び立った。';
  await p.foreground({ name: 'Emuera1824' });
  p.copy(last);
  await waitForSequence(p.app, ['[process_detect] glob match: Emuera1824 matched Emuera*', ...passedLines(last)],
                        { from: barrier });
  const before = p.app.lines.slice(0, barrier);
  assert.deepEqual(before.filter((line) => line.startsWith('[clipboard]')), []);
  assert.deepEqual(before.filter((line) => line.startsWith('[commands]')), []);
  assert.equal(p.app.lines.filter((line) => line.startsWith('[commands] translating')).length, 1);
});

test('with the filter off or without patterns every passage passes', { skip: skipReason }, async (t) => {
  const configs = [
    { edit: (c) => { c.clipboard.process_filter.enabled = false; },
      allowed: '[process_detect] filter disabled \u2014 allowing' },
    { edit: (c) => { c.clipboard.process_filter.executable_names = []; },
      allowed: '[process_detect] no patterns \u2014 allowing' },
  ];
  for (const { edit, allowed } of configs) {
    await t.test(allowed, async (t) => {
      const p = await startProgram(t, { shots, edit });
      const foregrounds = [null, { name: 'xterm' }, { source: XMESSAGE, name: 'notepad' }];
      for (const [i, foreground] of foregrounds.entries()) {
        const text = `${'一二三'[i]}番目の文章がここにある。`;
        const from = p.app.lines.length;
        const program = foreground ? await p.foreground(foreground) : null;
        p.copy(text);
        const [first] = await waitForSequence(p.app, [allowed, ...passedLines(text)], { from });
        // The process is not looked at.
        assert.ok(!p.app.lines.slice(from, first.index).some((line) => line.includes('foreground exe')));
        await program?.stop();
      }
    });
  }
});

test('in regex mode the patterns are regular expressions on the file name',
  { skip: skipReason }, async (t) => {
  const p = await startProgram(t, { shots, edit: (c) => {
    c.clipboard.process_filter.use_regex = true;
    c.clipboard.process_filter.executable_names = ['^Emuera\\d+\\.exe$'];
  } });
  let from = p.app.lines.length;
  let program = await p.foreground({ name: 'Emuera1824' });
  p.copy('紫はスキマから顔を出した。');
  await waitForLineAfter(p.app, '[process_detect] no regex match: Emuera1824 vs ["^Emuera\\\\d+\\\\.exe$"]', from);
  await program.stop();

  from = p.app.lines.length;
  const text = '幽々子は桜の下で笑っていた。';
  program = await p.foreground({ name: 'Emuera1824.exe' });
  p.copy(text);
  await waitForSequence(p.app, ['[process_detect] foreground exe=Some("Emuera1824.exe")', ...passedLines(text)],
                        { from });
  assert.equal(p.app.lines.filter((line) => line.startsWith('[clipboard]')).length, 1);
});
