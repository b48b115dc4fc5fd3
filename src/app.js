// Client side of the translator overlay: shows each captured passage, asks the native side to
// translate it, shows the translation or a classified error, drives the window buttons and the pause
// toggle, and edits three sections of the configuration in the settings panel.
'use strict';

// The one place where the shell's global script object is read.
const shellCore = window.shell.core;
const shellEvent = window.shell.event;
const invoke = (command, args) => shellCore.invoke(command, args);
const listen = (eventName, handler) => shellEvent.listen(eventName, handler);

const AUTO_HIDE_MS = 3000;
const SAVED_FLASH_MS = 1500;

const engineNames = new Map([
  ['google', 'Google'],
  ['deepl', 'DeepL'],
]);

const $ = (id) => document.getElementById(id);

const app = $('app');
const sourceText = $('source-text');
const translation = $('translation');
const statusErrorIndicator = $('status-error-indicator');
const statusErrorLabel = $('status-error-label');
const statusEngine = $('status-engine');
const errorTitle = $('error-title');
const errorDetail = $('error-detail');
const errorFix = $('error-fix');
const btnErrorDismiss = $('btn-error-dismiss');
const btnSettings = $('btn-settings');
const btnPause = $('btn-pause');
const btnMinimize = $('btn-minimize');
const btnClose = $('btn-close');
const settingsPanel = $('settings-panel');
const btnSettingsClose = $('btn-settings-close');

const pfEnabled = $('setting-pf-enabled');
const pfPatterns = $('setting-pf-patterns');
const pfRegex = $('setting-pf-regex');
const engineSelect = $('setting-engine');
const sourceLangSelect = $('setting-source-lang');
const targetLangSelect = $('setting-target-lang');
const efEnabled = $('setting-ef-enabled');
const efFilterFile = $('setting-ef-filter-file');
const efLengthLimit = $('setting-ef-length-limit');
const efJpOnly = $('setting-ef-jp-only');

// The configuration last fetched by get_config; null until the first load answers.
let currentConfig = null;

function engineDisplayName(engine) {
  return engineNames.has(engine) ? engineNames.get(engine) : engine;
}

// --- Errors ---

function parseError(err) {
  const text = typeof err === 'string' ? err : String(err);
  const lower = text.toLowerCase();
  if (text.includes('429') || lower.includes('rate limited')) {
    return {
      title: 'Rate limited',
      detail: text,
      remedy: 'Wait for the rate limit to reset, or switch to a different engine via Settings.',
    };
  }
  if (lower.includes('network') || lower.includes('timeout') || lower.includes('connection')) {
    return {
      title: 'Network error',
      detail: text,
      remedy: 'Check your internet connection. If the problem persists, the translation endpoint may be down.',
    };
  }
  if (lower.includes('parse')) {
    return {
      title: 'Translation parse error',
      detail: text,
      remedy: 'The translation endpoint returned an unexpected response. Try again, or switch engines.',
    };
  }
  return {
    title: 'Translation error',
    detail: text,
    remedy: 'Try again. If the problem persists, check Settings or switch engines.',
  };
}

function showError(err) {
  const info = parseError(err);
  statusErrorLabel.textContent = info.title;
  errorTitle.textContent = info.title;
  errorDetail.textContent = info.detail;
  errorFix.textContent = info.remedy;
  app.classList.add('has-error');
}

function clearError() {
  app.classList.remove('has-error', 'show-error');
}

// --- Passages ---

async function doTranslate(text) {
  let result;
  try {
    result = await invoke('translate', { text });
  } catch (err) {
    translation.textContent = '';
    sourceText.style.opacity = '';
    showError(err);
    console.error('Translation failed:', err);
    return;
  }
  translation.textContent = result;
  sourceText.style.opacity = '';
  translation.style.opacity = '';
  clearError();
}

function onClipboardChange(event) {
  const payload = event.payload;
  sourceText.textContent = payload.text;
  sourceText.style.opacity = '1';
  translation.style.opacity = '0.4';

  if (payload.too_long === true) {
    const text = payload.text;
    translation.textContent = `Too long (${payload.char_count} chars) \u2014 click to translate anyway`;
    translation.style.cursor = 'pointer';
    // Assigning the property replaces the prompt of an earlier passage rather than adding to it.
    translation.onclick = () => {
      translation.onclick = null;
      doTranslate(text);
    };
  } else {
    translation.onclick = null;
    translation.style.cursor = '';
    doTranslate(payload.text);
  }
}

// --- Settings ---

function openSettings() {
  app.classList.add('settings-open');
  loadConfigIntoUI();
}

function closeSettings() {
  app.classList.remove('settings-open');
}

function toggleSection(section) {
  const wasExpanded = section.classList.contains('expanded');
  for (const other of settingsPanel.querySelectorAll('.accordion-section')) {
    other.classList.remove('expanded');
  }
  if (!wasExpanded) {
    section.classList.add('expanded');
  }
}

async function loadConfigIntoUI() {
  let config;
  try {
    config = await invoke('get_config');
  } catch (err) {
    console.error('Failed to load config:', err);
    return;
  }
  currentConfig = config;

  const pf = config.clipboard.process_filter;
  pfEnabled.checked = pf.enabled;
  pfPatterns.value = pf.executable_names.join('\n');
  pfRegex.checked = pf.use_regex;

  // A value that no option carries leaves the list with no selection.
  engineSelect.value = config.engine;
  sourceLangSelect.value = config.source_language;
  targetLangSelect.value = config.target_language;

  const ef = config.era_filter;
  efEnabled.checked = ef.enabled;
  efFilterFile.value = ef.filter_file;
  efLengthLimit.value = ef.length_limit;
  efJpOnly.checked = ef.length_limit_jp_only;

  statusEngine.textContent = engineDisplayName(config.engine);
}

function flashSaveButton(buttonId) {
  const button = $(buttonId);
  button.style.background = '#2e7d32';
  button.textContent = 'Saved';
  setTimeout(() => {
    button.style.background = '';
    button.textContent = 'Save';
  }, SAVED_FLASH_MS);
}

// The leading decimal integer of the field's text, 0 when there is none.
function parseLengthLimit(text) {
  const value = parseInt(text, 10);
  return Number.isNaN(value) ? 0 : value;
}

// Copies one section's controls into currentConfig (edited in place, kept even when the save fails)
// and sends the whole copy.
async function saveSection(buttonId, copyControls, onSaved) {
  if (currentConfig === null) {
    return;
  }
  const config = currentConfig;
  copyControls(config);
  try {
    await invoke('save_config', { newConfig: config });
  } catch (err) {
    console.error('Failed to save config:', err);
    alert(`Failed to save settings: ${err}`);
    return;
  }
  if (onSaved) {
    onSaved();
  }
  flashSaveButton(buttonId);
}

function saveProcessFilter() {
  return saveSection('btn-save-process-filter', (config) => {
    const pf = config.clipboard.process_filter;
    pf.enabled = pfEnabled.checked;
    pf.executable_names = pfPatterns.value
      .split('\n')
      .map((line) => line.trim())
      .filter((line) => line.length > 0);
    pf.use_regex = pfRegex.checked;
  });
}

function saveEngine() {
  // The copy is edited in place by later presses, so the engine this press sends is kept here.
  let sentEngine;
  return saveSection(
    'btn-save-engine',
    (config) => {
      config.engine = engineSelect.value;
      config.source_language = sourceLangSelect.value;
      config.target_language = targetLangSelect.value;
      sentEngine = config.engine;
    },
    () => {
      statusEngine.textContent = engineDisplayName(sentEngine);
    },
  );
}

function saveEraFilter() {
  return saveSection('btn-save-era-filter', (config) => {
    const ef = config.era_filter;
    ef.enabled = efEnabled.checked;
    ef.filter_file = efFilterFile.value.trim();
    ef.length_limit = parseLengthLimit(efLengthLimit.value);
    ef.length_limit_jp_only = efJpOnly.checked;
  });
}

// --- Start ---

app.classList.add('auto-hide');
setTimeout(() => app.classList.remove('auto-hide'), AUTO_HIDE_MS);

listen('clipboard-change', onClipboardChange);

statusErrorIndicator.addEventListener('click', () => app.classList.add('show-error'));
statusErrorLabel.addEventListener('click', () => app.classList.add('show-error'));
btnErrorDismiss.addEventListener('click', () => app.classList.remove('show-error'));

// Failures of the window commands show nothing.
btnMinimize.addEventListener('click', () => {
  invoke('minimize_window').catch(() => {});
});
btnClose.addEventListener('click', () => {
  invoke('close_window').catch(() => {});
});

btnPause.addEventListener('click', async () => {
  let paused;
  try {
    paused = await invoke('toggle_pause');
  } catch {
    return;
  }
  if (paused === true) {
    btnPause.classList.remove('status-listening');
    btnPause.classList.add('status-paused');
    btnPause.title = 'Resume';
  } else {
    btnPause.classList.remove('status-paused');
    btnPause.classList.add('status-listening');
    btnPause.title = 'Pause';
  }
});

loadConfigIntoUI();

btnSettings.addEventListener('click', openSettings);
btnSettingsClose.addEventListener('click', closeSettings);

for (const section of settingsPanel.querySelectorAll('.accordion-section:not(.disabled)')) {
  section.querySelector('.accordion-header').addEventListener('click', () => toggleSection(section));
}

$('btn-save-process-filter').addEventListener('click', saveProcessFilter);
$('btn-save-engine').addEventListener('click', saveEngine);
$('btn-save-era-filter').addEventListener('click', saveEraFilter);
