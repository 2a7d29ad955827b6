// The browser of the pairing road: Debian's Chromium opens the address
// that the program handed to the desktop's http handler, lands on the
// remote page, writes MARKER, then asks /ping until it is refused. Prints
// one JSON line {path (where it landed), remote, before, after} and exits
// 0, or prints why and exits 1. Once refused, the page itself may go on to
// the pairing page, so /ping is asked beside it with the browser's cookie.
// Usage: node pairing_browser.mjs URL MARKER
import { writeFileSync } from 'node:fs';
import { launchChromium } from './headless_chromium.mjs';

// Every wait has a limit, so a broken road fails loudly.
const WAIT_MS = 20000;
const REFUSAL_MS = 60000;

const [url, marker] = process.argv.slice(2);
const browser = await launchChromium();
let step = 'open';
try {
  const page = await browser.newPage();
  await page.goto(url, { timeout: WAIT_MS });
  step = 'land';
  await page.waitForURL((address) => new URL(address).pathname === '/', { timeout: WAIT_MS });
  await page.waitForLoadState('domcontentloaded', { timeout: WAIT_MS });
  const remote = (await page.$('script[src="remote-bridge.js"]')) !== null;
  const landed = new URL(page.url());
  const ping = () => page.request.get(new URL('/ping', landed).href, { maxRedirects: 0 }).then((r) => r.status());
  const before = await ping();
  writeFileSync(marker, 'landed\n');
  step = 'refusal';
  let after = before;
  const deadline = Date.now() + REFUSAL_MS;
  while (after === before && Date.now() < deadline) {
    await new Promise((done) => setTimeout(done, 200));
    after = await ping();
  }
  console.log(JSON.stringify({ path: landed.pathname, remote, before, after }));
  await browser.close();
  process.exit(0);
} catch (error) {
  console.log(`failed at ${step}: ${error.message}`);
  await browser.close();
  process.exit(1);
}
