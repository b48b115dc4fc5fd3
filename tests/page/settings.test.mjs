// The settings panel and the other controls: opening and closing, the accordion, loading the
// configuration into the controls, the three save handlers, and the pause and window buttons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, defaultConfig } from './harness.mjs';

const open = usePages();

async function openPanel(page) {
  await page.click('#btn-settings');
}

async function reopenPanel(page) {
  await page.click('#btn-settings-close');
  await page.click('#btn-settings');
}

async function expand(page, section) {
  const expanded = await page.evaluate(
    (s) => document.querySelector(`[data-section="${s}"]`).classList.contains('expanded'),
    section,
  );
  if (!expanded) await page.click(`[data-section="${section}"] .accordion-header`);
}

function controls(page) {
  return page.evaluate(() => {
    const e = (id) => document.getElementById(id);
    return {
      pfEnabled: e('setting-pf-enabled').checked,
      pfPatterns: e('setting-pf-patterns').value,
      pfRegex: e('setting-pf-regex').checked,
      engine: [e('setting-engine').selectedIndex, e('setting-engine').value],
      source: [e('setting-source-lang').selectedIndex, e('setting-source-lang').value],
      target: [e('setting-target-lang').selectedIndex, e('setting-target-lang').value],
      efEnabled: e('setting-ef-enabled').checked,
      efFile: e('setting-ef-filter-file').value,
      efLimit: e('setting-ef-length-limit').value,
      efJpOnly: e('setting-ef-jp-only').checked,
      status: e('status-engine').textContent,
    };
  });
}

function setValue(page, id, value) {
  return page.evaluate(([i, v]) => {
    document.getElementById(i).value = v;
  }, [id, value]);
}

async function saves(h) {
  return (await h.calls('save_config')).map((c) => c.args);
}

async function lastSaved(h) {
  const all = await saves(h);
  assert.ok(all.length > 0, 'a save was sent');
  const args = all[all.length - 1];
  assert.deepEqual(Object.keys(args), ['newConfig']);
  return args.newConfig;
}

function sampleConfig() {
  const c = defaultConfig();
  c.engine = 'deepl';
  c.source_language = 'ko';
  c.target_language = 'zh';
  c.clipboard.process_filter = { enabled: false, executable_names: ['A*', 'B*.exe', 'C'], use_regex: true };
  c.era_filter = { ...c.era_filter, enabled: false, filter_file: 'my blocks.txt', length_limit: 250, length_limit_jp_only: false };
  return c;
}

test('loadConfigIntoUI fills every control and the engine name', async () => {
  const h = await open({ auto: { get_config: { value: sampleConfig() } } });
  assert.deepEqual(await controls(h.page), {
    pfEnabled: false,
    pfPatterns: 'A*\nB*.exe\nC',
    pfRegex: true,
    engine: [1, 'deepl'],
    source: [3, 'ko'],
    target: [2, 'zh'],
    efEnabled: false,
    efFile: 'my blocks.txt',
    efLimit: '250',
    efJpOnly: false,
    status: 'DeepL',
  });

  await h.setAuto('get_config', { value: defaultConfig() });
  await openPanel(h.page);
  assert.deepEqual(await controls(h.page), {
    pfEnabled: true,
    pfPatterns: 'Emuera*\nLazyLoading*',
    pfRegex: false,
    engine: [0, 'google'],
    source: [0, 'ja'],
    target: [0, 'en'],
    efEnabled: true,
    efFile: 'era_filter.txt',
    efLimit: '1000',
    efJpOnly: true,
    status: 'Google',
  });
});

test('values the lists do not offer leave them unselected; the status shows unknown engines as they are', async () => {
  const h = await open();
  await openPanel(h.page);
  const cases = [
    [{ engine: 'google' }, 'Google', 0],
    [{ engine: 'deepl' }, 'DeepL', 1],
    [{ engine: 'gpt' }, 'gpt', -1],
    [{ engine: 'local' }, 'local', -1],
    [{ engine: 'Google' }, 'Google', -1],
    [{ engine: 'constructor' }, 'constructor', -1],
    [{ engine: '' }, '', -1],
    [{ source_language: 'fr', target_language: 'de' }, 'Google', 0],
  ];
  for (const [change, status, engineIndex] of cases) {
    await h.setAuto('get_config', { value: { ...defaultConfig(), ...change } });
    await reopenPanel(h.page);
    const c = await controls(h.page);
    assert.equal(c.status, status, JSON.stringify(change));
    assert.equal(c.engine[0], engineIndex, JSON.stringify(change));
    if (change.source_language) {
      assert.deepEqual([c.source, c.target], [[-1, ''], [-1, '']]);
    }
  }
  // Saving the Engine section now sends the empty string for each unselected list.
  await h.setAuto('get_config', { value: { ...defaultConfig(), engine: 'gpt', target_language: 'de' } });
  await reopenPanel(h.page);
  await expand(h.page, 'engine');
  await h.page.click('#btn-save-engine');
  const sent = await lastSaved(h);
  assert.deepEqual([sent.engine, sent.source_language, sent.target_language], ['', 'ja', '']);
  assert.equal((await controls(h.page)).status, '');
});

test('opening the panel reloads the controls; only its close button closes it', async () => {
  const h = await open();
  const { page } = h;
  const isOpen = () => page.evaluate(() => document.getElementById('app').classList.contains('settings-open'));
  assert.equal((await h.calls('get_config')).length, 1);
  await openPanel(page);
  assert.equal(await isOpen(), true);
  assert.equal((await h.calls('get_config')).length, 2);

  await expand(page, 'process-filter');
  await page.fill('#setting-pf-patterns', 'unsaved*');
  await page.keyboard.press('Escape');
  await page.mouse.click(100, 380);
  await page.click('#settings-header h1');
  assert.equal(await isOpen(), true, 'nothing but the close button closes the panel');

  await page.click('#btn-settings-close');
  assert.equal(await isOpen(), false);
  assert.equal((await h.calls('get_config')).length, 2, 'closing loads nothing');
  await openPanel(page);
  assert.equal((await h.calls('get_config')).length, 3);
  assert.equal((await controls(page)).pfPatterns, 'Emuera*\nLazyLoading*', 'the unsaved edit is gone');
});

test('of overlapping loads, the last answer to arrive fills the controls and the copy', async () => {
  const h = await open({ auto: {} });
  const { page } = h;
  await openPanel(page);
  const [atStart, atOpen] = await h.calls('get_config');
  const late = sampleConfig();
  await h.settle(atOpen.index, { value: defaultConfig() });
  await h.settle(atStart.index, { value: late });
  assert.equal((await controls(page)).status, 'DeepL');

  await h.setAuto('save_config', { value: null });
  await expand(page, 'engine');
  await page.click('#btn-save-engine');
  assert.deepEqual(await lastSaved(h), late);
});

test('a failed load is logged and changes nothing; the save buttons stay inert until a load succeeds', async () => {
  const h = await open({ auto: { get_config: { error: 'config unavailable' }, save_config: { value: null } } });
  const { page } = h;
  assert.equal((await controls(page)).status, 'No engine');
  assert.deepEqual(
    h.consoleLines.filter((l) => l.type === 'error').map((l) => l.text),
    ['Failed to load config: config unavailable'],
  );
  await openPanel(page);
  for (const [section, button] of [
    ['process-filter', '#btn-save-process-filter'],
    ['engine', '#btn-save-engine'],
    ['era-filter', '#btn-save-era-filter'],
  ]) {
    await expand(page, section);
    await page.click(button);
    assert.equal(await page.textContent(button), 'Save', button);
  }
  assert.deepEqual(await saves(h), []);
  assert.deepEqual(h.dialogs, []);
  assert.deepEqual(h.pageErrors, []);

  await h.setAuto('get_config', { value: sampleConfig() });
  await reopenPanel(page);
  assert.equal((await controls(page)).status, 'DeepL');

  // Once loaded, a failed reload keeps both the controls and the copy.
  await h.setAuto('get_config', { error: 'gone again' });
  await expand(page, 'era-filter');
  await page.fill('#setting-ef-filter-file', 'edited.txt');
  await reopenPanel(page);
  const c = await controls(page);
  assert.deepEqual([c.status, c.efFile], ['DeepL', 'edited.txt']);
  await expand(page, 'engine');
  await page.click('#btn-save-engine');
  assert.deepEqual(await lastSaved(h), sampleConfig());
});

test('a save pressed before the first load has answered does nothing', async () => {
  const h = await open({ auto: { save_config: { value: null } } });
  const { page } = h;
  await openPanel(page);
  await expand(page, 'engine');
  await page.click('#btn-save-engine');
  assert.deepEqual(await saves(h), []);
  assert.equal(await page.textContent('#btn-save-engine'), 'Save');
  assert.deepEqual([h.pageErrors, h.dialogs], [[], []], 'and shows nothing');

  const [first] = await h.calls('get_config');
  await h.settle(first.index, { value: defaultConfig() });
  await page.click('#btn-save-engine');
  assert.deepEqual(await lastSaved(h), defaultConfig());
});

test('the accordion keeps at most one active section open', async () => {
  const h = await open();
  const { page } = h;
  await openPanel(page);
  const steps = [
    ['process-filter', ['process-filter']],
    ['process-filter', []],
    ['engine', ['engine']],
    ['era-filter', ['era-filter']],
    ['gpt', ['era-filter']],
    ['window', ['era-filter']],
    ['era-filter', []],
    ['cache', []],
    ['local-llm', []],
    ['engine', ['engine']],
    ['process-filter', ['process-filter']],
  ];
  for (const [section, expected] of steps) {
    await page.click(`[data-section="${section}"] .accordion-header`);
    const expanded = await page.evaluate(() =>
      [...document.querySelectorAll('.accordion-section.expanded')].map((s) => s.dataset.section),
    );
    assert.deepEqual(expanded, expected, `after a click on ${section}`);
  }
});

test('the Process Filter save copies its three controls, trimming the patterns', async () => {
  const h = await open();
  const { page } = h;
  await openPanel(page);
  await expand(page, 'process-filter');
  const cases = [
    ['Emuera*\nLazyLoading*', ['Emuera*', 'LazyLoading*']],
    ['  game.exe  \n\n\tother*\t\n game.exe', ['game.exe', 'other*', 'game.exe']],
    ['\n   \n\t\n', []],
    ['', []],
    ['\u3000Emuera*\u3000\r\nfoo\u00a0', ['Emuera*', 'foo']],
    ['with inner  spaces.exe', ['with inner  spaces.exe']],
    ['^Emuera.*\\.exe$\n(?i)era', ['^Emuera.*\\.exe$', '(?i)era']],
  ];
  let boxes = [true, false];
  for (const [text, patterns] of cases) {
    await page.fill('#setting-pf-patterns', text);
    await page.click('#setting-pf-enabled');
    await page.click('#setting-pf-regex');
    boxes = [!boxes[0], !boxes[1]];
    await page.click('#btn-save-process-filter');
    const expected = defaultConfig();
    expected.clipboard.process_filter = { enabled: boxes[0], executable_names: patterns, use_regex: boxes[1] };
    assert.deepEqual(await lastSaved(h), expected, JSON.stringify(text));
  }
});

test('the Engine save copies the three lists and renames the engine in the status bar', async () => {
  const h = await open();
  const { page } = h;
  await openPanel(page);
  await expand(page, 'engine');
  await page.selectOption('#setting-engine', 'deepl');
  await page.selectOption('#setting-source-lang', 'zh');
  await page.selectOption('#setting-target-lang', 'ko');
  await setValue(page, 'setting-ef-filter-file', 'not sent.txt');
  assert.equal((await controls(page)).status, 'Google');
  await page.click('#btn-save-engine');
  const expected = { ...defaultConfig(), engine: 'deepl', source_language: 'zh', target_language: 'ko' };
  assert.deepEqual(await lastSaved(h), expected, 'the other sections are sent as loaded');
  assert.equal((await controls(page)).status, 'DeepL');
});

test('the Era Filter save copies its controls; the length is the leading integer of the field', async () => {
  const h = await open();
  const { page } = h;
  await openPanel(page);
  await expand(page, 'era-filter');
  const cases = [
    ['', 0],
    ['0', 0],
    ['250', 250],
    ['12.7', 12],
    ['1e3', 1],
    ['1E3', 1],
    ['007', 7],
    ['20000', 20000],
    ['-5', -5],
    ['abc', 0],
    ['.5', 0],
  ];
  for (const [field, limit] of cases) {
    await setValue(page, 'setting-ef-length-limit', field);
    await page.click('#btn-save-era-filter');
    assert.equal((await lastSaved(h)).era_filter.length_limit, limit, JSON.stringify(field));
  }

  await page.fill('#setting-ef-length-limit', '');
  await page.focus('#setting-ef-length-limit');
  await page.keyboard.type('37.9');
  await page.fill('#setting-ef-filter-file', '  \tmy filter.txt  ');
  await page.click('#setting-ef-enabled');
  await page.click('#setting-ef-jp-only');
  await page.click('#btn-save-era-filter');
  const expected = defaultConfig();
  expected.era_filter = { ...expected.era_filter, enabled: false, filter_file: 'my filter.txt', length_limit: 37, length_limit_jp_only: false };
  assert.deepEqual(await lastSaved(h), expected);
});

test('a refused save alerts and logs, does not flash, and its edits ride along with later saves', async () => {
  const refusal = 'invalid args `newConfig` for command `save_config`: invalid value: integer `-5`, expected u32';
  const h = await open({
    auto: { get_config: { value: defaultConfig() }, save_config: { error: refusal } },
  });
  const { page } = h;
  await openPanel(page);
  await expand(page, 'era-filter');
  await page.fill('#setting-ef-length-limit', '-5');
  await page.click('#btn-save-era-filter');
  assert.deepEqual(h.dialogs, [{ type: 'alert', message: `Failed to save settings: ${refusal}` }]);
  assert.deepEqual(
    h.consoleLines.filter((l) => l.type === 'error').map((l) => l.text),
    [`Failed to save config: ${refusal}`],
  );
  assert.equal(await page.textContent('#btn-save-era-filter'), 'Save');
  assert.equal(await page.evaluate(() => document.getElementById('btn-save-era-filter').style.background), '');

  await h.setAuto('save_config', { value: null });
  await expand(page, 'process-filter');
  await page.fill('#setting-pf-patterns', 'Other*');
  await page.click('#btn-save-process-filter');
  const sent = await lastSaved(h);
  assert.equal(sent.era_filter.length_limit, -5, 'the refused edit is still in the copy');
  assert.deepEqual(sent.clipboard.process_filter.executable_names, ['Other*']);

  // Edits in one section are not sent by another section's button.
  await page.fill('#setting-pf-patterns', 'never saved*');
  await expand(page, 'engine');
  await page.click('#btn-save-engine');
  assert.deepEqual((await lastSaved(h)).clipboard.process_filter.executable_names, ['Other*']);

  // A successful load replaces the copy.
  await reopenPanel(page);
  await expand(page, 'engine');
  await page.click('#btn-save-engine');
  assert.deepEqual(await lastSaved(h), defaultConfig());
});

test('"Saved" shows for 1500 ms on the pressed button; each press runs its own timer', async () => {
  const h = await open();
  const { page } = h;
  await openPanel(page);
  await expand(page, 'engine');
  const look = () =>
    page.evaluate(() => {
      const b = document.getElementById('btn-save-engine');
      return [b.textContent, b.style.background, getComputedStyle(b).backgroundColor];
    });
  await page.mouse.move(150, 20);
  await page.click('#btn-save-engine');
  await page.mouse.move(150, 20);
  await h.settleAnimations();
  assert.deepEqual(await look(), ['Saved', 'rgb(46, 125, 50)', 'rgb(46, 125, 50)']);
  assert.equal(await page.textContent('#btn-save-process-filter'), 'Save', 'only the pressed button');
  await page.clock.runFor(1499);
  assert.equal((await look())[0], 'Saved');
  await page.clock.runFor(1);
  await h.settleAnimations();
  assert.deepEqual(await look(), ['Save', '', 'rgb(58, 90, 140)']);

  await page.click('#btn-save-engine');
  await page.clock.runFor(1000);
  await page.click('#btn-save-engine');
  assert.equal((await look())[0], 'Saved');
  await page.clock.runFor(500);
  assert.deepEqual((await look()).slice(0, 2), ['Save', ''], 'the first timer restores the button');
  await page.clock.runFor(1000);
  assert.deepEqual((await look()).slice(0, 2), ['Save', '']);
  assert.equal((await saves(h)).length, 3);
});

// Two Engine saves still waiting: the first sent Google, the second DeepL.
async function twoEngineSaves() {
  const h = await open({ auto: { get_config: { value: defaultConfig() } } });
  await openPanel(h.page);
  await expand(h.page, 'engine');
  await h.page.click('#btn-save-engine');
  await h.page.selectOption('#setting-engine', 'deepl');
  await h.page.click('#btn-save-engine');
  const [first, second] = await h.calls('save_config');
  return { h, first, second };
}

test('each press sends the copy of its moment, and each answer is handled on its own', async () => {
  const { h, first, second } = await twoEngineSaves();
  const { page } = h;
  assert.deepEqual([first.args.newConfig.engine, second.args.newConfig.engine], ['google', 'deepl']);
  await h.settle(second.index, { value: null });
  assert.equal((await controls(page)).status, 'DeepL');
  await h.settle(first.index, { error: 'disk full' });
  assert.deepEqual(h.dialogs.map((d) => d.message), ['Failed to save settings: disk full']);
  assert.equal(await page.textContent('#btn-save-engine'), 'Saved', 'the successful press still flashes');
});

test('each Engine save names in the status bar the engine its own press sent', async () => {
  const { h, first, second } = await twoEngineSaves();
  // The first press sent Google; its success says so, though the copy now holds DeepL.
  await h.settle(first.index, { value: null });
  assert.equal((await controls(h.page)).status, 'Google');
  await h.settle(second.index, { error: 'disk full' });
  assert.equal((await controls(h.page)).status, 'Google', 'the refused press changes nothing');
});

test('the pause button follows the answers of toggle_pause only', async () => {
  const h = await open({ auto: { get_config: { value: defaultConfig() } } });
  const { page } = h;
  const look = () =>
    page.evaluate(() => {
      const b = document.getElementById('btn-pause');
      return [[...b.classList], b.title];
    });
  assert.deepEqual(await look(), [['status-listening'], 'Pause/Resume']);
  const steps = [
    [{ value: true }, [['status-paused'], 'Resume']],
    [{ value: false }, [['status-listening'], 'Pause']],
    [{ value: true }, [['status-paused'], 'Resume']],
    [{ error: 'no state' }, [['status-paused'], 'Resume']],
    [{ value: false }, [['status-listening'], 'Pause']],
    [{ error: 'no state' }, [['status-listening'], 'Pause']],
  ];
  for (const [answer, expected] of steps) {
    await page.click('#btn-pause');
    const calls = await h.calls('toggle_pause');
    const call = calls[calls.length - 1];
    assert.equal(call.args, undefined);
    await h.settle(call.index, answer);
    assert.deepEqual(await look(), expected, JSON.stringify(answer));
  }
  assert.deepEqual(h.pageErrors, []);
  assert.deepEqual(h.consoleLines.filter((l) => l.type === 'error'), []);
  assert.deepEqual(await h.calls('get_paused'), []);
});

test('minimize and close send their commands without arguments; their failures show nothing', async () => {
  for (const answer of [{ value: null }, { error: 'no window' }]) {
    const h = await open({
      auto: { get_config: { value: defaultConfig() }, minimize_window: answer, close_window: answer },
    });
    const { page } = h;
    await page.click('#btn-minimize');
    await page.click('#btn-close');
    const sent = (await h.calls()).filter((c) => c.command !== 'get_config');
    assert.deepEqual(
      sent.map((c) => [c.command, c.args]),
      [
        ['minimize_window', undefined],
        ['close_window', undefined],
      ],
    );
    assert.deepEqual(h.dialogs, []);
    assert.deepEqual(h.pageErrors, []);
    assert.deepEqual(h.consoleLines.filter((l) => l.type === 'error'), []);
    assert.equal(await page.evaluate(() => document.getElementById('app').className), 'auto-hide');
  }
});
