// Debian's Chromium, headless, for the roads whose browser runs in a network
// namespace of its own. playwright-core comes from the page tests' packages
// (E2E_MODULES).
import { accessSync, constants } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.env.E2E_MODULES || '', 'x.js'));
const { chromium } = require('playwright-core');

function findChromium() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, 'chromium');
    try {
      accessSync(file, constants.X_OK);
      return file;
    } catch {
      // not in this folder
    }
  }
  throw new Error('chromium is not on PATH');
}

// `more` adds switches of a road's own, such as a host resolver rule.
export function launchChromium(more = []) {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', ...more],
  });
}
