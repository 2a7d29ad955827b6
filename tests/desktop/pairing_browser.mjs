// The browser of the pairing road: Debian's Chromium opens the address
// that the program handed to the desktop's http handler, lands on the
// remote page, writes MARKER, then asks /ping until it is refused. Prints
// one JSON line {path, remote, before, after} and exits 0, or prints why
// and exits 1.
// Usage: node pairing_browser.mjs URL MARKER
import { accessSync, constants, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.env.E2E_MODULES || '', 'x.js'));
const { chromium } = require('playwright-core');

// Every wait has a limit, so a broken road fails loudly.
const WAIT_MS = 20000;
const REFUSAL_MS = 60000;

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

const [url, marker] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: findChromium(),
  headless: true,
  args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let step = 'open';
try {
  const page = await browser.newPage();
  await page.goto(url, { timeout: WAIT_MS });
  step = 'land';
  await page.waitForURL((address) => new URL(address).pathname === '/', { timeout: WAIT_MS });
  await page.waitForLoadState('domcontentloaded', { timeout: WAIT_MS });
  const remote = (await page.$('script[src="remote-bridge.js"]')) !== null;
  const ping = () => page.evaluate(() => fetch('/ping').then((r) => r.status));
  const before = await ping();
  writeFileSync(marker, 'landed\n');
  step = 'refusal';
  let after = before;
  const deadline = Date.now() + REFUSAL_MS;
  while (after === before && Date.now() < deadline) {
    await new Promise((done) => setTimeout(done, 200));
    after = await ping();
  }
  console.log(JSON.stringify({ path: new URL(page.url()).pathname, remote, before, after }));
  await browser.close();
  process.exit(0);
} catch (error) {
  console.log(`failed at ${step}: ${error.message}`);
  await browser.close();
  process.exit(1);
}
