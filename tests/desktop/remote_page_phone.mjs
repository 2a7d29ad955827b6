// The phone of the remote page road: Debian's Chromium, driven one step at a
// time by the test. Each line on standard input is a step {do, as, ...};
// each step answers one line on standard output, {ok: value} or
// {error: text}. "ready" comes first, once the browser runs. `as` names a
// browser context of its own (one paired device each).
// Usage: node remote_page_phone.mjs [CHROMIUM SWITCH ...]
import { createInterface } from 'node:readline';
import { launchChromium } from './headless_chromium.mjs';

// Every wait has a limit, so a broken road fails loudly.
const WAIT_MS = 30000;
// The device socket's answer to a command it does not know.
const UNKNOWN = 'Quorvane on the computer does not know that. Update Quorvane on the computer.';
// The texts the connection label starts with, one per state.
const LABEL = /^(Connected to|Connecting to|Not answering:|Remote control is off on|This device was removed on)/;

const browser = await launchChromium(process.argv.slice(2));
// Per device: its context, its page and the sockets its page opened.
const devices = new Map();

function device(as) {
  const found = devices.get(as);
  if (!found) throw new Error(`no device ${as}`);
  return found;
}

// Runs in every page of a device before its scripts: each time the page
// draws its connection label, the label as shown (its text and its "Pair
// again" link) is added to the list `labels` of the tab's session storage,
// which outlives the page when it moves on to pairing.
function recordLabels(source) {
  const shape = new RegExp(source);
  const shown = () => {
    for (const el of document.querySelectorAll('#header button, #header [role="button"]')) {
      const text = el.textContent.replace(/\s+/g, ' ').trim();
      if (!shape.test(text)) continue;
      const link = [...el.parentElement.querySelectorAll('a')].find((a) => !a.hidden && a.textContent.trim() === 'Pair again');
      return { text, pairAgain: link ? new URL(link.href).pathname : null };
    }
    return null;
  };
  let draw;
  Object.defineProperty(window, 'remoteLink', {
    configurable: true,
    get: () => draw,
    set: (given) => {
      draw = function (...args) {
        const out = given.apply(this, args);
        const labels = JSON.parse(sessionStorage.getItem('labels') || '[]');
        labels.push(shown());
        sessionStorage.setItem('labels', JSON.stringify(labels));
        return out;
      };
    },
  });
}

// The labels the device's tab drew so far.
function drawnLabels(page) {
  return page.evaluate(() => JSON.parse(sessionStorage.getItem('labels') || '[]')).catch(() => []);
}

// The last answer of the open chat, as drawn.
function lastAnswer(page) {
  return page.evaluate(() => {
    const all = document.querySelectorAll('.pane.here .msg.ai');
    return all.length ? all[all.length - 1].textContent : '';
  });
}

// Awaits `waiting`; when it fails, the error says what the open chat holds.
async function sayingTheChat(page, waiting) {
  try {
    return await waiting;
  } catch (err) {
    const shown = await page.evaluate(() => JSON.stringify(view && paneOf(view.chat).messages));
    throw new Error(`${err.message}; the chat holds ${shown}`);
  }
}

const steps = {
  // Opens the pairing address, types the name, presses Pair, lands on `/`.
  async pair({ as, url, name }) {
    const context = await browser.newContext();
    await context.addInitScript(recordLabels, LABEL.source);
    const page = await context.newPage();
    const sockets = [];
    // The commands the page sent that the computer's socket did not know,
    // and how many of its commands were answered at all.
    const unknown = [];
    const heard = { answers: 0 };
    page.on('websocket', (socket) => {
      sockets.push(socket.url());
      const sent = new Map();
      const frame = (f) => { try { return JSON.parse(f.payload); } catch (err) { return null; } };
      socket.on('framesent', (f) => { const call = frame(f); if (call && call.cmd) sent.set(call.id, call.cmd); });
      socket.on('framereceived', (f) => {
        const answer = frame(f);
        if (!answer || !sent.has(answer.id)) return;
        heard.answers += 1;
        if (answer.err === UNKNOWN) unknown.push(sent.get(answer.id));
      });
    });
    // `read`: how many of the drawn labels a step has looked at.
    devices.set(as, { context, page, sockets, unknown, heard, read: 0 });
    await page.goto(url, { timeout: WAIT_MS });
    await page.fill('#name', name, { timeout: WAIT_MS });
    await Promise.all([
      page.waitForURL((address) => address.pathname === '/', { timeout: WAIT_MS }),
      page.click('#go', { timeout: WAIT_MS }),
    ]);
    await page.waitForLoadState('domcontentloaded', { timeout: WAIT_MS });
    const cookie = (await context.cookies()).find((c) => c.name === 'quorvane_device');
    return {
      path: new URL(page.url()).pathname,
      bridge: (await page.$('script[src="remote-bridge.js"]')) !== null,
      cookie: cookie ? { secure: cookie.secure, httpOnly: cookie.httpOnly, sameSite: cookie.sameSite } : null,
    };
  },

  // Waits until the page draws a connection label that matches `until` (a
  // pattern), looking only at labels drawn after the one the last such step found.
  async label({ as, until }) {
    const phone = device(as);
    const wanted = new RegExp(until);
    const deadline = Date.now() + WAIT_MS;
    let labels = [];
    while (Date.now() < deadline) {
      labels = await drawnLabels(phone.page);
      const found = labels.findIndex((label, n) => n >= phone.read && label && wanted.test(label.text));
      if (found >= 0) {
        phone.read = found + 1;
        return labels[found];
      }
      await new Promise((done) => setTimeout(done, 100));
    }
    throw new Error(`no label matched ${until}; the page drew ${JSON.stringify(labels.slice(phone.read))}`);
  },

  // Waits until the page is at `path`.
  async at({ as, path }) {
    const { page } = device(as);
    await page.waitForURL((address) => address.pathname === path, { timeout: WAIT_MS });
    return true;
  },

  // The addresses of the sockets the page opened so far.
  async sockets({ as }) {
    return device(as).sockets;
  },

  // The commands the page sent so far that the computer did not know, and
  // how many answers came.
  async unknown({ as }) {
    const phone = device(as);
    return { unknown: phone.unknown, answers: phone.heard.answers };
  },

  // The page's service worker once it is active, and whether the page is secure.
  async worker({ as }) {
    const { page } = device(as);
    return page.evaluate((limit) => {
      const secure = window.isSecureContext;
      if (!('serviceWorker' in navigator)) return { secure, scope: null };
      const late = new Promise((done) => setTimeout(() => done(null), limit));
      const ready = navigator.serviceWorker.ready.then((r) => r.scope);
      return Promise.race([ready, late]).then((scope) => ({ secure, scope }));
    }, WAIT_MS);
  },

  // Waits until the chat list shows a chat, or no longer does (`gone`).
  async listed({ as, chat, gone }) {
    const { page } = device(as);
    const row = `#chats .row[data-chat="${chat}"]`;
    await page.waitForSelector(row, { state: gone ? 'detached' : 'attached', timeout: WAIT_MS });
    return true;
  },

  // Opens a chat (as its row in the list does; the sidebar may be put away
  // on a device) and sends a message from its box.
  async send({ as, chat, text }) {
    const { page } = device(as);
    await page.evaluate((id) => {
      const found = chats.find((c) => c.id === id);
      if (!found) throw new Error(`no chat ${id} on the phone`);
      show(found);
    }, chat);
    await page.fill('.pane.here .text', text, { timeout: WAIT_MS });
    await page.keyboard.press('Enter');
    return true;
  },

  // Waits until the open chat's last answer holds `holds`; gives its text.
  async answer({ as, holds }) {
    const { page } = device(as);
    await sayingTheChat(page, page.waitForFunction(
      (wanted) => {
        const all = document.querySelectorAll('.pane.here .msg.ai');
        return all.length > 0 && all[all.length - 1].textContent.includes(wanted);
      },
      holds,
      { timeout: WAIT_MS },
    ));
    return lastAnswer(page);
  },

  // Waits until the open chat answers no more: its button reads Send again.
  async idle({ as }) {
    const { page } = device(as);
    await page.waitForSelector('.pane.here .go:text-is("Send")', { timeout: WAIT_MS });
    return true;
  },

  // Presses Stop in the open chat once it reads Stop.
  async stop({ as }) {
    const { page } = device(as);
    await page.click('.pane.here .go:text-is("Stop")', { timeout: WAIT_MS });
    return true;
  },

  // Presses Allow on the open chat's waiting card once the change shows.
  async allow({ as }) {
    const { page } = device(as);
    await sayingTheChat(page, page.click('.pane.here .card button.cb.yes:enabled', { timeout: WAIT_MS }));
    return true;
  },

  // Deletes a chat from the chat list, saying yes to the question.
  async remove({ as, chat }) {
    const { page } = device(as);
    await page.evaluate((id) => {
      const found = chats.find((c) => c.id === id);
      if (!found) throw new Error(`no chat ${id} on the phone`);
      deleteChat(found);
    }, chat);
    await page.click('dialog.ask button.yes', { timeout: WAIT_MS });
    return true;
  },
};

const lines = createInterface({ input: process.stdin });
console.log('ready');
for await (const line of lines) {
  let step = { do: '?' };
  try {
    step = JSON.parse(line);
    if (!steps[step.do]) throw new Error('no such step');
    console.log(JSON.stringify({ ok: await steps[step.do](step) }));
  } catch (err) {
    console.log(JSON.stringify({ error: `${step.do}: ${String(err && err.message ? err.message : err)}` }));
  }
}
await browser.close();
