// The road of a passage through the page: the "clipboard-change" handler, the translate call and its
// answer, the too-long prompt, and the classified error with its view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, passage } from './harness.mjs';

const open = usePages();

function panes(page) {
  return page.evaluate(() => {
    const s = document.getElementById('source-text');
    const t = document.getElementById('translation');
    return {
      source: s.textContent,
      sourceElements: s.children.length,
      sourceOpacity: s.style.opacity,
      translation: t.textContent,
      translationElements: t.children.length,
      translationOpacity: t.style.opacity,
    };
  });
}

function errorState(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const classes = document.getElementById('app').classList;
    return {
      hasError: classes.contains('has-error'),
      showError: classes.contains('show-error'),
      label: text('status-error-label'),
      title: text('error-title'),
      detail: text('error-detail'),
      remedy: text('error-fix'),
    };
  });
}

async function lastCall(h, command) {
  const calls = await h.calls(command);
  return calls[calls.length - 1];
}

test('the page subscribes once to "clipboard-change" and asks only for the configuration at start', async () => {
  const h = await open();
  const subscriptions = await h.page.evaluate(() =>
    window.__stand.listeners.map((l) => ({ eventName: l.eventName, active: l.active })),
  );
  assert.deepEqual(subscriptions, [{ eventName: 'clipboard-change', active: true }]);
  assert.deepEqual(
    (await h.calls()).map((c) => [c.command, c.args]),
    [['get_config', undefined]],
  );
});

test('passages and translations are shown as plain text, never as markup', async () => {
  const h = await open();
  const cases = [
    ['<b>bold</b> &amp; <img src=x onerror="window.__injected = 1">', '<i>tr</i><script>window.__injected = 2</script>'],
    ['line one\n  indented  line\n\nend  ', 'one\n\ttwo  '],
    ['「こんにちは」、霊夢。', 'Hello, Reimu.'],
    ['', ''],
  ];
  for (const [text, answer] of cases) {
    assert.equal(await h.emit(passage(text)), 1);
    const call = await lastCall(h, 'translate');
    assert.deepEqual(call.args, { text }, 'sent at once with the passage');
    await h.settle(call.index, { value: answer });
    const p = await panes(h.page);
    assert.equal(p.source, text);
    assert.equal(p.translation, answer);
    assert.equal(p.sourceElements + p.translationElements, 0, 'no elements were made from the texts');
  }
  assert.equal(await h.page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(h.pageErrors, []);
});

test('while waiting the source is bright and the old translation dimmed; the answer restores both', async () => {
  const h = await open();
  await h.emit(passage('一つ目'));
  await h.settle((await lastCall(h, 'translate')).index, { value: 'first' });

  await h.emit(passage('二つ目'));
  let p = await panes(h.page);
  assert.deepEqual(
    [p.source, p.sourceOpacity, p.translation, p.translationOpacity],
    ['二つ目', '1', 'first', '0.4'],
  );
  await h.settleAnimations();
  const computed = () =>
    h.page.evaluate(() =>
      ['source-text', 'translation'].map((id) => getComputedStyle(document.getElementById(id)).opacity),
    );
  assert.deepEqual(await computed(), ['1', '0.4']);

  await h.settle((await lastCall(h, 'translate')).index, { value: 'second' });
  p = await panes(h.page);
  assert.deepEqual([p.translation, p.sourceOpacity, p.translationOpacity], ['second', '', '']);
  await h.settleAnimations();
  assert.deepEqual(await computed(), ['0.4', '1']);
});

test('a failed translation empties the pane, shows the classified error and logs it', async () => {
  const h = await open();
  await h.emit(passage('失敗'));
  const error = 'Network error: timeout after 10000ms';
  await h.settle((await lastCall(h, 'translate')).index, { error });
  const p = await panes(h.page);
  assert.deepEqual(
    [p.source, p.translation, p.sourceOpacity, p.translationOpacity],
    ['失敗', '', '', '0.4'],
  );
  assert.deepEqual(await errorState(h.page), {
    hasError: true,
    showError: false,
    label: 'Network error',
    title: 'Network error',
    detail: error,
    remedy: 'Check your internet connection. If the problem persists, the translation endpoint may be down.',
  });
  assert.deepEqual(
    h.consoleLines.filter((l) => l.type === 'error').map((l) => l.text),
    [`Translation failed: ${error}`],
  );

  await h.emit(passage('成功'));
  await h.settle((await lastCall(h, 'translate')).index, { value: 'success' });
  assert.equal((await errorState(h.page)).hasError, false);
  assert.equal((await panes(h.page)).translation, 'success');
});

const rateRemedy = 'Wait for the rate limit to reset, or switch to a different engine via Settings.';
const networkRemedy =
  'Check your internet connection. If the problem persists, the translation endpoint may be down.';
const parseRemedy = 'The translation endpoint returned an unexpected response. Try again, or switch engines.';
const otherRemedy = 'Try again. If the problem persists, check Settings or switch engines.';

test('errors are titled by the words they contain, in the order of the table', async () => {
  const h = await open();
  const cases = [
    ['HTTP 429: Rate limited \u2014 too many requests', 'Rate limited', rateRemedy],
    ['Network error: Rate limited \u2014 too many requests', 'Rate limited', rateRemedy],
    ['upstream says RATE LIMITED', 'Rate limited', rateRemedy],
    ['Network error: connection refused (127.0.0.1:14290)', 'Rate limited', rateRemedy],
    ['HTTP 500: 4290 requests queued', 'Rate limited', rateRemedy],
    ['Parse error: 429 bytes unread', 'Rate limited', rateRemedy],
    ['rate-limited', 'Translation error', otherRemedy],
    ['Network error: timeout after 10000ms', 'Network error', networkRemedy],
    ['Network error: error sending request', 'Network error', networkRemedy],
    ['TIMEOUT', 'Network error', networkRemedy],
    ['Connection reset by peer', 'Network error', networkRemedy],
    ['Parse error: network reply was not JSON', 'Network error', networkRemedy],
    ['Parse error: invalid JSON: expected value at line 1 column 1', 'Translation parse error', parseRemedy],
    ['HTTP 200: could not PARSE reply', 'Translation parse error', parseRemedy],
    ['HTTP 500: Internal Server Error', 'Translation error', otherRemedy],
    ['HTTP 403: Forbidden', 'Translation error', otherRemedy],
    ['invalid args `text` for command `translate`: invalid type: null, expected a string', 'Translation error', otherRemedy],
    ['', 'Translation error', otherRemedy],
  ];
  for (const [error, title, remedy] of cases) {
    await h.emit(passage('x'));
    await h.settle((await lastCall(h, 'translate')).index, { error });
    assert.deepEqual(
      await errorState(h.page),
      { hasError: true, showError: false, label: title, title, detail: error, remedy },
      error,
    );
  }
});

test('a rejection that is not a string is classified by its text form', async () => {
  const h = await open();
  await h.emit(passage('x'));
  await h.settle((await lastCall(h, 'translate')).index, { errorMessage: 'Network unreachable' });
  const state = await errorState(h.page);
  assert.deepEqual([state.title, state.detail], ['Network error', 'Error: Network unreachable']);

  await h.emit(passage('y'));
  await h.settle((await lastCall(h, 'translate')).index, { error: { code: 7 } });
  const other = await errorState(h.page);
  assert.deepEqual([other.title, other.detail], ['Translation error', '[object Object]']);
});

test('the error view opens from the warning glyph or the label and closes by Dismiss or a success', async () => {
  const h = await open();
  const { page } = h;
  await page.mouse.move(150, 200);
  await h.emit(passage('x'));
  await h.settle((await lastCall(h, 'translate')).index, { error: 'HTTP 500: boom' });

  for (const opener of ['#status-error-indicator', '#status-error-label']) {
    await page.click(opener);
    assert.equal((await errorState(page)).showError, true, opener);
    await page.click('#btn-error-dismiss');
    const state = await errorState(page);
    assert.deepEqual([state.showError, state.hasError], [false, true], 'Dismiss leaves the error standing');
  }

  await page.click('#status-error-indicator');
  await h.emit(passage('y'));
  await h.settle((await lastCall(h, 'translate')).index, { value: 'ok' });
  const state = await errorState(page);
  assert.deepEqual([state.showError, state.hasError], [false, false]);
});

test('a too-long passage waits for one click on its prompt', async () => {
  const h = await open();
  const { page } = h;
  // 𠮟 is one character but two UTF-16 units: the text's length (2100) is not its
  // character count (1400), so only the count can give the prompt's number.
  const long = '𠮟る'.repeat(700);
  assert.equal(long.length, 2100);
  await h.emit(passage(long, { tooLong: true, charCount: 1400 }));
  const cursor = () => page.evaluate(() => getComputedStyle(document.getElementById('translation')).cursor);
  let p = await panes(page);
  assert.equal(p.source, long);
  assert.equal(p.translation, 'Too long (1400 chars) \u2014 click to translate anyway');
  assert.equal(p.translationOpacity, '0.4');
  assert.equal(await cursor(), 'pointer');
  assert.deepEqual(await h.calls('translate'), [], 'nothing is sent before the click');

  await page.click('#translation');
  const sent = await h.calls('translate');
  assert.deepEqual(sent.map((c) => c.args), [{ text: long }]);
  await page.click('#translation');
  assert.equal((await h.calls('translate')).length, 1, 'the second click sends nothing');
  await h.settle(sent[0].index, { value: 'long translation' });
  p = await panes(page);
  assert.equal(p.translation, 'long translation');
  await page.click('#translation');
  assert.equal((await h.calls('translate')).length, 1);
  assert.equal(await cursor(), 'pointer', 'the pointer cursor stays until a passage that is not too long');

  await h.emit(passage('短い'));
  assert.equal(await cursor(), 'auto');
  assert.deepEqual((await h.calls('translate')).map((c) => c.args.text), [long, '短い']);
  await page.click('#translation');
  assert.equal((await h.calls('translate')).length, 2);
});

test('a later passage replaces the prompt and its click', async () => {
  const h = await open();
  const { page } = h;
  await h.emit(passage('first long', { tooLong: true, charCount: 2000 }));
  await h.emit(passage('second long', { tooLong: true, charCount: 3000 }));
  assert.equal((await panes(page)).translation, 'Too long (3000 chars) \u2014 click to translate anyway');
  await page.click('#translation');
  await page.click('#translation');
  assert.deepEqual((await h.calls('translate')).map((c) => c.args.text), ['second long']);

  await h.emit(passage('third long', { tooLong: true, charCount: 4000 }));
  await h.emit(passage('short'));
  await page.click('#translation');
  assert.deepEqual((await h.calls('translate')).map((c) => c.args.text), ['second long', 'short']);
});

test('answers are written as they arrive, whatever passage is on screen', async () => {
  const h = await open();
  await h.emit(passage('A'));
  await h.emit(passage('B'));
  const [a, b] = await h.calls('translate');
  await h.settle(b.index, { value: 'translation of B' });
  await h.settle(a.index, { value: 'translation of A' });
  let p = await panes(h.page);
  assert.deepEqual([p.source, p.translation], ['B', 'translation of A']);

  await h.emit(passage('C'));
  await h.emit(passage('D'));
  const [, , c, d] = await h.calls('translate');
  await h.settle(d.index, { value: 'translation of D' });
  assert.equal((await errorState(h.page)).hasError, false);
  await h.settle(c.index, { error: 'HTTP 502: Bad Gateway' });
  p = await panes(h.page);
  assert.deepEqual([p.source, p.translation], ['D', '']);
  assert.equal((await errorState(h.page)).title, 'Translation error');
});

test('a late answer overwrites a too-long prompt, and the pane stays clickable', async () => {
  const h = await open();
  const { page } = h;
  await h.emit(passage('earlier'));
  await h.emit(passage('very long', { tooLong: true, charCount: 5000 }));
  const [earlier] = await h.calls('translate');
  await h.settle(earlier.index, { value: 'earlier translation' });
  assert.equal((await panes(page)).translation, 'earlier translation');
  await page.click('#translation');
  assert.deepEqual((await h.calls('translate')).map((c) => c.args.text), ['earlier', 'very long']);
});
