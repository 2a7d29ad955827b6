// The phone of the device server road: Debian's Chromium tries the pairing
// page's refusals, then opens the pairing address, types a name, presses
// Pair and waits to land on the remote page. Prints one JSON line
// {checks, path, cookie} and exits 0, or prints why and exits 1.
// Usage: node device_server_phone.mjs URL NAME
import { launchChromium } from './headless_chromium.mjs';

// Every wait has a limit, so a broken road fails loudly.
const WAIT_MS = 15000;

const [url, name] = process.argv.slice(2);
const browser = await launchChromium();
let step = 'launch';
try {
  const base = new URL(url).origin;
  const code = new URL(url).hash.slice(1);
  const wrong = code === '000000' ? '000001' : '000000';
  const msgText = (page) => page.$eval('#msg', (m) => m.textContent);
  // Waits until the message line says something other than `not`.
  const msgAfter = async (page, not) => {
    await page.waitForFunction((n) => { const t = document.getElementById('msg').textContent; return t && t !== n; }, not, { timeout: WAIT_MS });
    return msgText(page);
  };
  const fresh = async (address) => {
    const page = await browser.newPage();
    await page.goto(address, { timeout: WAIT_MS });
    return page;
  };
  const checks = {};

  step = 'capital ticket';
  // A ticket in capitals is no ticket: the page is a code page.
  let page = await fresh(base + '/pair#ticket=ABC123');
  checks.capitalTicket = { code: await page.inputValue('#code'), msg: await msgText(page), hidden: await page.$eval('#f', (f) => f.hidden) };
  await page.close();

  step = 'ticket';
  // A ticket the computer never issued is refused, and the form comes back.
  page = await fresh(base + '/pair#ticket=abc123');
  checks.ticket = { msg: await msgAfter(page, 'Opening…'), hidden: await page.$eval('#f', (f) => f.hidden), path: await page.evaluate(() => location.pathname + location.hash) };
  await page.close();

  step = 'short and wrong codes';
  // Five digits never reach the computer; a wrong code is the computer's refusal.
  page = await fresh(base + '/pair');
  await page.fill('#code', '12 345');
  await page.click('#go');
  checks.short = await msgAfter(page, '');
  await page.fill('#code', wrong);
  await page.click('#go');
  checks.wrong = { msg: await msgAfter(page, checks.short), button: await page.textContent('#go') };
  await page.close();

  step = 'pairing';
  // The address of the code: the box is filled, the fragment is gone, the name box has the focus.
  page = await fresh(url);
  checks.opened = {
    code: await page.inputValue('#code'),
    address: await page.evaluate(() => location.pathname + location.hash),
    focus: await page.evaluate(() => document.activeElement && document.activeElement.id),
    how: await page.textContent('#how'),
  };
  await page.fill('#name', name, { timeout: WAIT_MS });
  await Promise.all([
    page.waitForURL((address) => address.pathname === '/', { timeout: WAIT_MS }),
    page.click('#go', { timeout: WAIT_MS }),
  ]);
  const cookies = await page.context().cookies();
  const cookie = cookies.find((c) => c.name === 'quorvane_device');
  console.log(JSON.stringify({
    checks,
    path: new URL(page.url()).pathname,
    cookie: cookie ? { httpOnly: cookie.httpOnly, sameSite: cookie.sameSite, length: cookie.value.length } : null,
  }));
} catch (err) {
  console.log(step + ': ' + String(err && err.message ? err.message : err));
  process.exitCode = 1;
} finally {
  await browser.close();
}
