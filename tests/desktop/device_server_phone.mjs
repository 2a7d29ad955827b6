// The phone of the device server road: Debian's Chromium opens the pairing
// address, types a name, presses Pair and waits to land on the remote page.
// Prints one JSON line {path, cookie} and exits 0, or prints why and exits 1.
// Usage: node device_server_phone.mjs URL NAME
import { accessSync, constants } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.env.E2E_MODULES || '', 'x.js'));
const { chromium } = require('playwright-core');

// Every wait has a limit, so a broken road fails loudly.
const WAIT_MS = 15000;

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

const [url, name] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: findChromium(),
  headless: true,
  args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  await page.goto(url, { timeout: WAIT_MS });
  const code = await page.inputValue('#code', { timeout: WAIT_MS });
  await page.fill('#name', name, { timeout: WAIT_MS });
  await Promise.all([
    page.waitForURL((address) => address.pathname === '/', { timeout: WAIT_MS }),
    page.click('#go', { timeout: WAIT_MS }),
  ]);
  const cookies = await page.context().cookies();
  const cookie = cookies.find((c) => c.name === 'quorvane_device');
  console.log(JSON.stringify({
    code,
    path: new URL(page.url()).pathname,
    cookie: cookie ? { httpOnly: cookie.httpOnly, sameSite: cookie.sameSite, length: cookie.value.length } : null,
  }));
} catch (err) {
  console.log(String(err && err.message ? err.message : err));
  process.exitCode = 1;
} finally {
  await browser.close();
}
