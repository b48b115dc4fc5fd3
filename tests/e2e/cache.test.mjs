// The translation cache of the real program under Xvfb with no network: a passage whose
// translation is already in the cache database is shown at once, without a request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import {
  startDisplay, launchIsolated, skipReason, writeConfig, waitForPagePaint, copyText, waitForSequence,
  waitForPageReady, waitForText, hover, tempFolder, appFolder, cacheDbPath, cacheKey, sqlite, sqlText,
  utf8Length,
} from './program.mjs';

const shots = tempFolder('e2e-cache-').path;

test('a passage found in the cache is shown without asking the network', { skip: skipReason }, async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const home = tempFolder('e2e-cache-home-');
  t.after(() => home.remove());
  writeConfig(home.path, (config) => {
    config.clipboard.process_filter.enabled = false;
  });
  // Found in the configuration folder; applied to every answer, cached ones included.
  const glossary = join(appFolder(home.path), 'glossary.txt');
  writeFileSync(glossary, '# names\n時計 = the old clock | the clock\n');
  const db = cacheDbPath(home.path);
  const env = { XDG_CONFIG_HOME: home.path };

  // A first run creates the database with its table.
  const first = launchIsolated({ display, env });
  try {
    await first.waitForLine(`[cache] opened ${db}`);
    await first.waitForLine(`[glossary] loaded 1 entries from ${glossary}`);
  } finally {
    await first.stop();
  }
  assert.ok(existsSync(db));

  const cached = '誰もいない図書館で、時計の音だけが響いていた。';
  const translation = 'Only the ticking of the clock echoed through the empty library.';
  const missing = '外は雨が降り続いている。';
  await sqlite(db, 'INSERT INTO translations (source_hash, translation, created_at, hit_count) ' +
                   `VALUES (${sqlText(cacheKey(cached))}, ${sqlText(translation)}, 1700000000, 1)`);

  const app = launchIsolated({ display, env });
  t.after(() => app.stop());
  const clips = [];
  t.after(() => clips.forEach((clip) => clip.stop()));
  const win = await app.waitForWindow();
  const shot = join(shots, 'hit.png');
  await waitForPageReady(display, win, shot);
  const hitCount = () => sqlite(db, `SELECT hit_count FROM translations WHERE source_hash = ${sqlText(cacheKey(cached))}`);

  clips.push(copyText(display, cached));
  await waitForSequence(app, [
    /^\[clipboard\] emitting: /,
    `[commands] cache hit: ${utf8Length(translation)} chars`,
  ]);
  await hover(display, win);
  // The glossary applies to the answer; the table keeps the translation as stored.
  const shown = await waitForText(display, win, /ticking of the old/, shot);
  console.log(`screenshot: ${shot}\n${shown}`);
  assert.doesNotMatch(shown, /error/i);
  assert.deepEqual(app.lines.filter((line) => /translating|translation error/.test(line)), []);
  assert.equal(await hitCount(), '2');
  assert.equal(await sqlite(db, 'SELECT translation FROM translations'), translation);

  // A passage that is not in the cache goes to the network, fails, and stores nothing.
  let from = app.lines.length;
  clips.push(copyText(display, missing));
  await waitForSequence(app, [
    `[commands] translating ${utf8Length(missing)} chars via Google`,
    /^\[commands\] translation error: Network error: /,
  ], { from });
  await waitForText(display, win, /Network error/, join(shots, 'miss.png'));
  assert.equal(await sqlite(db, 'SELECT count(*) FROM translations'), '1');

  // The cached passage again: answered from the cache, and the error is cleared.
  from = app.lines.length;
  clips.push(copyText(display, cached));
  await waitForSequence(app, [`[commands] cache hit: ${utf8Length(translation)} chars`], { from });
  await hover(display, win);
  const again = await waitForText(display, win, /ticking of the old/, join(shots, 'hit-again.png'),
                                  { reject: /Network error/ });
  assert.match(again, /Google/, 'the status bar shows the engine again');
  assert.equal(await hitCount(), '3');
});

// The table as the program creates it.
const SCHEMA = `CREATE TABLE IF NOT EXISTS translations (
                source_hash TEXT PRIMARY KEY,
                translation TEXT NOT NULL,
                created_at  INTEGER NOT NULL,
                hit_count   INTEGER DEFAULT 1
            );`;

for (const engine of ['deepl', 'gpt']) {
  test(`with the engine "${engine}" the cache is the file cache_${engine}.db`, { skip: skipReason }, async (t) => {
    const display = await startDisplay();
    t.after(() => display.stop());
    const home = tempFolder('e2e-cache-home-');
    t.after(() => home.remove());
    writeConfig(home.path, (config) => {
      config.engine = engine;
      config.clipboard.process_filter.enabled = false;
      config.player_character.auto_detect = false;
    });
    // A database laid down before the first start, with the table and one row.
    const db = cacheDbPath(home.path, engine);
    mkdirSync(dirname(db), { recursive: true });
    const passage = '今日の天気はとても良い。';
    const translation = `The weather is very nice today, says ${engine}.`;
    await sqlite(db, `${SCHEMA}\nINSERT INTO translations (source_hash, translation, created_at) ` +
                     `VALUES (${sqlText(cacheKey(passage))}, ${sqlText(translation)}, 0);`);

    const app = launchIsolated({ display, env: { XDG_CONFIG_HOME: home.path } });
    t.after(() => app.stop());
    const clips = [];
    t.after(() => clips.forEach((clip) => clip.stop()));
    await app.waitForLine(`[cache] opened ${db}`);
    const win = await app.waitForWindow();
    await waitForPagePaint(display, win, join(shots, `${engine}.png`));
    clips.push(copyText(display, passage));
    await app.waitForLine(`[commands] cache hit: ${utf8Length(translation)} chars`);
    await hover(display, win);
    await waitForText(display, win, new RegExp(`says\\s+${engine}`, 'i'), join(shots, `${engine}.png`));
    assert.ok(!existsSync(cacheDbPath(home.path, 'google')), 'no Google database');
    assert.deepEqual(app.lines.filter((line) => /translating|translation error/.test(line)), []);
  });
}
