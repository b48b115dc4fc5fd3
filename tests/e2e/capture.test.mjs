// Text capture in the real program under Xvfb with openbox: text placed on the clipboard
// with xclip while a window of an allowed program is active reaches the page, which asks
// for its translation; while another program's window is active nothing is captured;
// with the process filter off every text passes. The program runs in a network
// namespace of its own, so its translation requests cannot leave the machine (they end
// in a network error, which is logged).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startDisplay, launchApp, sleep } from './harness.mjs';

// A network namespace of its own: as root, or through a user namespace otherwise.
const unshareArgs = [['-n'], ['-r', '-n']].find((args) => spawnSync('unshare', [...args, 'true']).status === 0);
const isolated = unshareArgs !== undefined;
const skip = !process.env.APP_BINARY
  ? 'APP_BINARY is not set'
  : !isolated
    ? 'cannot make a network namespace (unshare -n) to keep translation requests local'
    : false;

let display;
let games;

before(async () => {
  if (skip) return;
  display = await startDisplay();
  games = mkdtempSync(join(tmpdir(), 'e2e-capture-'));
  // Found beside the executable at start-up: one block of text art.
  writeFileSync(join(games, 'era_filter.txt'), '【広告】\n-\n');
});

after(async () => {
  await display?.stop();
  if (games) rmSync(games, { recursive: true, force: true });
});

// The program copied under a game engine's name: its own window is then a window of an
// allowed program.
function gameCopy(name) {
  const path = join(games, name);
  copyFileSync(process.env.APP_BINARY, path);
  return path;
}

// Every key of every section, as the configuration file must hold them.
function fullConfig({ filterEnabled = true } = {}) {
  return {
    engine: 'google',
    source_language: 'ja',
    target_language: 'en',
    google: { timeout_ms: 3000 },
    deepl: { timeout_ms: 3000 },
    gpt: { auth_mode: 'api_key', api_key: '', model: 'm', reasoning_effort: 'none', pricing: {} },
    local_llm: {
      model_path: '', model_name: '', device: 'auto', n_gpu_layers: -1, n_threads: 4,
      context_size: 2048, sidecar_port: 14366,
    },
    era_filter: {
      enabled: true, filter_file: 'era_filter.txt', length_limit: 1000, length_limit_jp_only: true,
      cjk_only: true,
    },
    glossary: { enabled: false, file: 'glossary.txt', setting: '' },
    player_character: { name: '', callname: '', gender: 'male', auto_detect: false },
    context: { window_min: 5, window_max: 20, max_prefix_tokens: 1024 },
    cache: { enabled: false, directory: 'cache' },
    clipboard: {
      poll_interval_ms: 100,
      process_filter: { enabled: filterEnabled, executable_names: ['Emuera*', 'LazyLoading*'], use_regex: false },
    },
    window: { always_on_top: true, opacity: 0.85, x: -1, y: -1, w: 296, h: 400 },
    ui: { show_usage_cost: false },
  };
}

function writeConfig(config) {
  return (configHome) => {
    const dir = join(configHome, 'com.tuvel-ruzavodizi.app');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'config.json'), JSON.stringify(config));
  };
}

function launchGame(name, config) {
  return launchApp({ display, binary: 'unshare', args: [...unshareArgs, gameCopy(name)], beforeStart: writeConfig(config) });
}

// Puts `text` on the clipboard; xclip stays behind as its owner.
function setClipboard(text) {
  return new Promise((resolve, reject) => {
    const child = spawn('xclip', ['-selection', 'clipboard', '-i'], {
      env: display.env,
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip exited with ${code}`))));
    child.stdin.end(text);
  });
}

// A window of another program (xmessage), made active.
async function otherWindow() {
  const child = spawn('xmessage', ['-name', 'other-program', 'another program'], { env: display.env, stdio: 'ignore' });
  for (let i = 0; ; i++) {
    try {
      const id = (await display.xdotool('search', '--onlyvisible', '--classname', 'other-program')).split('\n')[0];
      if (id) {
        await display.xdotool('windowactivate', '--sync', id);
        return { id, stop: () => child.kill('SIGTERM') };
      }
    } catch {
      // not mapped yet
    }
    if (i > 100) throw new Error('xmessage window did not appear');
    await sleep(100);
  }
}

function indexOfLine(app, pattern, from = 0) {
  return app.lines.findIndex((line, i) => i >= from && line.includes(pattern));
}

test('a copy while the game is active reaches the page, which asks for its translation', { skip }, async () => {
  const app = launchGame('Emuera1824.exe', fullConfig());
  try {
    const win = await app.waitForWindow();
    await display.xdotool('windowactivate', '--sync', win.id);
    await app.waitForLine(`[clipboard] loaded 1 text-art filter blocks from "${join(games, 'era_filter.txt')}"`);
    const text = '【広告】こんにちは、世界';  // after the block: 8 characters, 24 bytes
    await setClipboard(text);
    await app.waitForLine('[commands] translating 24 chars via Google', 15000);
    await app.waitForLine('[commands] translation error:', 15000);

    const glob = indexOfLine(app, '[process_detect] glob match: Emuera1824.exe matched Emuera*');
    const emitted = indexOfLine(app, '[clipboard] emitting: 8 chars, 0 scene lines, too_long=false');
    const translating = indexOfLine(app, '[commands] translating 24 chars via Google');
    assert.ok(glob >= 0 && emitted > glob && translating > emitted, app.lines.join('\n'));
    assert.ok(indexOfLine(app, '[process_detect] foreground exe=Some("Emuera1824.exe")') >= 0);

    // Another program's window active: the passage is blocked, nothing reaches the page.
    const other = await otherWindow();
    try {
      const before = app.lines.length;
      await setClipboard('別のプログラムの文章');
      await app.waitForLine((() => {
        const re = /\[process_detect\] can't determine foreground — blocking|\[process_detect\] no glob match/;
        return { test: (line) => re.test(line) && app.lines.indexOf(line) >= before };
      })(), 10000);
      await sleep(1000);
      const later = app.lines.slice(before);
      assert.ok(!later.some((l) => l.startsWith('[clipboard]')), later.join('\n'));
      assert.ok(!later.some((l) => l.startsWith('[commands] translating')), later.join('\n'));
    } finally {
      other.stop();
    }
  } finally {
    await app.stop();
  }
});

test('with the process filter off, every text passes', { skip }, async () => {
  const app = launchGame('some-tool', fullConfig({ filterEnabled: false }));
  try {
    await app.waitForWindow();
    await app.waitForLine('[clipboard] loaded 1 text-art filter blocks');
    const other = await otherWindow();
    try {
      await setClipboard('フィルターなし');  // 7 characters, 21 bytes
      await app.waitForLine('[process_detect] filter disabled — allowing', 10000);
      await app.waitForLine('[clipboard] emitting: 7 chars, 0 scene lines, too_long=false', 10000);
      await app.waitForLine('[commands] translating 21 chars via Google', 15000);
    } finally {
      other.stop();
    }
  } finally {
    await app.stop();
  }
});
