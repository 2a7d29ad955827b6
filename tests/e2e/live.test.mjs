// The live chat mirror. On the computer: deltas to `remote_sync` while the
// device server serves, the forced delta when it turns on and when a device
// joins, a device's message answered on "run", "stop", and a device's delta
// from `remote-chats` merged in. On a device (its real bridge over a fake
// socket): the answer written on the computer followed from `live` and
// `reply`, the longer copy kept, the mirror ended within one delta, `run` for
// Send, a message whose `run` was lost handed over again, an open chat
// scrolled to the question when a mirror starts, and chats dropped by `gone`
// and a full catch-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, newPageContext, openPage, done, chat, said, answered, loadAnswer, installFakeSocket, BASE, GROUPS, T0, WAIT_MS, LOAD_MS } from './harness.mjs';

const browser = useBrowser();
const BOX = '.pane.here .text';
const GO = '.pane.here .go';

function rows(p) { return p.js(() => [...document.querySelectorAll('#chats .row[data-chat]')].map((r) => r.dataset.chat)); }
function lastWords(p) { return p.js(() => { const w = [...document.querySelectorAll('.pane.here .msg .words')]; return w.length ? w[w.length - 1].textContent : ''; }); }
// The chat as the page saves and sends it.
function shaped(c) { return JSON.parse(JSON.stringify(c)); }
async function deltas(p, name) { return (await p.calls(name)).map((a) => a.delta); }

// ---- The computer ------------------------------------------------------------

async function computer(options = {}) {
  const answers = { remote_state: { serving: true, on: true }, ...(options.answers || {}) };
  const p = await openPage(browser, { ...options, answers });
  await p.waitCall('remote_state');
  return p;
}

test('the computer sends what changed while it serves, and every chat once when it turns on', async () => {
  const list = [chat('c1', 'One', [said('Hi')]), chat('c2', 'Two')];
  const p = await computer({ answers: { load: loadAnswer({ chats: list }) } });
  // What the server serves at first is never sent back.
  await p.js(() => saveNow());
  await p.waitCall('save');
  assert.deepEqual(await p.calls('remote_sync'), []);

  await p.js(() => { chats[1].title = 'Two, renamed'; return saveNow(); });
  const renamed = shaped({ ...list[1], title: 'Two, renamed' });
  assert.deepEqual(await deltas(p, 'remote_sync'), [{ chats: [renamed], gone: [] }]);
  await p.js(() => { chats.reverse(); return saveNow(); });
  await p.js(() => { chats.splice(0, 1); return saveNow(); });
  assert.deepEqual((await deltas(p, 'remote_sync')).slice(1), [
    { chats: [], gone: [], order: ['c2', 'c1'] },
    { chats: [], gone: ['c2'], order: ['c1'] },
  ]);

  // Switched off, changes stay here; back on, every chat goes out once with `live`.
  await p.emit('remote', { what: 'state', serving: false }, 'main');
  await p.js(() => { chats[0].title = 'One, offline'; return saveNow(); });
  assert.equal((await p.calls('remote_sync')).length, 3);
  // The event reaches the main window only.
  await p.emit('remote', { what: 'state', serving: true });
  assert.equal((await p.calls('remote_sync')).length, 3);
  await p.emit('remote', { what: 'state', serving: true }, 'main');
  const [, , , on] = await p.waitCall('remote_sync', 4);
  assert.deepEqual(on.delta, { chats: [shaped({ ...list[0], title: 'One, offline' })], gone: [], order: ['c1'], live: [] });
  // A second "on" sends nothing new.
  await p.emit('remote', { what: 'state', serving: true }, 'main');
  await p.js(() => saveNow());
  assert.equal((await p.calls('remote_sync')).length, 4);
  await done(p);

  // Off at load: nothing is sent until it turns on.
  const off = await computer({ answers: { load: loadAnswer({ chats: list }), remote_state: { serving: false, on: false } } });
  await off.js(() => { chats[0].title = 'Changed'; return saveNow(); });
  await off.waitCall('save');
  assert.deepEqual(await off.calls('remote_sync'), []);
  await done(off);
});

test('an answer on the computer reaches devices at its start, on "joined" and at its end; "run" and "stop" come from a device', async () => {
  const p = await computer({ answers: { load: loadAnswer({ chats: [chat('c1', 'One', [said('Hi'), answered('Hello')]), chat('c2', 'Two')] }) } });
  // A device's "run": its chat comes first as remote-chats, then the request.
  const fromPhone = chat('c1', 'One', [said('Hi'), answered('Hello'), said('From the phone')]);
  await p.emit('remote-chats', { chats: [fromPhone] }, 'main');
  await p.emit('remote', { what: 'run', chat: 'c1', useKey: true }, 'main');
  const [ask] = await p.waitCall('ask');
  assert.equal(ask.pane, 'c1-pane');
  assert.equal(ask.useKey, true);
  assert.equal(ask.messages[ask.messages.length - 1].text, 'From the phone');
  // Started: the chat with its answer under way, and the pane in `live`.
  const started = (await deltas(p, 'remote_sync')).find((d) => d.live && d.live.length);
  assert.ok(started, 'the start is sent');
  assert.deepEqual(started.live.map((x) => x[0]), ['c1-pane']);
  assert.equal(typeof started.live[0][1], 'number');
  const writing = started.chats.find((c) => c.id === 'c1').panes[0].messages;
  assert.equal(writing.length, 4);
  assert.equal(writing[3].role, 'assistant');
  assert.equal(typeof writing[3].status, 'string');

  // A second "run" while it answers, and one of a chat that is not here, start nothing.
  await p.emit('remote', { what: 'run', chat: 'c1', useKey: false }, 'main');
  await p.emit('remote', { what: 'run', chat: 'nowhere' }, 'main');
  assert.equal((await p.calls('ask')).length, 1);

  // A device that joins gets the words written so far, and `live` even unchanged.
  await p.emit('reply', { pane: 'c1-pane', news: { text: 'Written so far' } });
  const before = (await p.calls('remote_sync')).length;
  await p.emit('remote', { what: 'joined' }, 'main');
  // The delayed save of the words may hand them over first, in a delta of its own without `live`.
  const since = async () => (await deltas(p, 'remote_sync')).slice(before);
  let joined;
  for (const until = Date.now() + 5000; !joined && Date.now() < until; await new Promise((r) => setTimeout(r, 50)))
    joined = (await since()).find((d) => d.live);
  assert.ok(joined, 'the device that joined is sent the list');
  assert.deepEqual(joined.live, started.live);
  const sentChat = (await since()).flatMap((d) => d.chats || []).filter((c) => c.id === 'c1').pop();
  assert.equal(sentChat.panes[0].messages[3].text, 'Written so far');

  // "stop" of a pane that answers stops it; of one that does not, nothing.
  await p.emit('remote', { what: 'stop', pane: 'c2-pane' }, 'main');
  await p.emit('remote', { what: 'stop', pane: 'c1-pane' }, 'main');
  assert.deepEqual(await p.waitCall('stop'), [{ pane: 'c1-pane' }]);

  // The end goes out at once, not with the delayed save, and the pane is gone from `live`.
  await p.pause();
  const ended = (await p.calls('remote_sync')).length;
  await p.emit('reply', { pane: 'c1-pane', end: { text: 'Written so far, and stopped', error: 'Stopped' } });
  const end = (await p.waitCall('remote_sync', ended + 1))[ended].delta;
  assert.deepEqual(end.live, []);
  const final = end.chats.find((c) => c.id === 'c1').panes[0].messages[3];
  assert.equal(final.error, 'Stopped');
  assert.equal(final.status, undefined);
  await done(p);
});

test('a device delta from remote-chats is merged, saved and not sent back; a chat answering here keeps its own copy', async () => {
  const list = [chat('c1', 'One', [said('Hi')]), chat('c2', 'Two'), chat('c3', 'Three')];
  const p = await computer({ answers: { load: loadAnswer({ chats: list }) } });
  await p.page.click('#chats .row[data-chat="c2"]');
  const phoneTwo = chat('c2', 'Two on the phone', [said('Asked on the phone')]);
  await p.emit('remote-chats', { chats: [phoneTwo, chat('c4', 'Four'), { title: 'no id' }, { id: 'c9', panes: [] }, { id: 'c8', panes: [null] }], gone: ['c3', 5], order: ['c1', 'c2', 'c4'] }, 'main');
  await p.until(() => document.querySelector('.pane.here .name').textContent === 'Two on the phone');
  assert.equal(await lastWords(p), 'Asked on the phone');
  assert.deepEqual(await rows(p), ['c1', 'c2', 'c4']);
  const [saved] = await p.waitCall('save');
  assert.deepEqual(saved.chats.map((c) => c.id), ['c1', 'c2', 'c4']);
  assert.equal(saved.chats[1].title, 'Two on the phone');
  // What came from a device is what the devices have.
  assert.deepEqual(await p.calls('remote_sync'), []);

  // The same copy again, a gone chat that is not here and the same order change nothing and save nothing new.
  await p.pause();
  await p.emit('remote-chats', { chats: [phoneTwo], gone: ['c3'], order: ['c1', 'c2', 'c4'] }, 'main');
  await p.tick(5000);
  assert.deepEqual(await rows(p), ['c1', 'c2', 'c4']);
  assert.equal((await p.calls('save')).length, 1);
  assert.deepEqual(await p.calls('remote_sync'), []);

  // While this window answers c1, a device's copy and its delete of c1 are ignored.
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.fill(BOX, 'Go on');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');
  await p.emit('remote-chats', { chats: [chat('c1', 'One from a phone')], gone: ['c1'] }, 'main');
  assert.deepEqual(await rows(p), ['c1', 'c2', 'c4']);
  assert.equal(await p.js(() => chats[0].title), 'One');
  assert.equal(await p.js(() => chats[0].panes[0].messages.length), 3);
  // At its end c1 goes out whole, since the device's delete took it from what was sent.
  const before = (await p.calls('remote_sync')).length;
  await p.emit('reply', { pane: 'c1-pane', end: { text: 'Done' } });
  const end = (await p.waitCall('remote_sync', before + 1))[before].delta;
  assert.deepEqual(end.chats.map((c) => [c.id, c.title]), [['c1', 'One']]);
  assert.deepEqual(end.live, []);
  await done(p);
});

test('a chat mended at load, its answer cut off by a quit, goes to the devices that were served it as saved', async () => {
  const card = { id: 'k1', state: 'waiting', act: 'edit', file: 'notes.txt' };
  const cut = chat('c1', 'One', [said('Hi'), { role: 'assistant', text: 'Half', who: 'Opus 5.5', status: 'Writing', since: T0, id: 'a-cut', changes: [card] }]);
  const p = await computer({ answers: { load: loadAnswer({ chats: [cut, chat('c2', 'Two')] }) } });
  const [mended] = await p.waitCall('remote_sync');
  assert.deepEqual(mended.delta.chats.map((c) => c.id), ['c1']);
  const m = mended.delta.chats[0].panes[0].messages[1];
  assert.deepEqual([m.error, m.status === undefined, m.changes[0].state], ['Stopped', true, 'refused']);
  await done(p);
});

test('a device that joins is sent the chats written here as they are now, though they went out before', async () => {
  const p = await computer({ answers: { load: loadAnswer({ chats: [chat('c1', 'One', [said('Hi')]), chat('c2', 'Two')] }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.fill(BOX, 'Go on');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');
  await p.pause();
  const before = (await p.calls('remote_sync')).length;
  await p.emit('remote', { what: 'joined' }, 'main');
  await p.waitCall('remote_sync', before + 1);
  const joined = (await deltas(p, 'remote_sync')).slice(before).find((d) => d.live);
  assert.ok(joined, 'the device that joined is sent a delta with live');
  // The chat being written goes along whole; the one at rest, unchanged, does not.
  assert.deepEqual(joined.chats.map((c) => c.id), ['c1']);
  assert.equal(joined.chats[0].panes[0].messages.length, 3);
  assert.deepEqual(joined.live.map((x) => x[0]), ['c1-pane']);
  await done(p);
});

test('a device delta that claims to be whole or brings card lines changes nothing on the computer', async () => {
  const list = [chat('c1', 'One', [said('Hi')]), chat('c2', 'Two')];
  const p = await computer({ answers: { load: loadAnswer({ chats: list }) } });
  await p.js(() => { window.shownDiffs = { k1: ['+the change the user sees'] }; });
  await p.pause();
  await p.emit('remote-chats', { chats: [], full: true }, 'main');
  await p.emit('remote-chats', { waiting: [{ id: 'k1', diff: ['+another change'] }] }, 'main');
  await p.tick(5000);
  assert.deepEqual(await rows(p), ['c1', 'c2']);
  assert.deepEqual(await p.js(() => window.shownDiffs), { k1: ['+the change the user sees'] });
  assert.deepEqual(await p.calls('save'), []);
  await done(p);
});

// ---- A device ----------------------------------------------------------------

const LOST = 'The connection to your computer was lost. Try again.';
const UNKNOWN = 'Quorvane on the computer does not know that. Update Quorvane on the computer.';

function deviceLoad({ chats = [], live = [], waiting = [] } = {}) {
  return { chats, live, waiting, settings: { last: null }, models: GROUPS, claudeKey: false, folders: [], shelf: {} };
}

// The remote page on its real bridge, over the harness's fake socket: the
// calls are the socket's frames, the pushes {ev, data} frames. `answers` and
// `fails` map commands to their answers and failure texts.
async function device(options = {}) {
  const context = await newPageContext(browser, { viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`); });
  page.route(/\/ping$/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, name: 'Home', secure: false }) }));
  const answers = { models: { ok: GROUPS }, routes: { ok: [] }, profile: { ok: { name: 'orvel', quiet: true } }, macs: { ok: [] }, sync: { ok: null }, stop: { ok: null } };
  for (const [cmd, value] of Object.entries(options.answers || {})) answers[cmd] = { ok: value };
  for (const [cmd, text] of Object.entries(options.fails || {})) answers[cmd] = { err: text };
  await page.clock.install({ time: T0 });
  await page.addInitScript(installFakeSocket, { answers, hold: options.hold || [], unknown: UNKNOWN });
  await page.goto(`${BASE}/remote`);
  await page.waitForFunction(() => document.querySelector('.pane .text') && document.body.classList.contains('far'), null, { timeout: LOAD_MS });
  const frames = () => page.evaluate(() => window.__ws.sockets.flatMap((s) => s.frames));
  const p = {
    page,
    problems,
    async calls(name) { return (await frames()).filter((f) => f.cmd === name).map((f) => f.args); },
    async waitCall(name, count = 1) {
      await page.waitForFunction(([n, c]) => window.__ws.sockets.flatMap((s) => s.frames).filter((f) => f.cmd === n).length >= c, [name, count], { timeout: WAIT_MS });
      return p.calls(name);
    },
    // A push of the computer: `sync` a delta, `reply` the news of an answer.
    async emit(ev, data) { await page.evaluate(([e, d]) => { const s = window.__ws.sockets; window.__ws.push(s[s.length - 1], { ev: e, data: d }); }, [ev, data]); },
    // The socket ends, as when the phone sleeps.
    async drop() { await page.evaluate(() => window.__ws.drop(window.__ws.sockets[window.__ws.sockets.length - 1])); },
    frames: (i) => page.evaluate((n) => window.__ws.frames(n), i),
    until: (fn, arg) => page.waitForFunction(fn, arg, { timeout: WAIT_MS }),
    js: (fn, arg) => page.evaluate(fn, arg),
    async pause() { await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000); },
    tick: (ms) => page.clock.runFor(ms),
    close: () => context.close(),
  };
  await p.until(() => window.__ws.sockets.length === 1 && window.__ws.sockets[0].frames.some((f) => f.cmd === 'load'));
  return p;
}

const writingNow = (text, extra = {}) => ({ role: 'assistant', text, who: 'Opus 5.5', status: 'Writing', since: T0, id: 'a-live', ...extra });

test('a device follows an answer written on the computer and keeps the longer copy until a delta ends it', async () => {
  const asked = said('Write it');
  const list = [chat('d1', 'Live one', [asked, writingNow('Words so far')]), chat('d2', 'Quiet', [said('Old'), writingNow('Cut off')])];
  const waiting = [{ id: 'k1', file: 'a.txt', act: 'edit', state: 'waiting', diff: [{ t: '+', s: 'new line' }] }];
  const p = await device({ answers: { load: deviceLoad({ chats: list, live: [['d1-pane', T0 - 4000]], waiting }) } });
  await p.page.click('#chats .row[data-chat="d1"]');
  // The answer still being written shows as written so far, with Stop.
  await p.until(() => document.querySelector('.pane.here .go').textContent === 'Stop');
  assert.equal(await lastWords(p), 'Words so far');
  assert.deepEqual(await p.js(() => window.shownDiffs.k1), waiting[0].diff);
  // A chat that is not live was stopped as any loaded chat is.
  assert.equal(await p.js(() => chats.find((c) => c.id === 'd2').panes[0].messages[1].error), 'Stopped');

  // Words of `reply` join it; a shorter copy from the computer does not take them away.
  await p.emit('reply', { pane: 'd1-pane', news: { text: ', and more' } });
  await p.until(() => [...document.querySelectorAll('.pane.here .msg .words')].pop().textContent === 'Words so far, and more');
  const live = [['d1-pane', T0 - 4000]];
  await p.emit('sync', { chats: [chat('d1', 'Live one', [asked, writingNow('Words so')])], gone: [], live });
  assert.equal(await lastWords(p), 'Words so far, and more');
  await p.emit('sync', { chats: [chat('d1', 'Live one', [asked, writingNow('Words so far, and more, and still more')])], gone: [], live });
  await p.until(() => [...document.querySelectorAll('.pane.here .msg .words')].pop().textContent === 'Words so far, and more, and still more');
  await p.emit('reply', { pane: 'd1-pane', news: { text: '!' } });
  await p.until(() => [...document.querySelectorAll('.pane.here .msg .words')].pop().textContent === 'Words so far, and more, and still more!');

  // While mirrored, the chat is never sent to the computer.
  await p.js(() => { chats.forEach((c) => { c.title += ' (seen)'; }); return saveNow(); });
  const [sent] = await p.waitCall('sync');
  assert.deepEqual(sent.delta.chats.map((c) => c.id), ['d2']);
  assert.equal(sent.delta.live, undefined);

  // The computer's end: the final copy and a `live` without the pane, in one delta.
  const final = answered('The whole answer.', { id: 'a-live', secs: 9 });
  await p.emit('sync', { chats: [chat('d1', 'Live one', [asked, final])], gone: [], live: [] });
  await p.until(() => document.querySelector('.pane.here .go').textContent === 'Send');
  assert.equal(await lastWords(p), 'The whole answer.');
  assert.deepEqual(await p.js(() => Object.keys(busy)), []);
  await done(p);

  // A `live` alone ends a mirror too, and an answer that starts later is followed.
  const q = await device({ answers: { load: deviceLoad({ chats: [chat('d1', 'Live one', [asked, writingNow('Begun')])], live: [['d1-pane', T0]] }) } });
  await q.until(() => typeof busy['d1-pane'] === 'object');
  await q.emit('sync', { chats: [], gone: [], live: [] });
  await q.until(() => !busy['d1-pane']);
  await q.emit('sync', { chats: [chat('d1', 'Live one', [asked, answered('Begun'), said('Again'), writingNow('')])], gone: [], live: [['d1-pane', T0 + 500]] });
  await q.until(() => busy['d1-pane'] && busy['d1-pane'].mirror === true && busy['d1-pane'].t0 === Date.UTC(2031, 0, 6, 9, 0, 0) + 500);
  assert.equal(await q.js(() => busy['d1-pane'].pin.text), 'Again');
  await done(q);
});

test('Send on a device asks the computer with run; the chat is not sent again; a failure shows in the chat', async () => {
  const list = [chat('d1', 'One', [said('Hi'), answered('Hello')]), chat('d2', 'Two')];
  const p = await device({ answers: { load: deviceLoad({ chats: list }), run: null } });
  await p.page.click('#chats .row[data-chat="d2"]');
  await p.page.fill(BOX, 'From my phone');
  await p.page.keyboard.press('Enter');
  const [run] = await p.waitCall('run');
  assert.equal(run.useKey, false);
  assert.equal(run.chat.id, 'd2');
  assert.deepEqual(run.chat.panes[0].messages.map((m) => [m.role, m.text]), [['user', 'From my phone']]);
  // The message shows at once; the answer comes from the computer.
  assert.equal(await lastWords(p), 'From my phone');
  assert.equal(await p.js(() => Object.keys(busy).length), 0);
  // The save that follows sends only the new order, never the chat itself.
  await p.js(() => saveNow());
  const [order] = await p.waitCall('sync');
  assert.deepEqual(order.delta, { chats: [], gone: [], order: ['d2', 'd1'] });

  // An answer on the computer in this chat: Send does nothing meanwhile.
  await p.emit('sync', { chats: [chat('d2', 'Two', [said('From my phone'), writingNow('On it')])], gone: [], live: [['d2-pane', T0]] });
  await p.until(() => document.querySelector('.pane.here .go').textContent === 'Stop');
  await p.js(() => window.answer(chats.find((c) => c.id === 'd2'), true));
  assert.equal((await p.calls('run')).length, 1);
  // Its Stop goes to the computer.
  await p.page.click(GO);
  assert.deepEqual(await p.waitCall('stop'), [{ pane: 'd2-pane' }]);
  await done(p);

  const refused = await device({ answers: { load: deviceLoad({ chats: list }) }, fails: { run: 'That chat is not complete' } });
  await refused.page.click('#chats .row[data-chat="d1"]');
  await refused.page.fill(BOX, 'Once more');
  await refused.page.keyboard.press('Enter');
  await refused.until(() => [...document.querySelectorAll('.pane.here .bad')].some((n) => n.textContent === 'That chat is not complete'));
  await done(refused);
});

test('a run lost with the connection hands the message over again, ahead of the catch-up', async () => {
  const p = await device({ answers: { load: deviceLoad({ chats: [chat('d1', 'One', [said('Hi'), answered('Hello')])] }) }, hold: ['run'] });
  await p.page.click('#chats .row[data-chat="d1"]');
  await p.page.fill(BOX, 'Sent as it dropped');
  await p.page.keyboard.press('Enter');
  await p.waitCall('run');
  await p.pause();
  await p.drop();
  await p.until((t) => [...document.querySelectorAll('.pane.here .bad')].some((n) => n.textContent === t), LOST);
  await p.tick(1000);
  await p.until(() => window.__ws.sockets.length === 2 && window.__ws.frames(1).some((f) => f.cmd === 'load'));
  const cmds = (await p.frames(1)).map((f) => f.cmd);
  assert.ok(cmds.includes('sync') && cmds.indexOf('sync') < cmds.indexOf('load'), cmds.join(' '));
  const [handed] = (await p.frames(1)).filter((f) => f.cmd === 'sync').map((f) => f.args.delta);
  const d1 = handed.chats.find((c) => c.id === 'd1');
  assert.deepEqual(d1.panes[0].messages.map((m) => m.text), ['Hi', 'Hello', 'Sent as it dropped']);
  await done(p);
});

test('an answer that starts on the computer scrolls an open chat on a device to the question', async () => {
  const older = [];
  for (let i = 0; i < 12; i += 1) older.push(said(`Question ${i} ${'and more words '.repeat(30)}`), answered(`Answer ${i} ${'with more words '.repeat(30)}`));
  const p = await device({ answers: { load: deviceLoad({ chats: [chat('d1', 'Long', older)] }) } });
  await p.page.click('#chats .row[data-chat="d1"]');
  // The user reads from the top.
  await p.js(() => { view.log.scrollTop = 0; });
  const asked = said('Asked on the computer');
  await p.emit('sync', { chats: [chat('d1', 'Long', [...older, asked, writingNow('')])], gone: [], live: [['d1-pane', T0]] });
  await p.until(() => busy['d1-pane'] && busy['d1-pane'].mirror === true);
  assert.equal(await p.js(() => view.pin.text), asked.text);
  // The question sits at the top of the view, held there.
  await p.until(() => {
    const el = view.shownAs.get(view.pin);
    const top = el.getBoundingClientRect().top - view.log.getBoundingClientRect().top;
    return view.log.scrollTop > 0 && view.held === true && top >= 0 && top < 40;
  });
  await done(p);
});

test('a device that loaded an answer as cut off follows it again once the computer sends it with live', async () => {
  const card = { id: 'k1', state: 'waiting', act: 'edit', file: 'notes.txt' };
  const writing = chat('d1', 'One', [said('Change it'), writingNow('Changing', { changes: [card] })]);
  // A view rebuilt since the answer began lists no answer in `live`.
  const p = await device({ answers: { load: deviceLoad({ chats: [writing], live: [] }) } });
  await p.until(() => chats.length === 1 && chats[0].panes[0].messages[1].error === 'Stopped');
  await p.emit('sync', { chats: [writing], live: [['d1-pane', T0]] });
  assert.equal(await p.js(() => !!(busy['d1-pane'] && busy['d1-pane'].mirror)), true);
  assert.deepEqual(await p.js(() => { const m = chats[0].panes[0].messages[1]; return [m.error === undefined, m.changes[0].state]; }), [true, 'waiting']);
  await done(p);
});

test('gone and a full catch-up drop chats on a device, and end their mirrors', async () => {
  const list = [chat('d1', 'One'), chat('d2', 'Two'), chat('d3', 'Three', [said('Q'), writingNow('Half')])];
  const p = await device({ answers: { load: deviceLoad({ chats: list, live: [['d3-pane', T0]] }) } });
  await p.page.click('#chats .row[data-chat="d2"]');
  await p.emit('sync', { chats: [], gone: ['d2', 7] });
  await p.until(() => !document.querySelector('#chats .row[data-chat="d2"]'));
  assert.notEqual(await p.js(() => view.chat.id), 'd2');
  assert.deepEqual(await rows(p), ['d1', 'd3']);
  assert.equal(await p.js(() => !!busy['d3-pane']), true);

  // A push that says it is whole drops nothing: only this page's own catch-up may.
  await p.emit('sync', { chats: [chat('d1', 'One')], full: true, waiting: [{ id: 'k9', diff: ['+x'] }] });
  assert.deepEqual(await rows(p), ['d1', 'd3']);
  assert.equal(await p.js(() => !!(window.shownDiffs && window.shownDiffs.k9)), false);

  // A catch-up after a reconnection lists every chat: one missing from it is gone, its mirror too.
  const d4 = chat('d4', 'Four, made meanwhile');
  await p.js((d) => { window.__ws.answers.load = { ok: d }; }, deviceLoad({ chats: [d4, chat('d1', 'One')] }));
  await p.pause();
  await p.drop();
  await p.tick(1000);
  await p.until(() => !document.querySelector('#chats .row[data-chat="d3"]'));
  assert.deepEqual(await rows(p), ['d4', 'd1']);
  assert.deepEqual(await p.js(() => Object.keys(busy)), []);
  // What came is what the computer has: nothing goes back.
  await p.js(() => saveNow());
  assert.deepEqual(await p.calls('sync'), []);
  await done(p);
});
