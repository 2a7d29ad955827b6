// The page a phone shows: the bridge over one socket to the computer, with
// calls queued while asleep and a catch-up after, a removed device, the
// computers the page can switch between, files read on the device, voice
// typing only on https, and the service worker that never keeps the socket,
// the probes or a query.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { useBrowser, newPageContext, done, chat, loadAnswer, installFakeSocket, BASE, T0, WAIT_MS, LOAD_MS, GROUPS } from './harness.mjs';

const browser = useBrowser();
const HERE = "Orvel's computer";
const LOST = 'The connection to your computer was lost. Try again.';
const UNKNOWN = 'Quorvane on the computer does not know that. Update Quorvane on the computer.';
const OTHER = 'http://127.0.0.1:9';

// The probes and pairing of the device server, answered as it does.
function fakeServer(page) {
  const server = { ping: { status: 200, body: { ok: true, name: HERE, secure: false } }, pair: null, pings: [], pairs: [] };
  const cors = (route) => ({ 'Access-Control-Allow-Origin': route.request().headers().origin || '*', 'Access-Control-Allow-Headers': 'content-type, authorization' });
  page.route(/\/ping$/, (route) => {
    server.pings.push({ url: route.request().url(), auth: route.request().headers().authorization || '' });
    const { status, body } = server.ping;
    return route.fulfill({ status, headers: cors(route), contentType: 'application/json', body: JSON.stringify(body) });
  });
  page.route(/\/pair$/, (route) => {
    const r = route.request();
    if (r.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors(route) });
    if (r.method() !== 'POST') return route.fulfill({ status: 200, contentType: 'text/html', body: '<p id="pairing">Pair</p>' });
    server.pairs.push({ url: r.url(), body: JSON.parse(r.postData() || 'null') });
    const a = server.pair;
    if (!a) return route.abort('connectionrefused');
    return route.fulfill({ status: a.status, headers: cors(route), contentType: a.type || 'application/json', body: a.text !== undefined ? a.text : JSON.stringify(a.body) });
  });
  return server;
}

async function openRemote(options = {}) {
  const context = await newPageContext(browser, { viewport: options.viewport || { width: 1280, height: 800 }, acceptDownloads: true });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`); });
  page.on('response', (r) => {
    const where = new URL(r.url()).pathname;
    if (r.status() >= 400 && !['/ping', '/pair', '/favicon.ico'].includes(where)) problems.push(`missing: ${r.url()}`);
  });
  const server = fakeServer(page);
  const answers = {
    load: { ok: loadAnswer({ chats: options.chats || [] }) },
    models: { ok: GROUPS },
    routes: { ok: [] },
    profile: { ok: { name: 'orvel', quiet: true } },
    macs: { ok: [] },
    ...options.answers,
  };
  await page.clock.install({ time: T0 });
  await page.addInitScript(installFakeSocket, { answers, hold: options.hold || [], down: options.down, unknown: UNKNOWN, storage: options.storage || {} });
  await page.goto(`${BASE}/remote`);
  await page.waitForFunction(() => document.querySelector('.pane .text') && document.body.classList.contains('far'), null, { timeout: LOAD_MS });
  const p = {
    page,
    problems,
    server,
    js: (fn, arg) => page.evaluate(fn, arg),
    until: (fn, arg) => page.waitForFunction(fn, arg, { timeout: WAIT_MS }),
    label: () => page.locator('.farlink .words').innerText(),
    sockets: () => page.evaluate(() => window.__ws.sockets.map((s) => ({ url: s.url, offered: s.offered, state: s.readyState }))),
    frames: (i) => page.evaluate((n) => window.__ws.frames(n), i),
    push: (i, frame) => page.evaluate(([n, f]) => window.__ws.push(window.__ws.sockets[n], f), [i, frame]),
    drop: (i) => page.evaluate((n) => window.__ws.drop(window.__ws.sockets[n]), i),
    async pause() {
      const now = await page.evaluate(() => Date.now());
      await page.clock.pauseAt(now + 1000);
    },
    tick: (ms) => page.clock.runFor(ms),
    close: () => context.close(),
  };
  await p.until(() => window.__ws.sockets.length === 1 && window.__ws.sockets[0].frames.some((f) => f.cmd === 'load'));
  return p;
}

describe('the socket', () => {
  test('calls made while asleep go out in order on reconnect, and the catch-up drops chats deleted meanwhile', async () => {
    const p = await openRemote({
      chats: [chat('a', 'Alpha'), chat('b', 'Beta')], hold: ['diff'],
      answers: { stop: { ok: null }, decide: { ok: null }, waiting_card: { ok: null } },
    });
    await p.until((h) => document.querySelector('.farlink .words').textContent === `Connected to ${h}`, HERE);
    assert.deepEqual((await p.sockets())[0].offered, [], 'here is reached with the cookie, no token');
    await p.js(() => {
      window.__synced = [];
      window.quorvane.onSync((d) => window.__synced.push(d));
      window.__inFlight = window.quorvane.diff('c1').then(() => 'answered', (e) => e.message);
    });
    await p.until(() => window.__ws.frames(0).some((f) => f.cmd === 'diff'));

    await p.pause();
    await p.drop(0);
    assert.equal(await p.js(() => window.__inFlight), LOST);
    assert.equal(await p.label(), `Not answering: ${HERE}`);
    await p.js(() => {
      const S = window.quorvane;
      window.__later = Promise.all([S.stop('a-pane'), S.decide('c1', 'yes'), S.card('c2')]);
    });
    await p.tick(999);
    assert.equal((await p.sockets()).length, 1, 'the first retry waits a second');
    // Beta was deleted on the computer meanwhile.
    await p.js((a) => { window.__ws.answers.load = { ok: { chats: [a], models: [], folders: ['/home/orvel/site'], shelf: {}, claudeKey: false } }; }, chat('a', 'Alpha'));
    await p.tick(1);
    await p.until(() => window.__ws.sockets.length === 2 && window.__ws.sockets[1].readyState === 1);
    await p.until(() => window.__ws.frames(1).filter((f) => f.cmd === 'models').length === 1);
    const frames = await p.frames(1);
    assert.deepEqual(frames.map((f) => f.cmd), ['stop', 'decide', 'waiting_card', 'load', 'models']);
    assert.deepEqual(frames.slice(0, 3).map((f) => f.args), [{ pane: 'a-pane' }, { id: 'c1', answer: 'yes' }, { id: 'c2' }]);
    const ids = frames.map((f) => f.id);
    assert.deepEqual(ids, [...ids].sort((x, y) => x - y), 'call ids grow');
    await p.js(() => window.__later);
    const synced = await p.js(() => window.__synced);
    assert.equal(synced.length, 1);
    assert.deepEqual({ ...synced[0], chats: synced[0].chats.map((c) => c.id) }, { chats: ['a'], order: ['a'], live: [], waiting: [], full: true });
    assert.equal(await p.label(), `Connected to ${HERE}`);
    await done(p);
  });

  test('a catch-up that fails after a reconnect says what failed and keeps the chats shown', async () => {
    const p = await openRemote({ chats: [chat('a', 'Alpha')] });
    await p.until((h) => document.querySelector('.farlink .words').textContent === `Connected to ${h}`, HERE);
    await p.pause();
    await p.drop(0);
    await p.js(() => {
      window.__ws.answers.load = { err: 'The chat list could not be read' };
      window.__ws.answers.models = { err: 'Claude did not answer' };
    });
    await p.tick(1000);
    await p.until(() => window.__ws.sockets.length === 2 && window.__ws.frames(1).some((f) => f.cmd === 'load'));
    await p.until(() => [...document.querySelectorAll('.pane .list .bad')].some((e) => e.textContent === 'The chats here could not be brought up to date: The chat list could not be read'));
    assert.deepEqual(await p.js(() => chats.map((c) => c.id)), ['a']);

    // A catch-up that comes, with a list of models that does not, says that instead.
    await p.js(() => { window.__ws.answers.load = { ok: { chats: [], models: [], folders: [], shelf: {}, claudeKey: false } }; });
    await p.drop(1);
    await p.tick(2000);
    await p.until(() => window.__ws.sockets.length === 3 && window.__ws.frames(2).some((f) => f.cmd === 'models'));
    await p.until(() => [...document.querySelectorAll('.pane .list .bad')].some((e) => e.textContent === 'The list of models could not be brought up to date: Claude did not answer'));
    await done(p);
  });

  test('a device removed on the computer is told so, with a way to pair again, and never reconnects', async () => {
    const place = { id: 'mini', name: 'Mini', base: OTHER, token: 't'.repeat(64) };
    const cases = [
      // The page's own computer no longer knows the cookie, so the page pairs again.
      { name: 'here', storage: {}, who: HERE, again: true },
      { name: 'another computer', storage: { places: JSON.stringify([place]), place: 'mini' }, who: 'Mini', again: false },
    ];
    for (const c of cases) {
      const p = await openRemote({ storage: c.storage });
      await p.until((w) => document.querySelector('.farlink .words').textContent === `Connected to ${w}`, c.who);
      await p.pause();
      p.server.ping = { status: 401, body: { error: 'This device is not paired' } };
      await p.push(0, { ev: 'bye', data: 'removed' });
      assert.equal(await p.label(), `This device was removed on ${c.who}`, c.name);
      assert.equal(await p.page.locator('.farlink .again').isVisible(), c.again, c.name);
      if (c.again) {
        assert.equal(await p.page.locator('.farlink .again').getAttribute('href'), '/pair');
        await Promise.all([p.page.waitForURL(/\/pair$/, { timeout: WAIT_MS }), p.drop(0)]);
      } else {
        await p.drop(0);
        await p.tick(30000);
        assert.equal((await p.sockets()).length, 1, `${c.name}: no new connection`);
        assert.equal(await p.label(), `This device was removed on ${c.who}`, c.name);
        assert.ok(!p.server.pings.some((x) => x.url.startsWith(OTHER)), 'only the page\'s own computer is asked');
      }
      await done(p);
    }
  });

  test('a lost connection on the page\'s own computer whose cookie ran out goes to pairing', async () => {
    const p = await openRemote();
    p.server.ping = { status: 401, body: { error: 'This device is not paired' } };
    await Promise.all([p.page.waitForURL(/\/pair$/, { timeout: WAIT_MS }), p.drop(0)]);
    await done(p);
  });

  test('a command the device may not use fails with the computer\'s words, without a frame', async () => {
    const p = await openRemote();
    const failures = await p.js(() => Promise.all(['ask', 'usage', 'keySave', 'folder', 'restart'].map((m) => window.quorvane[m]().then(() => 'ok', (e) => e.message))));
    assert.deepEqual(failures, [
      'Answers run on the computer.',
      ...Array(2).fill('Only on the computer. Keys, limits and these settings never leave your computer.'),
      'New folders are picked on the computer. Folders you used there are in this list.',
      'Only on the computer. Keys, limits and these settings never leave your computer.',
    ]);
    const cmds = (await p.frames(0)).map((f) => f.cmd);
    for (const cmd of ['ask', 'usage', 'key_save', 'folder', 'restart']) assert.ok(!cmds.includes(cmd), cmd);
    // The keys page never comes: its button shows what stays on the computer.
    await p.page.click('#usage');
    await p.until(() => !document.getElementById('admin').hidden);
    assert.deepEqual(await p.page.locator('#admin h1, #admin p').allInnerTexts(), [
      'Usage and keys', 'Only on the computer.',
      'API keys, spending limits, plan usage and Remote control are changed on your computer. They are never sent to this device.',
    ]);
    assert.equal((await p.page.locator('#usage').innerText()).trim(), 'Usage and keys (on the computer)');
    await done(p);
  });
});

describe('switching computers', () => {
  test('calls made while disconnected fail on a switch and never reach the next computer', async () => {
    const place = { id: 'mini', name: 'Mini', base: OTHER, token: 'm'.repeat(64) };
    const p = await openRemote({ storage: { places: JSON.stringify([place]) }, answers: { waiting_card: { ok: null } } });
    await p.pause();
    await p.drop(0);
    await p.js(() => { window.__queued = window.quorvane.diff('c1').then(() => 'answered', (e) => e.message); });
    await p.js(() => {
      window.quorvane.places.go('mini');
      // Made while the new connection opens: it is for the new computer.
      window.__next = window.quorvane.card('c2').then(() => 'answered', (e) => e.message);
    });
    assert.equal(await p.js(() => window.__queued), LOST);
    assert.equal(await p.js(() => window.__next), 'answered');
    const cmds = (await p.frames(1)).map((f) => f.cmd);
    assert.equal(cmds[0], 'waiting_card');
    assert.ok(!cmds.includes('diff'), cmds.join(' '));
    await done(p);
  });
});

describe('pushes', () => {
  test('news reach every reply listener, an end does not, and frames of the old socket are ignored after a switch', async () => {
    const place = { id: 'mini', name: 'Mini', base: OTHER, token: 'm'.repeat(64) };
    const p = await openRemote({ storage: { places: JSON.stringify([place]) }, hold: ['diff'] });
    await p.js(() => {
      const S = window.quorvane;
      window.__heard = [];
      S.onReply((pane, news) => window.__heard.push(['reply', pane, news]));
      S.onVoice((v) => window.__heard.push(['voice', v]));
      S.onSync((d) => window.__heard.push(['sync', d]));
      window.__old = S.diff('c1').then(() => 'answered', (e) => e.message);
    });
    const news = { text: 'Hel' };
    for (const frame of [
      { ev: 'reply', data: { pane: 'p1', news } }, { ev: 'reply', data: { pane: 'p1', end: { text: 'Hello' } } },
      { ev: 'voice', data: { turn: 1, done: 'Hello', live: '', finished: false } }, { ev: 'sync', data: { chats: [], gone: ['b'] } },
    ]) await p.push(0, frame);
    assert.deepEqual(await p.js(() => window.__heard), [
      ['reply', 'p1', news], ['voice', { turn: 1, done: 'Hello', live: '', finished: false }], ['sync', { chats: [], gone: ['b'] }],
    ]);
    await p.js(() => window.quorvane.places.go('mini'));
    assert.equal(await p.js(() => window.__old), LOST, 'a call in flight fails on a switch');
    await p.until(() => window.__ws.sockets.length === 2 && window.__ws.sockets[1].readyState === 1);
    await p.js(() => { window.__heard.length = 0; });
    // The old socket is closing but still delivers what was on its way.
    await p.js(() => { const s = window.__ws.sockets[0]; s.readyState = 1; window.__ws.push(s, { ev: 'reply', data: { pane: 'p1', news: { text: 'late' } } }); });
    assert.deepEqual(await p.js(() => window.__heard), []);
    await done(p);
  });
});

describe('the phone', () => {
  test('the box is not focused by itself, and the drawer of chats opens and closes', async () => {
    const p = await openRemote({ viewport: { width: 390, height: 760 }, chats: [chat('a', 'Alpha')] });
    await p.until(() => document.querySelector('#chats .row'));
    await p.until(() => document.activeElement === document.body);
    await p.page.click('.chatsbtn');
    assert.ok(await p.js(() => document.body.classList.contains('drawer')));
    await p.page.click('#chats .row');
    assert.ok(!(await p.js(() => document.body.classList.contains('drawer'))), 'a chat picked closes the drawer');
    await p.page.click('.chatsbtn');
    await p.page.click('.farcover', { position: { x: 370, y: 400 } });
    assert.ok(!(await p.js(() => document.body.classList.contains('drawer'))), 'the cover closes it');
    await done(p);
  });

  // Every control the page draws, with its box and whether its words are cut.
  function controlsIn(selector) {
    return [...document.querySelectorAll(selector)].filter((e) => {
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden' && !e.closest('#aside');
    }).map((e) => {
      const r = e.getBoundingClientRect();
      return { what: `${e.tagName.toLowerCase()}.${e.className || e.id} "${(e.textContent || '').trim().slice(0, 24)}"`,
        left: r.left, right: r.right, cut: e.scrollWidth > e.clientWidth + 1 };
    });
  }
  const CONTROLS = 'button, input, textarea, select, a[href], [role="button"]';

  test('at 360 and 390 pixels every control is whole and inside the screen, and Stop scrolls nothing sideways', async () => {
    const running = chat('a', 'Moving the blog to the new host', [
      { role: 'user', text: 'Move it', id: 'u1' },
      { role: 'assistant', text: 'Reading the config first.', who: 'Opus 5.5', status: 'Working', since: T0, id: 'a1' },
    ], { folder: '/home/orvel/projects/blog' });
    for (const width of [360, 390]) {
      const p = await openRemote({
        viewport: { width, height: 760 },
        answers: {
          load: { ok: { ...loadAnswer({ chats: [running], folders: ['/home/orvel/projects/blog'] }), live: [['a-pane', T0]] } },
          far_list: { ok: { me: { id: 'me', name: HERE, os: 'linux' }, list: [{ id: 'mini', name: 'Mini' }] } },
          stop: { ok: null },
        },
      });
      await p.until(() => document.querySelector('#chats .row'));
      await p.page.click('.chatsbtn');
      await p.page.click('#chats .row');
      await p.until(() => document.querySelector('.pane .box .go').textContent === 'Stop' && !document.querySelector('.pane .row .workon').hidden);
      const shown = await p.js(controlsIn, CONTROLS);
      for (const c of shown) {
        assert.ok(c.left >= 0 && c.right <= width, `${width}: ${c.what} is at ${c.left}..${c.right}`);
        // Only the chat's title and the connection label may end in "…".
        if (!/ttl|where/.test(c.what)) assert.ok(!c.cut, `${width}: ${c.what} is cut`);
      }
      assert.ok(shown.some((c) => /go "Stop"/.test(c.what)) && shown.some((c) => /pick/.test(c.what)), `${width}: the box's buttons are there`);
      const title = await p.js(() => document.querySelector('#ttl').getBoundingClientRect().width);
      assert.ok(title >= 80, `${width}: the title has ${title} pixels`);

      await p.page.click('.pane .box .go');
      await p.until(() => window.__ws.frames(0).some((f) => f.cmd === 'stop'));
      const after = await p.js(() => ({
        x: window.scrollX,
        wide: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        moved: [...document.querySelectorAll('*')].filter((e) => e.scrollLeft > 0 && !e.closest('.chips')).map((e) => e.className || e.tagName),
      }));
      assert.deepEqual(after, { x: 0, wide: 0, moved: [] }, `${width}: nothing scrolls sideways after Stop`);

      // The menu of computers stays inside the screen too.
      await p.page.click('.farlink .where');
      await p.until(() => !document.querySelector('.farmenu').hidden);
      for (const c of await p.js(controlsIn, '.farmenu button')) assert.ok(c.left >= 0 && c.right <= width, `${width}: ${c.what}`);
      await done(p);
    }
  });

  test('the pairing page keeps its side margins at 360 and 390 pixels', async () => {
    for (const width of [360, 390]) {
      const context = await newPageContext(browser, { viewport: { width, height: 640 } });
      const page = await context.newPage();
      await page.goto(`${BASE}/pair#123456`);
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'name');
      const boxes = await page.evaluate(() => [...document.querySelectorAll('h1, p, input, button')].map((e) => {
        const r = e.getBoundingClientRect();
        return { what: e.id || e.tagName, left: r.left, right: r.right };
      }));
      for (const b of boxes) assert.ok(b.left >= 12 && b.right <= width - 12, `${width}: ${b.what} is at ${b.left}..${b.right}`);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
      await context.close();
    }
  });

  test('the manifest names the installed app and icons of their sizes', async () => {
    const manifest = await (await fetch(`${BASE}/manifest.webmanifest`)).json();
    assert.deepEqual([manifest.name, manifest.short_name, manifest.start_url, manifest.scope, manifest.display, manifest.theme_color],
      ['Quorvane', 'Quorvane', '/', '/', 'standalone', '#1c1c1b']);
    const icons = manifest.icons.map((i) => ({ src: i.src, sizes: i.sizes }));
    icons.push({ src: 'apple-touch-icon.png', sizes: '180x180' });
    for (const icon of icons) {
      const bytes = Buffer.from(await (await fetch(`${BASE}/${icon.src}`)).arrayBuffer());
      assert.equal(bytes.subarray(1, 4).toString(), 'PNG', icon.src);
      assert.equal(`${bytes.readUInt32BE(16)}x${bytes.readUInt32BE(20)}`, icon.sizes, icon.src);
    }
    assert.deepEqual(manifest.icons.filter((i) => i.purpose === 'maskable').map((i) => i.src), ['icon-512.png']);
  });
});

describe('what only the computer\'s windows have', () => {
  test('the kept layout, chat windows and the in-app browser never go over the socket', async () => {
    const p = await openRemote({ chats: [chat('a', 'Alpha'), chat('b', 'Beta')], answers: { keep_layout: { ok: null }, away: { ok: ['x'] } } });
    await p.until(() => document.querySelectorAll('#chats .row').length === 2);
    await p.pause();
    // Layout changes, and the Browser tab's shortcut in a chat.
    await p.page.click('#chats .row');
    await p.tick(1000);
    await p.page.focus('.pane .text');
    await p.page.keyboard.press('Control+Shift+B');
    await p.tick(1000);
    assert.equal(await p.page.locator('.wb').count(), 0, 'no Browser tab is drawn');
    const sent = async () => (await p.frames(0)).map((f) => f.cmd).filter((c) => ['keep_layout', 'save_one', 'away', 'chat_window'].includes(c) || c.startsWith('browser'));
    assert.deepEqual(await sent(), []);
    const got = await p.js(() => {
      const S = window.quorvane;
      const said = (x) => x.then((v) => ['ok', v === undefined ? 'nothing' : v], (e) => ['failed', e.message]);
      return Promise.all([said(S.keepLayout({ cols: [] })), said(S.saveOne({ id: 'a' })), said(S.away()), said(S.chatWindow('k', 'Alpha', {}))]);
    });
    assert.deepEqual(got, [
      ['ok', 'nothing'], ['ok', 'nothing'], ['ok', []],
      ['failed', 'Only on the computer. Keys, limits and these settings never leave your computer.'],
    ]);
    assert.deepEqual(await sent(), []);
    await done(p);
  });

  test('the yes-or-cancel question is the page\'s own, as in the windows', async () => {
    const p = await openRemote();
    for (const [button, want] of [['.yes', true], ['button:not(.yes)', false]]) {
      await p.js(() => { window.__sure = window.quorvane.confirm('Delete this chat?', 'Alpha goes.', 'Delete'); });
      assert.deepEqual(await p.page.locator('dialog.ask b, dialog.ask p, dialog.ask button').allInnerTexts(), ['Delete this chat?', 'Alpha goes.', 'Delete', 'Cancel']);
      await p.page.click(`dialog.ask ${button}`);
      assert.equal(await p.js(() => window.__sure), want);
      assert.equal(await p.page.locator('dialog.ask').count(), 0);
    }
    await done(p);
  });
});

describe('computers', () => {
  test('adding a computer with the address of a stored one replaces it and switches to it', async () => {
    const old = { id: 'old', name: 'Old mini', base: OTHER, token: 'o'.repeat(64) };
    const p = await openRemote({ storage: { places: JSON.stringify([old]) } });
    p.server.pair = { status: 200, body: { ok: true, name: 'Mini', token: 'n'.repeat(64) } };
    await p.page.click('.farlink .where');
    await p.page.waitForSelector('.farmenu .place.now');
    assert.deepEqual(await p.page.locator('.farmenu .place .name').allInnerTexts(), [HERE, 'Old mini']);
    await p.until(() => [...document.querySelectorAll('.farmenu .place small')].every((s) => s.textContent !== 'Checking…'));
    assert.deepEqual(await p.page.locator('.farmenu .place small').allInnerTexts(), [`On · ${new URL(BASE).host}`, 'On · 127.0.0.1:9']);
    assert.equal(p.server.pings.find((x) => x.url.startsWith(OTHER)).auth, `Bearer ${old.token}`);
    await p.page.click('.farmenu .addplace');
    await p.page.fill('.addform input[aria-label="Its address"]', '  127.0.0.1:9// ');
    await p.page.fill('.addform input[aria-label="Its 6 digit code"]', '123456');
    await p.page.click('.addform button');
    await p.until(() => window.__ws.sockets.length === 2);
    assert.deepEqual(p.server.pairs.map((x) => x.body), [{ code: '123456', name: 'Phone', keep: true }]);
    const places = JSON.parse(await p.js(() => localStorage.getItem('places')));
    assert.deepEqual(places.map((x) => [x.name, x.base, x.token]), [['Mini', OTHER, 'n'.repeat(64)]]);
    assert.equal(await p.js(() => localStorage.getItem('place')), places[0].id);
    const [, next] = await p.sockets();
    assert.deepEqual([next.url, next.offered], ['ws://127.0.0.1:9/ws', ['quorvane', 'n'.repeat(64)]]);
    // The new computer's chats come in as a catch-up.
    await p.until(() => window.__ws.frames(1).some((f) => f.cmd === 'load'));
    await p.until(() => document.querySelector('.farlink .words').textContent === 'Connected to Mini');
    await done(p);
  });

  test('adding a computer that refuses or does not answer says why', async () => {
    const p = await openRemote();
    const cases = [
      { pair: null, want: 'That computer is not answering. Is Quorvane open there, with its switch on the Devices page on?' },
      { pair: { status: 403, body: { error: 'That code is wrong.' } }, want: 'That code is wrong.' },
      { pair: { status: 500, type: 'text/plain', text: 'broken' }, want: 'That did not work' },
      { pair: { status: 200, body: { ok: true } }, want: 'That did not work' },
    ];
    for (const c of cases) {
      p.server.pair = c.pair;
      const got = await p.js((b) => window.quorvane.places.add(b, '123456', 'Phone').then(() => 'added', (e) => e.message), OTHER);
      assert.equal(got, c.want);
    }
    assert.equal(await p.js(() => localStorage.getItem('places')), null);
    await done(p);
  });
});

describe('files of the device', () => {
  test('a picture up to 8,000,000 bytes is sent; a larger one, a large text or a binary file is refused', async () => {
    const record = { path: '/data/pictures/p1.gif', name: 'Pasted picture', mime: 'image/gif' };
    const p = await openRemote({ answers: { pasted: { ok: record } } });
    const got = await p.js(() => {
      const file = (name, size, type, fill) => new File([new Uint8Array(size).fill(fill)], name, { type });
      return window.quorvane.dropped([
        file('exact.gif', 8000000, 'image/gif', 71),
        file('big.gif', 8000001, 'image/gif', 71),
        file('notes.txt', 1000001, 'text/plain', 97),
        file('tool.bin', 10, 'application/octet-stream', 0),
        new File(['héllo'], 'hello.md', { type: 'text/markdown' }),
      ]);
    });
    assert.deepEqual(got, [
      { ...record, name: 'exact.gif' },
      { name: 'big.gif', problem: 'big.gif is over 8 MB' },
      { name: 'notes.txt', problem: 'notes.txt is over 1 MB. This version takes text files up to 1 MB.' },
      { name: 'tool.bin', problem: 'tool.bin is not a text file or a picture' },
      { name: 'hello.md', text: 'héllo' },
    ]);
    const sent = await p.js(() => window.__ws.frames(0).filter((f) => f.cmd === 'pasted').map((f) => {
      const raw = atob(f.args.data);
      return { mime: f.args.mime, size: raw.length, first: raw.charCodeAt(0), last: raw.charCodeAt(raw.length - 1) };
    }));
    assert.deepEqual(sent, [{ mime: 'image/gif', size: 8000000, first: 71, last: 71 }]);
    await done(p);
  });

  test('a picture the computer refuses becomes its problem; a picture is fetched as bytes', async () => {
    const p = await openRemote({ answers: { pasted: { err: 'That picture cannot be used' }, picture: { ok: btoa('\x89PNG') } } });
    const got = await p.js(async () => {
      const [one] = await window.quorvane.dropped([new File(['x'], 'a.png', { type: 'image/png' })]);
      const bytes = await window.quorvane.picture('/data/pictures/p1.png');
      return { one, bytes: Array.from(bytes) };
    });
    assert.deepEqual(got, { one: { name: 'a.png', problem: 'That picture cannot be used' }, bytes: [0x89, 0x50, 0x4e, 0x47] });
    await done(p);
  });
});

describe('saving a picture', () => {
  test('the picture is downloaded on the device under a clean name with its path\'s extension', async () => {
    const p = await openRemote({ answers: { picture: { ok: btoa('GIF89a') } } });
    const cases = [
      ['Cat:big//pic!', '/data/pictures/p1.webp', 'Cat big pic.webp'],
      ['naïve_plan - 2', '/data/pictures/p2.png', 'na ve_plan - 2.png'],
      ['***', '/data/pictures/p3.gif', 'Picture.gif'],
      ['', '/data/pictures/p4.jpeg', 'Picture.jpeg'],
    ];
    for (const [name, path, file] of cases) {
      const [download, said] = await Promise.all([
        p.page.waitForEvent('download', { timeout: WAIT_MS }),
        p.js(([n, a]) => window.quorvane.savePicture(a, n), [name, path]),
      ]);
      assert.equal(said, `${file} on this device`, name);
      assert.equal(download.suggestedFilename(), file, name);
    }
    const asked = (await p.frames(0)).filter((f) => f.cmd === 'picture').map((f) => f.args.path);
    assert.deepEqual(asked, cases.map((c) => c[1]));
    await done(p);
  });
});

describe('voice typing', () => {
  test('on an http page the microphone button never opens the microphone', async () => {
    const p = await openRemote();
    await p.page.click('.pane .box button.mic');
    await p.until(() => [...document.querySelectorAll('.pane .bad')].some((n) => n.textContent.startsWith('Voice typing on this device')));
    assert.equal(await p.page.locator('.pane .bad').first().innerText(),
      'Voice typing on this device needs the https address. On that computer, open Devices and use the https address it shows.');
    assert.equal(await p.js(() => window.__mics), 0);
    assert.ok(!(await p.frames(0)).some((f) => f.cmd === 'voice_start'));
    await done(p);
  });
});

describe('the service worker', () => {
  // sw.js run on its own, with the worker's globals: its origin, a cache and the network.
  function worker(network) {
    const handlers = {};
    const store = new Map();
    const cache = { put: async (req, res) => { store.set(req.url, res); } };
    const self = {
      location: new URL('https://phone.tail5e2a.ts.net/sw.js'),
      addEventListener: (name, fn) => { handlers[name] = fn; },
      skipWaiting() {},
      clients: { claim: async () => {} },
    };
    const context = vm.createContext({
      self, URL, Response, Request,
      fetch: network,
      caches: { open: async () => cache, match: async (req) => store.get(req.url) },
    });
    vm.runInContext(readFileSync(new URL('../../ui/sw.js', import.meta.url), 'utf8'), context);
    return {
      store,
      async ask(url, method = 'GET') {
        let answer = null;
        handlers.fetch({ request: new Request(url, { method }), respondWith: (p) => { answer = p; } });
        return answer ? await answer : null;
      },
    };
  }

  test('it answers only its own plain GETs, network first, and never /ws, /ping, /pair or a query', async () => {
    let online = true;
    const sw = worker(async (req) => {
      if (!online) throw new TypeError('offline');
      // As the browser's answer to a request of the worker's own origin.
      return Object.defineProperty(new Response(`fresh ${new URL(req.url).pathname}`, { status: 200 }), 'type', { value: 'basic' });
    });
    const base = 'https://phone.tail5e2a.ts.net';
    for (const [url, method] of [[`${base}/ws`, 'GET'], [`${base}/ping`, 'GET'], [`${base}/pair`, 'GET'], [`${base}/app.js?v=2`, 'GET'],
      [`${base}/app.js`, 'POST'], ['https://other.tail5e2a.ts.net/app.js', 'GET']]) {
      assert.equal(await sw.ask(url, method), null, `${method} ${url}`);
    }
    assert.equal(await (await sw.ask(`${base}/app.js`)).text(), 'fresh /app.js');
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual([...sw.store.keys()], [`${base}/app.js`]);
    online = false;
    assert.equal(await (await sw.ask(`${base}/app.js`)).text(), 'fresh /app.js', 'the kept copy while the computer is off');
    assert.equal((await sw.ask(`${base}/style.css`)).type, 'error');
  });
});
