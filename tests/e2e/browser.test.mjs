// The Browser tab: typed addresses, where the native browser is placed and
// when it steps aside, the notes of the `browser` event, and the dev server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const PANE = 'c1-pane';
const WEB = '.pane.here .wweb';
// The backend aims every `browser` event at the main window, so the tests do too.

async function openChat(extra = {}, options = {}) {
  const list = [chat('c1', 'One', [said('hi'), answered('hello')], extra)];
  const p = await openPage(browser, {
    answers: { load: loadAnswer({ chats: list }), browser_go: 'http://localhost:3000/', browser_dev: null, ...(options.answers || {}) },
    fails: options.fails,
    hold: options.hold,
  });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.waitForSelector('#hright .work-btn:not(.webbtn)');
  return p;
}

async function openBrowserTab(p) {
  await p.page.keyboard.press('Control+Shift+B');
  await p.page.waitForSelector(`${WEB}:not([hidden]) .wbaddr`);
}

async function lastPlace(p) {
  const places = await p.calls('browser_place');
  return places[places.length - 1];
}

test('a typed address opens in the chat\'s browser, which is laid over the box', async () => {
  const p = await openChat();
  await openBrowserTab(p);
  assert.equal(await p.page.textContent(`${WEB} .wbempty`), 'Nothing open yet. Type an address, or ask the AI to check its work.');
  await p.page.fill(`${WEB} .wbaddr`, 'localhost:3000');
  await p.page.keyboard.press('Enter');
  const [went] = await p.waitCall('browser_go');
  assert.deepEqual(went, { pane: PANE, url: 'localhost:3000' });
  await p.until(() => {
    const places = window.__fake.calls.filter((c) => c.name === 'browser_place');
    return places.length && places[places.length - 1].args.pane === 'c1-pane';
  });
  const placed = await lastPlace(p);
  const box = await p.page.locator(`${WEB} .wbox`).boundingBox();
  assert.deepEqual(placed.rect, [box.x, box.y, box.width, box.height].map(Math.round));
  assert.equal(await p.page.inputValue(`${WEB} .wbaddr`), 'http://localhost:3000/');

  // A dialog over the box puts the browser aside until it closes.
  await p.js(() => { const d = document.createElement('dialog'); d.id = 'over'; d.style.width = '90vw'; d.style.height = '80vh'; document.body.appendChild(d); d.showModal(); });
  await p.until(() => {
    const places = window.__fake.calls.filter((c) => c.name === 'browser_place');
    return places[places.length - 1].args.rect === null;
  });
  await p.js(() => document.getElementById('over').close());
  await p.until(() => {
    const places = window.__fake.calls.filter((c) => c.name === 'browser_place');
    return places[places.length - 1].args.pane === 'c1-pane';
  });
  // Closing the panel puts it aside too.
  await p.page.keyboard.press('Control+Shift+B');
  await p.until(() => {
    const places = window.__fake.calls.filter((c) => c.name === 'browser_place');
    return places[places.length - 1].args.rect === null;
  });
  await done(p);
});

test('a failed address shows its text, and an address typed over about:blank shows nothing', async () => {
  const p = await openChat({}, { fails: { browser_go: 'That address belongs to Quorvane itself' } });
  await openBrowserTab(p);
  await p.page.fill(`${WEB} .wbaddr`, 'app.localhost');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector(`${WEB} .wbnote.bad`);
  assert.equal(await p.page.textContent(`${WEB} .wbnote`), 'That address belongs to Quorvane itself');
  await p.js(() => document.activeElement.blur());
  await p.emit('browser', { pane: PANE, url: 'about:blank', loading: false }, 'main');
  await p.until(() => document.querySelector('.pane.here .wbnote').hidden);
  assert.equal(await p.page.inputValue(`${WEB} .wbaddr`), '');
  await done(p);
});

test('a failed Back or Reload shows its text in the note line', async () => {
  for (const what of ['back', 'reload']) {
    const p = await openChat({}, { fails: { browser_nav: 'Nothing is open' } });
    await openBrowserTab(p);
    await p.emit('browser', { pane: PANE, url: 'http://localhost:3000/', loading: false }, 'main');
    await p.page.click(`${WEB} .wbnav[data-tip="${what === 'back' ? 'Back' : 'Reload'}"]:not([disabled])`);
    assert.deepEqual(await p.waitCall('browser_nav'), [{ pane: PANE, what }]);
    await p.page.waitForSelector(`${WEB} .wbnote.bad`);
    assert.equal(await p.page.textContent(`${WEB} .wbnote`), 'Nothing is open');
    await done(p);
  }
});

test('the AI opening a page opens the Browser tab, and its notes offer what the page could not do', async () => {
  const p = await openChat();
  await p.emit('browser', { pane: PANE, open: true }, 'main');
  await p.page.waitForSelector(`${WEB}:not([hidden])`);
  await p.emit('browser', { pane: PANE, url: 'http://localhost:5173/', loading: false }, 'main');
  await p.emit('browser', { pane: PANE, blocked: 'https://docs.test/a', host: 'docs.test' }, 'main');
  await p.page.waitForSelector(`${WEB} .wbnote.accent`);
  assert.match(await p.page.textContent(`${WEB} .wbnote`), /The page tried to open docs\.test\. It stayed here\./);
  await p.page.click(`${WEB} .wbnote button:has-text("Open docs.test")`);
  const went = await p.waitCall('browser_go');
  assert.deepEqual(went[went.length - 1], { pane: PANE, url: 'https://docs.test/a' });

  await p.emit('browser', { pane: PANE, signin: true, open: true }, 'main');
  await p.until(() => document.querySelector('.pane.here .wbnote').textContent.startsWith('Sign in here yourself.'));
  await p.page.click(`${WEB} .wbnote button:has-text("Hide")`);
  await p.until(() => document.querySelector('.pane.here .wbnote').hidden);

  await p.emit('browser', { pane: PANE, closed: true }, 'main');
  await p.until(() => document.querySelector('.pane.here aside.work').hidden);
  await done(p);
});

test('placements reach the backend one after another', async () => {
  const p = await openChat({}, { hold: ['browser_place'] });
  await openBrowserTab(p);
  await p.emit('browser', { pane: PANE, url: 'http://localhost:3000/', loading: false }, 'main');
  await p.waitHeld('browser_place');
  await p.page.setViewportSize({ width: 1100, height: 760 });
  await p.page.waitForTimeout(120);
  assert.equal(await p.js(() => (window.__fake.held.browser_place || []).length), 1, 'the next waits for the one before');
  await p.release('browser_place', null);
  await p.waitHeld('browser_place');
  await p.release('browser_place', null);
  await done(p);
});

test('the dev server button starts the folder\'s server and follows its states', async () => {
  const plan = { show: 'npm run dev', url: 'http://localhost:5173' };
  const p = await openChat({ folder: '/src/app' }, { answers: { browser_dev: plan } });
  await openBrowserTab(p);
  await p.page.waitForSelector(`${WEB} .wbdev button:has-text("Start dev server")`);
  assert.equal(await p.page.getAttribute(`${WEB} .wbdev button`, 'data-tip'), 'Runs npm run dev in this chat\'s folder');
  assert.equal(await p.page.textContent(`${WEB} .wbempty`), 'Nothing open yet. Start the dev server, or type an address.');
  await p.page.click(`${WEB} .wbdev button:has-text("Start dev server")`);
  const [started] = await p.waitCall('browser_dev_start');
  assert.deepEqual(started, { pane: PANE, folder: '/src/app', show: 'npm run dev' });
  await p.page.waitForSelector(`${WEB} .wbdev button:has-text("Stop dev server")`);
  await p.emit('browser', { pane: PANE, dev: { state: 'running', out: 'ready' } }, 'main');
  await p.page.click(`${WEB} .wbdev button:has-text("Output")`);
  assert.equal(await p.page.textContent(`${WEB} .wbout`), 'ready');
  await p.emit('browser', { pane: PANE, dev: { state: 'ended', code: 1, out: 'bad' } }, 'main');
  await p.page.waitForSelector(`${WEB} .wbstate.bad`);
  assert.equal(await p.page.textContent(`${WEB} .wbstate`), 'It stopped (code 1)');
  await done(p);
});
