// The page document and its style sheet: the element tree, texts and glyphs, the looks of the state
// classes, the drag region, and how the window is covered by the overlays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { usePages, passage, WINDOW } from './harness.mjs';

const open = usePages();

// Past the start-up chrome period, with the pointer outside the window and transitions finished.
async function settled(options) {
  const h = await open(options);
  await h.page.mouse.move(WINDOW.width + 50, WINDOW.height + 50);
  await h.page.clock.runFor(3100);
  await h.settleAnimations();
  return h;
}

function style(page, selector, property, pseudo = null) {
  return page.evaluate(
    ([s, p, ps]) => getComputedStyle(document.querySelector(s), ps).getPropertyValue(p),
    [selector, property, pseudo],
  );
}

test('document head, script placement and the single occurrence of every id', async () => {
  const { page } = await open();
  const head = await page.evaluate(() => ({
    doctype: document.doctype?.name,
    lang: document.documentElement.lang,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name=viewport]')?.content,
    title: document.title,
    styles: [...document.querySelectorAll('head link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
    last: (() => {
      const s = document.body.lastElementChild;
      return { tag: s.tagName, src: s.getAttribute('src'), defer: s.defer, async: s.async, type: s.type };
    })(),
    scripts: document.scripts.length,
  }));
  assert.deepEqual(head, {
    doctype: 'html',
    lang: 'en',
    charset: 'UTF-8',
    viewport: 'width=device-width, initial-scale=1.0',
    title: 'TUVEL-Ruzavodizi',
    styles: ['styles.css'],
    last: { tag: 'SCRIPT', src: 'app.js', defer: false, async: false, type: '' },
    scripts: 1,
  });

  const ids = [
    'app', 'titlebar', 'btn-settings', 'btn-pause', 'btn-minimize', 'btn-close',
    'main-view', 'source-text', 'translation',
    'statusbar', 'status-error-indicator', 'status-error-label', 'status-engine',
    'error-view', 'error-title', 'error-detail', 'error-fix', 'btn-error-dismiss',
    'settings-panel', 'settings-header', 'btn-settings-close', 'settings-body',
    'setting-pf-enabled', 'setting-pf-patterns', 'setting-pf-regex', 'btn-save-process-filter',
    'setting-engine', 'setting-source-lang', 'setting-target-lang', 'btn-save-engine',
    'setting-ef-enabled', 'setting-ef-filter-file', 'setting-ef-length-limit', 'setting-ef-jp-only',
    'btn-save-era-filter',
  ];
  const found = await page.evaluate(() => [...document.querySelectorAll('[id]')].map((e) => e.id));
  assert.deepEqual([...found].sort(), [...ids].sort());
});

test('tree order of the chrome, panes and overlays', async () => {
  const { page } = await open();
  const tree = await page.evaluate(() => {
    const kids = (id) =>
      [...document.getElementById(id).children].map((e) => e.id || `${e.tagName.toLowerCase()}.${e.className}`);
    return {
      app: kids('app'),
      titlebar: kids('titlebar'),
      main: kids('main-view'),
      status: kids('statusbar'),
      error: kids('error-view'),
      panel: kids('settings-panel'),
      header: kids('settings-header'),
    };
  });
  assert.deepEqual(tree, {
    app: ['titlebar', 'main-view', 'statusbar', 'error-view', 'settings-panel'],
    titlebar: ['btn-settings', 'btn-pause', 'div.spacer', 'btn-minimize', 'btn-close'],
    main: ['source-text', 'translation'],
    status: ['status-error-indicator', 'status-error-label', 'status-engine'],
    error: ['error-title', 'error-detail', 'error-fix', 'btn-error-dismiss'],
    panel: ['settings-header', 'settings-body'],
    header: ['btn-settings-close', 'h1.'],
  });
});

test('texts, glyphs and tooltips as displayed', async () => {
  const { page } = await open({ withoutScript: true });
  const cases = [
    ['#btn-settings', '\u2630', 'Settings'],
    ['#btn-pause', '\u25CF', 'Pause/Resume'],
    ['#btn-minimize', '\u2015', 'Minimize'],
    ['#btn-close', '\u2716', 'Close'],
    ['#status-error-indicator', '\u26A0', 'Click for details'],
    ['#status-error-label', '', null],
    ['#status-engine', 'No engine', null],
    ['#source-text', '', null],
    ['#translation', '', null],
    ['#error-title', '', null],
    ['#error-detail', '', null],
    ['#error-fix', '', null],
    ['#btn-error-dismiss', 'Dismiss', null],
    ['#btn-settings-close', '\u2716', 'Close settings'],
    ['#settings-header h1', 'Settings', null],
    ['#btn-save-process-filter', 'Save', null],
    ['#btn-save-engine', 'Save', null],
    ['#btn-save-era-filter', 'Save', null],
  ];
  for (const [selector, text, title] of cases) {
    const got = await page.evaluate((s) => {
      const e = document.querySelector(s);
      return { text: e.textContent.trim(), title: e.getAttribute('title') };
    }, selector);
    assert.deepEqual(got, { text, title }, selector);
  }
  assert.deepEqual(
    await page.evaluate(() => [...document.getElementById('btn-pause').classList]),
    ['status-listening'],
  );
});

test('the nine settings sections and the bodies of the disabled ones', async () => {
  const { page } = await open({ withoutScript: true });
  const sections = await page.evaluate(() =>
    [...document.querySelectorAll('#settings-body > .accordion-section')].map((s) => {
      const header = s.querySelector(':scope > .accordion-header');
      const arrow = header.querySelector(':scope > .accordion-arrow');
      return {
        section: s.dataset.section,
        arrow: arrow.textContent,
        arrowFirst: header.firstElementChild === arrow,
        name: header.textContent.replace(arrow.textContent, '').trim(),
        disabled: s.classList.contains('disabled'),
        classes: s.classList.length,
        body: s.querySelector(':scope > .accordion-body') !== null,
        hints: [...s.querySelectorAll('.accordion-body > *')].map((e) =>
          e.matches('p.setting-hint') ? e.textContent : `<${e.tagName}>`),
      };
    }),
  );
  const expected = [
    ['process-filter', 'Process Filter', false],
    ['engine', 'Engine', false],
    ['gpt', 'GPT', true, 'Available in Phase 6.'],
    ['local-llm', 'Local LLM', true, 'Available in Phase 8.'],
    ['era-filter', 'Era Filter', false],
    ['glossary', 'Glossary', true, 'Available in Phase 5.'],
    ['player-character', 'Player Character', true, 'Available in Phase 5.'],
    ['cache', 'Cache', true, 'Available in Phase 5.'],
    ['window', 'Window', true, 'Available in Phase 9.'],
  ];
  assert.equal(sections.length, expected.length);
  expected.forEach(([section, name, disabled, hint], i) => {
    const got = sections[i];
    assert.equal(got.section, section);
    assert.equal(got.name, name);
    assert.equal(got.arrow, '\u25B8');
    assert.ok(got.arrowFirst, section);
    assert.equal(got.disabled, disabled, section);
    assert.equal(got.classes, disabled ? 2 : 1, section);
    assert.ok(got.body, section);
    if (disabled) assert.deepEqual(got.hints, [hint], section);
  });
});

test('controls of the three active sections, unfilled as parsed', async () => {
  const { page } = await open({ withoutScript: true });
  const bodies = await page.evaluate(() => {
    const describe = (e) => {
      const norm = (t) => t.replace(/\s+/g, ' ').trim();
      if (e.matches('label.checkbox-row')) {
        const box = e.querySelector('input[type=checkbox]');
        return ['check', box.id, norm(e.textContent), box.checked];
      }
      if (e.matches('label.setting-label')) return ['caption', norm(e.textContent), e.htmlFor, e.children.length];
      if (e.matches('p.setting-hint')) {
        return ['hint', norm(e.textContent), [...e.querySelectorAll('code')].map((c) => c.textContent)];
      }
      if (e.matches('textarea')) return ['textarea', e.id, e.rows, e.placeholder, e.value];
      if (e.matches('select.setting-input')) {
        return ['select', e.id, [...e.options].map((o) => `${o.value}:${o.textContent}`), e.selectedIndex];
      }
      if (e.matches('input.setting-input')) {
        return ['input', e.id, e.type, e.placeholder, e.min, e.max, e.step, e.value];
      }
      if (e.matches('button.setting-save')) return ['save', e.id, e.textContent];
      return ['unexpected', e.outerHTML];
    };
    const body = (name) =>
      [...document.querySelector(`[data-section="${name}"] > .accordion-body`).children].map(describe);
    return { pf: body('process-filter'), engine: body('engine'), ef: body('era-filter') };
  });
  assert.deepEqual(bodies.pf, [
    ['check', 'setting-pf-enabled', 'Enable process filter', false],
    ['hint', 'When disabled, listens to all clipboard activity (debug mode \u2014 no Emuera window required).', []],
    ['caption', 'Executable name patterns', '', 0],
    ['hint', 'One pattern per line. * matches any characters. Case-insensitive.', ['*']],
    ['textarea', 'setting-pf-patterns', 4, 'Emuera*\nLazyLoading*', ''],
    ['check', 'setting-pf-regex', 'Use regex (instead of glob)', false],
    ['save', 'btn-save-process-filter', 'Save'],
  ]);
  assert.deepEqual(bodies.engine, [
    ['caption', 'Translation engine', '', 0],
    ['select', 'setting-engine', ['google:Google Translate', 'deepl:DeepL'], 0],
    ['caption', 'Source language', '', 0],
    ['select', 'setting-source-lang', ['ja:Japanese', 'en:English', 'zh:Chinese', 'ko:Korean'], 0],
    ['caption', 'Target language', '', 0],
    ['select', 'setting-target-lang', ['en:English', 'ja:Japanese', 'zh:Chinese', 'ko:Korean'], 0],
    ['save', 'btn-save-engine', 'Save'],
  ]);
  assert.deepEqual(bodies.ef, [
    ['check', 'setting-ef-enabled', 'Enable era filter', false],
    [
      'hint',
      'When disabled, raw clipboard text is displayed without filtering (text-art removal, CJK line filtering, ' +
        'and length limiting are all skipped).',
      [],
    ],
    ['caption', 'Filter file path', '', 0],
    ['hint', 'Path to the text-art filter file (blocks separated by - lines).', ['-']],
    ['input', 'setting-ef-filter-file', 'text', 'era_filter.txt', '', '', '', ''],
    ['caption', 'Length limit', '', 0],
    ['hint', 'Maximum character count before showing a "too long" warning (0 = no limit).', []],
    ['input', 'setting-ef-length-limit', 'number', '', '0', '10000', '10', ''],
    ['check', 'setting-ef-jp-only', 'Count only Japanese characters toward limit', false],
    ['save', 'btn-save-era-filter', 'Save'],
  ]);
});

test('as parsed, before any script: chrome hidden, overlays out of sight, glyph green', async () => {
  const { page } = await open({ withoutScript: true });
  const state = await page.evaluate(() => {
    const cs = (id) => getComputedStyle(document.getElementById(id));
    const panel = document.getElementById('settings-panel').getBoundingClientRect();
    return {
      appClasses: document.getElementById('app').className,
      expanded: document.querySelectorAll('.expanded').length,
      titlebar: cs('titlebar').opacity,
      statusbar: cs('statusbar').opacity,
      errorView: cs('error-view').display,
      panelRight: panel.right,
      pause: cs('btn-pause').color,
      indicator: cs('status-error-indicator').display,
      label: cs('status-error-label').display,
      engine: cs('status-engine').display,
      bodies: [...document.querySelectorAll('.accordion-body')].map((b) => getComputedStyle(b).display),
    };
  });
  assert.deepEqual(state, {
    appClasses: '',
    expanded: 0,
    titlebar: '0',
    statusbar: '0',
    errorView: 'none',
    panelRight: 0,
    pause: 'rgb(76, 175, 80)',
    indicator: 'none',
    label: 'none',
    engine: 'inline',
    bodies: Array(9).fill('none'),
  });
});

test('key computed styles', async () => {
  const { page } = await settled();
  const fontList = '"Segoe UI", "Noto Sans JP", "Noto Sans CJK JP", sans-serif';
  const shadow = 'rgba(0, 0, 0, 0.8) 1px 1px 2px, rgba(0, 0, 0, 0.6) 0px 0px 4px';
  const cases = [
    ['html', 'background-color', 'rgba(20, 20, 20, 0.85)'],
    ['body', 'background-color', 'rgba(20, 20, 20, 0.85)'],
    ['body', 'color', 'rgb(255, 255, 255)'],
    ['body', 'font-family', fontList],
    ['body', 'overflow', 'hidden'],
    ['body', 'user-select', 'none'],
    ['#source-text', 'user-select', 'none'],
    ['#setting-pf-patterns', 'user-select', 'text'],
    ['#setting-ef-filter-file', 'user-select', 'text'],
    ['*', 'box-sizing', 'border-box'],
    ['#app', 'display', 'flex'],
    ['#app', 'flex-direction', 'column'],
    ['#app', 'height', `${WINDOW.height}px`],
    ['#app', 'border-top', '1px solid rgb(58, 58, 58)'],
    ['#titlebar', 'display', 'flex'],
    ['#titlebar', 'align-items', 'center'],
    ['#titlebar', 'padding', '2px 6px'],
    ['#titlebar', 'flex-shrink', '0'],
    ['#titlebar', 'background-color', 'rgba(30, 30, 30, 0.9)'],
    ['#titlebar', 'transition', 'opacity 0.2s'],
    ['#btn-close', 'color', 'rgb(204, 204, 204)'],
    ['#btn-close', 'font-size', '14px'],
    ['#btn-close', 'padding', '2px 6px'],
    ['#btn-close', 'cursor', 'pointer'],
    ['#btn-close', 'background-color', 'rgba(0, 0, 0, 0)'],
    ['#btn-close', 'border-style', 'none'],
    ['#btn-close', 'transition', 'color 0.15s'],
    ['#statusbar', 'padding', '2px 8px'],
    ['#statusbar', 'font-size', '13.3333px'],
    ['#statusbar', 'color', 'rgb(170, 170, 170)'],
    ['#statusbar', 'background-color', 'rgba(30, 30, 30, 0.9)'],
    ['#statusbar', 'flex-shrink', '0'],
    ['#status-engine', 'font-weight', '500'],
    ['#status-error-label', 'text-decoration-line', 'underline'],
    ['#status-error-label', 'cursor', 'pointer'],
    ['#status-error-indicator', 'cursor', 'pointer'],
    ['#main-view', 'flex-grow', '1'],
    ['#main-view', 'justify-content', 'flex-end'],
    ['#main-view', 'padding', '8px 12px'],
    ['#main-view', 'overflow', 'hidden'],
    ['#source-text', 'font-family', '"MS Gothic", sans-serif'],
    ['#source-text', 'font-size', '10.6667px'],
    ['#source-text', 'opacity', '0.4'],
    ['#source-text', 'margin-bottom', '16px'],
    ['#source-text', 'white-space', 'pre-wrap'],
    ['#source-text', 'text-shadow', shadow],
    ['#source-text', 'transition', 'opacity 0.4s'],
    ['#translation', 'font-family', '"MS Gothic", sans-serif'],
    ['#translation', 'font-size', '16px'],
    ['#translation', 'opacity', '1'],
    ['#translation', 'white-space', 'pre-wrap'],
    ['#translation', 'text-shadow', shadow],
    ['#translation', 'transition', 'opacity 0.4s'],
    ['#error-view', 'position', 'absolute'],
    ['#error-view', 'background-color', 'rgba(20, 20, 20, 0.95)'],
    ['#error-view', 'padding', '16px'],
    ['#error-view', 'overflow-y', 'auto'],
    ['#error-title', 'font-size', '18.6667px'],
    ['#error-title', 'font-weight', '600'],
    ['#error-title', 'color', 'rgb(255, 107, 107)'],
    ['#error-title', 'margin-bottom', '8px'],
    ['#error-detail', 'color', 'rgb(204, 204, 204)'],
    ['#error-detail', 'margin-bottom', '12px'],
    ['#error-fix', 'color', 'rgb(170, 170, 170)'],
    ['#error-fix', 'margin-bottom', '16px'],
    ['#btn-error-dismiss', 'align-self', 'flex-start'],
    ['#btn-error-dismiss', 'background-color', 'rgba(255, 255, 255, 0.1)'],
    ['#btn-error-dismiss', 'border', '1px solid rgb(85, 85, 85)'],
    ['#btn-error-dismiss', 'border-radius', '3px'],
    ['#btn-error-dismiss', 'padding', '4px 16px'],
    ['#settings-panel', 'width', `${WINDOW.width}px`],
    ['#settings-panel', 'background-color', 'rgba(25, 25, 25, 0.97)'],
    ['#settings-panel', 'border-right', '1px solid rgb(58, 58, 58)'],
    ['#settings-panel', 'z-index', '10'],
    ['#settings-panel', 'overflow', 'hidden'],
    ['#settings-panel', 'transition', 'transform 0.2s'],
    ['#settings-header', 'border-bottom', '1px solid rgb(51, 51, 51)'],
    ['#settings-header', 'column-gap', '8px'],
    ['#settings-header h1', 'font-size', '18.6667px'],
    ['#settings-header h1', 'font-weight', '500'],
    ['#btn-settings-close', 'color', 'rgb(204, 204, 204)'],
    ['#btn-settings-close', 'font-size', '14px'],
    ['#settings-body', 'overflow-y', 'auto'],
    ['#settings-body', 'padding', '4px 0px'],
    ['.accordion-section', 'border-bottom', '1px solid rgb(42, 42, 42)'],
    ['.accordion-header', 'padding', '8px 12px'],
    ['.accordion-header', 'font-size', '14.6667px'],
    ['.accordion-header', 'cursor', 'pointer'],
    ['.disabled .accordion-header', 'opacity', '0.4'],
    ['.disabled .accordion-header', 'cursor', 'default'],
    ['.accordion-arrow', 'font-size', '12px'],
    ['.accordion-arrow', 'margin-right', '8px'],
    ['.accordion-arrow', 'transition', 'transform 0.2s'],
    ['.accordion-body', 'padding', '4px 12px 12px 24px'],
    ['.accordion-body', 'font-size', '13.3333px'],
    ['.setting-label', 'display', 'block'],
    ['.setting-label', 'margin', '8px 0px 2px'],
    ['.setting-label', 'color', 'rgb(204, 204, 204)'],
    ['.setting-hint', 'color', 'rgb(136, 136, 136)'],
    ['.setting-hint', 'font-size', '12px'],
    ['.setting-hint', 'margin', '2px 0px 6px'],
    ['.setting-hint', 'line-height', '16.8px'],
    ['.setting-hint code', 'background-color', 'rgba(255, 255, 255, 0.1)'],
    ['.setting-hint code', 'padding', '0px 3px'],
    ['.setting-hint code', 'border-radius', '2px'],
    ['.checkbox-row', 'display', 'flex'],
    ['.checkbox-row', 'column-gap', '6px'],
    ['.checkbox-row', 'margin', '6px 0px'],
    ['.checkbox-row', 'cursor', 'pointer'],
    ['.checkbox-row input', 'cursor', 'pointer'],
    ['textarea', 'font-family', 'Consolas, "Courier New", monospace'],
    ['textarea', 'font-size', '13.3333px'],
    ['textarea', 'resize', 'vertical'],
    ['textarea', 'border', '1px solid rgb(68, 68, 68)'],
    ['textarea', 'background-color', 'rgba(0, 0, 0, 0.3)'],
    ['textarea', 'padding', '4px 6px'],
    ['#setting-ef-filter-file', 'font-family', '"Segoe UI", sans-serif'],
    ['#setting-ef-filter-file', 'resize', 'none'],
    ['#setting-ef-filter-file', 'border', '1px solid rgb(68, 68, 68)'],
    ['#setting-engine', 'appearance', 'none'],
    ['#setting-engine', 'cursor', 'pointer'],
    ['#setting-engine', 'background-repeat', 'no-repeat'],
    ['#setting-engine', 'background-position', 'calc(100% - 6px) 50%'],
    ['#setting-engine', 'padding-right', '24px'],
    ['#setting-engine option', 'background-color', 'rgb(42, 42, 42)'],
    ['.setting-save', 'background-color', 'rgb(58, 90, 140)'],
    ['.setting-save', 'margin-top', '10px'],
    ['.setting-save', 'padding', '4px 16px'],
    ['.setting-save', 'border-radius', '3px'],
    ['.setting-save', 'font-size', '13.3333px'],
    ['.setting-save', 'transition', 'background 0.15s'],
  ];
  for (const [selector, property, expected] of cases) {
    assert.equal(await style(page, selector, property), expected, `${selector} ${property}`);
  }
  const arrow = await style(page, '#setting-engine', 'background-image');
  const svg = decodeURIComponent(arrow.slice(arrow.indexOf(',') + 1, -2));
  assert.match(svg, /width='12' height='12'/);
  assert.match(svg, /points='1,4 11,4 6,9'/);
  assert.match(svg, /fill='#888'/);
  assert.equal(await style(page, '#error-view', 'width', '::-webkit-scrollbar'), '10px');
});

test('the title bar is the drag region and its buttons are not', async () => {
  const { page } = await settled();
  const cases = [
    ['#titlebar', 'drag'],
    ['#titlebar .spacer', 'drag'],
    ['#btn-settings', 'no-drag'],
    ['#btn-pause', 'no-drag'],
    ['#btn-minimize', 'no-drag'],
    ['#btn-close', 'no-drag'],
    ['#main-view', ''],
    ['#statusbar', ''],
    ['#settings-panel', ''],
    ['#error-view', ''],
  ];
  for (const [selector, region] of cases) {
    assert.equal(await style(page, selector, '--app-region'), region, selector);
    assert.equal(await style(page, selector, '-webkit-app-region'), region || 'none', selector);
  }
});

test('title and status bars: shown at start, then only under the pointer or while an error stands', async () => {
  const h = await open();
  const { page } = h;
  await page.mouse.move(WINDOW.width + 50, 10);
  const bars = async () => {
    await h.settleAnimations();
    return [await style(page, '#titlebar', 'opacity'), await style(page, '#statusbar', 'opacity')];
  };
  assert.deepEqual(await bars(), ['1', '1'], 'start');
  await page.clock.runFor(2999);
  assert.deepEqual(await bars(), ['1', '1'], 'just before 3000 ms');
  await page.clock.runFor(1);
  assert.deepEqual(await bars(), ['0', '0'], 'at 3000 ms');
  await page.mouse.move(150, 200);
  assert.deepEqual(await bars(), ['1', '1'], 'pointer over the window');
  await page.mouse.move(WINDOW.width + 50, 10);
  assert.deepEqual(await bars(), ['0', '0'], 'pointer gone');

  await h.setAuto('translate', { error: 'HTTP 500: boom' });
  await h.emit(passage('テスト'));
  assert.deepEqual(await bars(), ['0', '1'], 'error stands');
  assert.equal(await style(page, '#statusbar', 'color'), 'rgb(255, 107, 107)');
  const marks = await page.evaluate(() =>
    ['status-error-indicator', 'status-error-label', 'status-engine'].map(
      (id) => getComputedStyle(document.getElementById(id)).display,
    ),
  );
  assert.deepEqual(marks, ['inline', 'inline', 'none']);
});

test('the status bar fades over 200 ms when the pointer leaves', async () => {
  const h = await settled();
  const { page } = h;
  await page.mouse.move(150, 200);
  await h.settleAnimations();
  await page.mouse.move(WINDOW.width + 50, 10);
  const running = await page.evaluate(() =>
    document
      .getElementById('statusbar')
      .getAnimations()
      .map((a) => [a.transitionProperty, a.effect.getTiming().duration]),
  );
  assert.deepEqual(running, [['opacity', 200]]);
});

test('pause glyph: green listening, orange paused, white under the pointer in both', async () => {
  const h = await settled();
  const { page } = h;
  const colour = async () => {
    await h.settleAnimations();
    return style(page, '#btn-pause', 'color');
  };
  const away = () => page.mouse.move(150, 300);
  await away();
  assert.equal(await colour(), 'rgb(76, 175, 80)');
  await page.hover('#btn-pause');
  assert.equal(await colour(), 'rgb(255, 255, 255)');
  await page.click('#btn-pause'); // the stand-in answers "paused"
  await away();
  assert.equal(await colour(), 'rgb(255, 152, 0)');
  await page.hover('#btn-pause');
  assert.equal(await colour(), 'rgb(255, 255, 255)');
  await away();
  assert.equal(await colour(), 'rgb(255, 152, 0)');
});

test('settings panel slides in over the whole 296 px window and covers the error view', async () => {
  const h = await settled();
  const { page } = h;
  await h.setAuto('translate', { error: 'boom' });
  await h.emit(passage('x'));
  await page.mouse.move(150, 390);
  await page.click('#status-error-label');
  await page.mouse.move(150, 8);
  assert.equal(await page.evaluate(() => document.elementFromPoint(150, 8).closest('#error-view') !== null), true);

  await page.evaluate(() => document.getElementById('btn-settings').click());
  const running = await page.evaluate(() =>
    document
      .getElementById('settings-panel')
      .getAnimations()
      .map((a) => [a.transitionProperty, a.effect.getTiming().duration]),
  );
  assert.deepEqual(running, [['transform', 200]]);
  await h.settleAnimations();
  const rect = await page.evaluate(() => document.getElementById('settings-panel').getBoundingClientRect().toJSON());
  assert.deepEqual([rect.left, rect.top, rect.width, rect.height], [0, 0, WINDOW.width, WINDOW.height]);
  const topmost = await page.evaluate(() =>
    [
      [5, 5],
      [290, 5],
      [150, 200],
      [5, 395],
      [290, 395],
    ].every(([x, y]) => document.elementFromPoint(x, y).closest('#settings-panel') !== null),
  );
  assert.ok(topmost, 'the panel is on top everywhere');

  await page.click('#btn-settings-close');
  await h.settleAnimations();
  const closed = await page.evaluate(() => document.getElementById('settings-panel').getBoundingClientRect().right);
  assert.equal(closed, 0);
});

test('the error view covers the title bar until Dismiss', async () => {
  const h = await settled();
  const { page } = h;
  await h.setAuto('translate', { error: 'boom' });
  await h.emit(passage('x'));
  const atTitlebar = () => page.evaluate(() => document.elementFromPoint(280, 8).id);
  assert.equal(await atTitlebar(), 'btn-close');
  await page.click('#status-error-indicator');
  assert.equal(await style(page, '#error-view', 'display'), 'flex');
  const rect = await page.evaluate(() => document.getElementById('error-view').getBoundingClientRect().toJSON());
  assert.deepEqual([rect.left, rect.top, rect.width, rect.height], [0, 0, WINDOW.width, WINDOW.height]);
  assert.equal(await atTitlebar(), 'error-view');
  await page.click('#btn-error-dismiss');
  assert.equal(await style(page, '#error-view', 'display'), 'none');
  assert.equal(await atTitlebar(), 'btn-close');
});

test('a detail taller than the window scrolls, starting from the title', async () => {
  const h = await settled();
  const { page } = h;
  const body = Array.from({ length: 120 }, (_, i) => `line ${i} of an HTML error page`).join(' ');
  await h.setAuto('translate', { error: `HTTP 502: ${body}` });
  await h.emit(passage('x'));
  await page.click('#status-error-indicator');
  const view = await page.evaluate(() => {
    const v = document.getElementById('error-view');
    const title = document.getElementById('error-title').getBoundingClientRect();
    return { scrollHeight: v.scrollHeight, clientHeight: v.clientHeight, titleTop: title.top };
  });
  assert.ok(view.scrollHeight > view.clientHeight, 'the content overflows');
  assert.equal(view.titleTop, 16, 'the title starts inside the view, below its spacing');
  const dismissVisible = await page.evaluate(() => {
    const v = document.getElementById('error-view');
    v.scrollTop = v.scrollHeight;
    const b = document.getElementById('btn-error-dismiss').getBoundingClientRect();
    return b.bottom <= v.clientHeight;
  });
  assert.ok(dismissVisible, 'Dismiss can be scrolled into view');
});

test('a short error is centred vertically in the error view', async () => {
  const h = await settled();
  const { page } = h;
  await h.setAuto('translate', { error: 'boom' });
  await h.emit(passage('x'));
  await page.click('#status-error-indicator');
  const { above, below } = await page.evaluate(() => {
    const first = document.getElementById('error-title').getBoundingClientRect();
    const last = document.getElementById('btn-error-dismiss').getBoundingClientRect();
    return { above: first.top, below: window.innerHeight - last.bottom };
  });
  assert.ok(above > 50, `space above ${above}`);
  assert.ok(Math.abs(above - below) <= 1, `above ${above}, below ${below}`);
});

test('a passage taller than the main view shows its end and never scrolls', async () => {
  const h = await settled();
  const { page } = h;
  const long = Array.from({ length: 80 }, (_, i) => `行 ${i}`).join('\n');
  await h.setAuto('translate', { value: long });
  await h.emit(passage(long));
  await page.mouse.move(150, 200);
  await page.mouse.wheel(0, -2000);
  const g = await page.evaluate(() => {
    const r = (id) => document.getElementById(id).getBoundingClientRect();
    const view = document.getElementById('main-view');
    return {
      view: r('main-view').toJSON(),
      source: r('source-text').toJSON(),
      translation: r('translation').toJSON(),
      scrollTop: view.scrollTop,
      status: r('statusbar').toJSON(),
    };
  });
  assert.ok(g.source.top < g.view.top, 'the beginning is cut off at the top');
  assert.equal(g.translation.bottom, g.view.bottom - 8, 'the end sits on the bottom spacing');
  assert.equal(g.scrollTop, 0);
  assert.equal(g.status.bottom, WINDOW.height, 'the status bar keeps its place');
});

test('section looks: arrow turned and body shown while expanded; disabled headers stay dim', async () => {
  const h = await settled();
  const { page } = h;
  await page.click('#btn-settings');
  await page.click('[data-section="engine"] .accordion-header');
  await h.settleAnimations();
  assert.equal(await style(page, '[data-section="engine"] .accordion-arrow', 'transform'), 'matrix(0, 1, -1, 0, 0, 0)');
  assert.equal(await style(page, '[data-section="engine"] .accordion-body', 'display'), 'block');
  assert.equal(await style(page, '[data-section="process-filter"] .accordion-arrow', 'transform'), 'none');

  await page.hover('[data-section="cache"] .accordion-header');
  assert.equal(await style(page, '[data-section="cache"] .accordion-header', 'background-color'), 'rgba(0, 0, 0, 0)');
  await page.hover('[data-section="era-filter"] .accordion-header');
  assert.equal(
    await style(page, '[data-section="era-filter"] .accordion-header', 'background-color'),
    'rgba(255, 255, 255, 0.05)',
  );
});

test('save button colours: resting, under the pointer, pressed, and the inline "Saved" green', async () => {
  const h = await settled();
  const { page } = h;
  await page.click('#btn-settings');
  await page.click('[data-section="engine"] .accordion-header');
  const bg = async () => {
    await h.settleAnimations();
    return style(page, '#btn-save-engine', 'background-color');
  };
  await page.mouse.move(150, 380);
  assert.equal(await bg(), 'rgb(58, 90, 140)');
  await page.hover('#btn-save-engine');
  assert.equal(await bg(), 'rgb(74, 106, 172)');
  await page.mouse.down();
  assert.equal(await bg(), 'rgb(42, 74, 124)');
  await page.mouse.up();
  assert.equal(await bg(), 'rgb(46, 125, 50)');
  await page.mouse.down();
  assert.equal(await bg(), 'rgb(46, 125, 50)', 'the inline green outranks :active');
  await page.mouse.up();
});

test('check rows toggle by their text; captions do nothing; other text cannot be selected', async () => {
  const h = await settled();
  const { page } = h;
  await page.click('#btn-settings');
  await page.click('[data-section="process-filter"] .accordion-header');
  const before = await page.evaluate(() => document.getElementById('setting-pf-regex').checked);
  await page.click('text=Use regex (instead of glob)');
  assert.equal(await page.evaluate(() => document.getElementById('setting-pf-regex').checked), !before);

  await page.click('text=Executable name patterns');
  const afterCaption = await page.evaluate(() => ({
    focused: document.activeElement.id,
    pf: document.getElementById('setting-pf-enabled').checked,
  }));
  assert.deepEqual(afterCaption, { focused: '', pf: true });

  await page.mouse.move(0, 0);
  const hint = await page.locator('[data-section="process-filter"] .setting-hint').first().boundingBox();
  await page.mouse.move(hint.x + 2, hint.y + 4);
  await page.mouse.down();
  await page.mouse.move(hint.x + hint.width - 2, hint.y + hint.height - 2, { steps: 5 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => String(window.getSelection())), '');
});

test('Japanese text is drawn with Noto Sans CJK JP', async () => {
  const h = await settled();
  const { page } = h;
  await page.evaluate(() => {
    document.getElementById('status-engine').textContent = '翻訳エンジン';
  });
  const cdp = await h.context.newCDPSession(page);
  const { root } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#status-engine' });
  await cdp.send('CSS.enable');
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  assert.deepEqual(
    fonts.map((f) => f.familyName),
    ['Noto Sans CJK JP'],
  );
});

test('screenshots of the overlay and of the open settings panel', async (t) => {
  const dir = process.env.PAGE_SHOT_DIR || path.join(os.tmpdir(), 'tuvel-page-shots');
  await fs.mkdir(dir, { recursive: true });
  const h = await settled();
  const { page } = h;
  await h.setAuto('translate', { value: 'The crimson mist hangs over the lake.\nReimu: "Not again..."' });
  await h.emit(passage('紅い霧が湖を覆っている。\n霊夢「またなの……」'));
  await page.mouse.move(150, 200);
  await h.settleAnimations();
  const overlay = path.join(dir, 'overlay.png');
  await page.screenshot({ path: overlay });

  await page.click('#btn-settings');
  await page.click('[data-section="process-filter"] .accordion-header');
  await page.mouse.move(150, 390);
  await h.settleAnimations();
  const settings = path.join(dir, 'settings.png');
  await page.screenshot({ path: settings });

  await h.setAuto('translate', { error: 'Network error: timeout after 10000ms' });
  await page.click('#btn-settings-close');
  await h.emit(passage('もう一度'));
  await page.click('#status-error-label');
  await h.settleAnimations();
  const error = path.join(dir, 'error.png');
  await page.screenshot({ path: error });

  for (const file of [overlay, settings, error]) {
    const png = await fs.readFile(file);
    assert.equal(png.readUInt32BE(16), WINDOW.width, file);
    assert.equal(png.readUInt32BE(20), WINDOW.height, file);
  }
  t.diagnostic(`screenshots in ${dir}`);
});

test('the page asks for nothing but its own three files', async () => {
  const h = await settled();
  assert.deepEqual(h.stray, []);
  assert.deepEqual(h.pageErrors, []);
});
