// The default configuration, as config.json holds it and get_config returns it. Read from
// the native tests' fixture, which is compared byte for byte with what the program writes.
import { readFileSync } from 'node:fs';

const fixture = new URL('../native/tests/fixtures/default_config.json', import.meta.url);
const text = readFileSync(fixture, 'utf8');

// A fresh copy each call, so a test may change it freely.
export function defaultConfig() {
  return JSON.parse(text);
}
