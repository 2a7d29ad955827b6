// Sync in the page: message ids as the backend makes them, the mark of an
// answer running here, chats answering on another device held read-only,
// chats that came from other devices merged in, the Devices page with its
// switches, pairing panel and folder boxes, and "Sync this folder".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer, BASE, T0, WAIT_MS } from './harness.mjs';

const browser = useBrowser();
const BOX = '.pane.here .text';
const ME = { name: 'workbench', addr: 'workbench.tail5e2a.ts.net' };
const MARKUP = '<img src=x onerror="window.__hit=1">Den';

function syncState(extra = {}) {
  return { me: { ...ME }, peers: [], folders: [], kept: [], brain: false, running: false, busy: {}, total: { files: 0, bytes: 0 }, ...extra };
}
function remoteState(extra = {}) {
  return {
    serving: true, on: true, http: 'http://100.101.102.103:9000', https: 'https://workbench.tail5e2a.ts.net', note: '', problem: '', devices: [], ...extra,
  };
}
function peer(extra = {}) {
  return { id: 'p1', name: 'studio', last: 0, get: 0, send: 0, may: { remote: true, sync: true, work: false }, err: '', ...extra };
}
function folder(extra = {}) {
  return { fid: 'f1', name: 'site', git: 'https://github.com/orvel/site.git', github: true, path: '/home/orvel/site', on: true, full: false, size: 4200, ...extra };
}

async function openWith(options = {}) {
  const answers = { sync_state: syncState(), remote_state: remoteState(), ...(options.answers || {}) };
  return openPage(browser, { ...options, answers });
}
async function showDevices(p) {
  await p.page.click('#devices');
  await p.page.waitForSelector('#admin .sync-page .sync-server', { timeout: WAIT_MS });
}
function switchOf(p, name, within = '#admin') {
  return p.page.locator(`${within} .toggle`).filter({ has: p.page.locator(`.tname:text-is("${name}")`) }).locator('button.switch');
}
async function isOn(p, name, within) { return (await switchOf(p, name, within).getAttribute('aria-checked')) === 'true'; }

// ---- Message ids -------------------------------------------------------------

// The backend's own id of each message, from the real function behind the page server.
async function backendHash(chatId, position, message) {
  const q = encodeURIComponent(JSON.stringify({ chat: chatId, position, message }));
  const r = await fetch(`${BASE}/message-hash?${q}`);
  assert.equal(r.status, 200);
  return r.text();
}

test('messages without an id are saved with the id the backend gives them; own ids stay', async () => {
  const long = `${'é👋'.repeat(120)}tail`;
  const messages = [
    { role: 'user', text: 'Plain question' },
    { role: 'assistant', text: long, who: 'Opus 5.5' },
    { role: 'user', text: 'Quote " back\\slash\nnew line\ttab\u0001' },
    { text: 'No role at all' },
    { role: 'assistant', text: { not: 'text' } },
    { role: 'user', text: 'Has one', id: 'own-id' },
    { role: 'user', text: '' },
  ];
  const p = await openWith({ answers: { load: loadAnswer({ chats: [chat('c1', 'One', messages)] }) } });
  await p.js(() => saveNow());
  const [saved] = await p.waitCall('save');
  const got = saved.chats[0].panes[0].messages;
  for (let i = 0; i < messages.length; i += 1) {
    const want = messages[i].id || (await backendHash('c1', i, messages[i]));
    assert.equal(got[i].id, want, `message ${i}`);
  }
  await done(p);
});

// ---- Answering here and elsewhere --------------------------------------------

test('an answer marks its chat busy while it runs and free when it ends', async () => {
  const p = await openWith({ answers: { load: loadAnswer({ chats: [chat('c1', 'One')] }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.fill(BOX, 'Go');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');
  assert.deepEqual(await p.calls('sync_busy'), [{ chat: 'c1', on: true }]);
  await p.emit('reply', { pane: 'c1-pane', end: { text: 'Done.' } });
  assert.deepEqual(await p.waitCall('sync_busy', 2), [{ chat: 'c1', on: true }, { chat: 'c1', on: false }]);
  await done(p);

  // A mark the backend refuses never stops the answer.
  const refused = await openWith({ answers: { load: loadAnswer({ chats: [chat('c1', 'One')] }) }, fails: { sync_busy: 'No' } });
  await refused.page.click('#chats .row[data-chat="c1"]');
  await refused.page.fill(BOX, 'Go');
  await refused.page.keyboard.press('Enter');
  await refused.waitCall('ask');
  await refused.emit('reply', { pane: 'c1-pane', end: { text: 'Done.' } });
  await refused.until(() => document.querySelector('.pane.here .go').textContent === 'Send');
  await done(refused);
});

test('a chat answering on another device is read-only until sync-busy lets it go', async () => {
  const list = [chat('c1', 'One', [said('Hi')]), chat('c2', 'Two')];
  // Known at load, from the first sync_state.
  const p = await openWith({ answers: { load: loadAnswer({ chats: list }), sync_state: syncState({ busy: { c1: 'studio' } }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.until(() => document.querySelector('.pane.here').classList.contains('elsewhere'));
  assert.equal(await p.page.getAttribute(BOX, 'placeholder'), 'Answering on your studio. You can write when it is done.');
  assert.equal(await p.js(() => document.querySelector('.pane.here .text').readOnly), true);
  assert.equal(await p.page.isDisabled('.pane.here .go'), true);
  await p.js(() => { view.text.value = 'Try anyway'; view.form.requestSubmit(); });
  await p.until(() => [...document.querySelectorAll('.pane.here .box .bad')].some((n) => n.textContent === 'This chat is answering on your studio. You can write here when it is done.'));
  assert.deepEqual(await p.calls('ask'), []);

  // Another chat is free meanwhile; then the event frees this one.
  await p.page.click('#chats .row[data-chat="c2"]');
  assert.equal(await p.js(() => document.querySelector('.pane.here .text').readOnly), false);
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.emit('sync-busy', {});
  await p.until(() => !document.querySelector('.pane.here').classList.contains('elsewhere'));
  assert.equal(await p.page.getAttribute(BOX, 'placeholder'), 'Ask anything');
  assert.equal(await p.js(() => document.querySelector('.pane.here .text').readOnly), false);
  await p.page.fill(BOX, 'Now');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');

  // The event alone holds a chat too.
  await p.emit('sync-busy', { c2: 'laptop' });
  await p.page.click('#chats .row[data-chat="c2"]');
  await p.until(() => document.querySelector('.pane.here .text').placeholder === 'Answering on your laptop. You can write when it is done.');
  await done(p);
});

// ---- Chats from other devices ------------------------------------------------

test('synced chats are merged: new ones on top, changed ones in place, answering ones and their removal left alone', async () => {
  const here = chat('c1', 'Old title', [said('Hi', { id: 'm1', mark: 'old' }), answered('Hello', { id: 'm2' })], { pin: true, loading: false });
  const list = [here, chat('c2', 'Two'), chat('c3', 'Busy one'), chat('c4', 'Goes')];
  const p = await openWith({ answers: { load: loadAnswer({ chats: list }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.js(() => { window.__m1 = paneOf(view.chat).messages[0]; });
  // c3 answers here.
  await p.js(() => { busy['c3-pane'] = { pane: 'c3-pane', m: {} }; });

  const incoming = chat('c1', 'New title', [{ role: 'user', text: 'Hi there', id: 'm1' }, { role: 'assistant', text: 'Yes', id: 'm9' }], { folder: '/srv' });
  incoming.panes[0].pick = { kind: 'codex', model: 'gpt-9', level: 'medium', fast: false };
  await p.emit('synced', {
    chats: [incoming, chat('c9', 'From the laptop'), chat('c3', 'Changed elsewhere')],
    gone: ['c3', 'c4'],
  });
  const after = await p.js(() => {
    const c1 = chats.find((c) => c.id === 'c1');
    return {
      order: chats.map((c) => c.id),
      c1: JSON.parse(JSON.stringify(c1)),
      sameMessage: paneOf(c1).messages[0] === window.__m1,
      shownTitle: document.querySelector('.pane.here .name') ? document.querySelector('.pane.here .name').textContent : null,
      c3: chats.find((c) => c.id === 'c3').title,
    };
  });
  assert.deepEqual(after.order, ['c9', 'c1', 'c2', 'c3']);
  assert.equal(after.c1.title, 'New title');
  assert.equal(after.c1.folder, '/srv');
  assert.equal(after.c1.pin, undefined);
  assert.equal(after.c1.loading, false);
  assert.deepEqual(after.c1.panes[0].messages, [{ role: 'user', text: 'Hi there', id: 'm1' }, { role: 'assistant', text: 'Yes', id: 'm9' }]);
  assert.equal(after.c1.panes[0].id, 'c1-pane');
  assert.equal(after.c1.panes[0].pick.kind, 'codex');
  assert.equal(after.sameMessage, true);
  assert.equal(after.c3, 'Busy one');
  assert.equal(await p.page.locator('#chats .row[data-chat="c9"]').count(), 1);
  assert.equal(await p.page.locator('#chats .row[data-chat="c4"]').count(), 0);
  assert.match(await p.page.textContent('.pane.here .log'), /Hi there/);

  // A chat removed elsewhere closes where it is shown.
  await p.emit('synced', { chats: [], gone: ['c1'] });
  await p.until(() => !chats.some((c) => c.id === 'c1') && view.chat.id !== 'c1');
  await done(p);
});

// ---- The Devices page ----------------------------------------------------------

test('the account menu opens Devices, which draws every part and names from elsewhere as text', async () => {
  const p = await openWith({
    answers: {
      sync_state: syncState({
        peers: [peer({ name: MARKUP, last: T0 - 60000, get: 2, send: 5, err: 'That device is not answering' })],
        folders: [folder(), folder({ fid: 'f2', name: '', git: null, github: false, path: '' })],
        kept: Array.from({ length: 12 }, (_, i) => ({ at: T0, file: `notes/${i}.md`, copy: `/home/orvel/notes/${i} (studio).md` })),
        total: { files: 42, bytes: 3500000 },
      }),
      remote_state: remoteState({ devices: [{ id: 'b1', name: '<b>phone</b>', seen: T0 / 1000, may: { remote: true } }] }),
    },
  });
  assert.equal(await p.page.locator('#aside #devices.sync-btn').count(), 1);
  assert.equal(await p.js(() => document.querySelector('#devices').nextElementSibling.id), 'how');
  await p.page.click('#me');
  await p.page.locator('#menu .mi').filter({ hasText: 'Devices' }).click();
  await p.page.waitForSelector('#admin .sync-page .sync-server', { timeout: WAIT_MS });
  const at = await p.js((t) => { const d = new Date(t - 60000); return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`; }, T0);

  assert.equal(await p.page.textContent('#admin h1'), 'Devices');
  assert.equal(await p.page.textContent('.sync-status'), `Up to date as of ${at}`);
  assert.equal(await p.page.inputValue('.sync-name'), 'workbench');
  assert.equal(await p.page.textContent('.sync-addr'), 'Address: workbench.tail5e2a.ts.net');
  assert.ok((await p.texts('.sync-me .about')).includes('On your phone or in a browser, open https://workbench.tail5e2a.ts.net. On an iPhone: Share, then Add to Home Screen.'));

  const computer = p.page.locator('.sync-device[data-device="p1"]');
  assert.equal(await computer.locator('b').first().textContent(), MARKUP);
  assert.equal(await p.page.locator('#admin img').count(), 0);
  assert.equal(await p.js(() => window.__hit), undefined);
  assert.equal(await computer.locator('.about').first().textContent(), `Computer. Last sync: ${at}. Waiting: 5 to send, 2 to get`);
  assert.equal(await computer.locator('.sync-err').textContent(), 'That device is not answering');
  assert.equal(await computer.locator('.sync-open').getAttribute('data-tip'), `See the chats on ${MARKUP} in your browser. ${MARKUP} must allow remote control for this computer.`);
  assert.deepEqual(await computer.locator('.tname').allTextContents(), ['Remote control', 'Sync', 'Do work']);
  const phone = p.page.locator('.sync-device[data-device="b1"]');
  assert.equal(await phone.locator('b').first().textContent(), '<b>phone</b>');
  assert.equal(await phone.locator('.about').first().textContent(), `Phone or browser. Last used: ${await p.js((t) => { const d = new Date(t); return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`; }, T0)}`);
  assert.deepEqual(await phone.locator('.tname').allTextContents(), ['Remote control']);

  const f1 = p.page.locator('.sync-folder[data-fid="f1"]');
  assert.equal(await f1.locator('.about').first().textContent(), 'Code: on GitHub');
  assert.equal(await f1.locator('.sync-path').textContent(), '/home/orvel/site');
  assert.match(await f1.textContent(), /4 KB synced here\. Off: only the CLAUDE\.md, AGENTS\.md, GEMINI\.md and rules\./);
  const f2 = p.page.locator('.sync-folder[data-fid="f2"]');
  assert.equal(await f2.locator('b').textContent(), 'Folder');
  assert.equal(await f2.locator('.about').first().textContent(), 'Code: not on GitHub');
  assert.deepEqual(await f2.locator('button').allTextContents(), ['Pick where it goes on this device']);

  const kept = await p.texts('.sync-kept li');
  assert.equal(kept.length, 10);
  assert.match(kept[0], /: notes\/0\.md\. The other version is "0 \(studio\)\.md"\.$/);
  assert.equal(await p.page.textContent('.sync-total'), 'Synced on this device: 42 files and the chats, 3.5 MB in all.');
  await done(p);
});

test('the status, the address line and Sync now follow the server and the computers', async () => {
  const cases = [
    { remote: remoteState({ on: false, serving: false }), sync: syncState(), status: 'Off', addr: 'Other devices cannot reach it now', now: false },
    { remote: remoteState(), sync: syncState({ running: true, peers: [peer()] }), status: 'Syncing now', addr: 'Address: workbench.tail5e2a.ts.net', now: true },
    { remote: remoteState(), sync: syncState(), status: 'On', now: true },
    { remote: remoteState({ https: '', note: 'Tailscale HTTPS is off.' }), sync: syncState({ peers: [peer()] }), status: 'Not synced yet', now: true,
      line: 'On your phone or in a browser, open http://100.101.102.103:9000. Voice typing there needs https. Tailscale HTTPS is off.' },
  ];
  for (const c of cases) {
    const p = await openWith({ answers: { sync_state: c.sync, remote_state: c.remote } });
    await showDevices(p);
    assert.equal(await p.page.textContent('.sync-status'), c.status);
    assert.equal(await p.page.locator('.sync-status .sync-dots.moving').count(), c.status === 'Syncing now' ? 1 : 0);
    assert.equal(await p.page.isEnabled('.sync-now'), c.now);
    if (c.addr) assert.equal(await p.page.textContent('.sync-addr'), c.addr);
    if (c.line) assert.ok((await p.texts('.sync-me .about')).includes(c.line));
    if (!c.sync.peers.length) assert.ok((await p.texts('.sync-devices .about')).includes('None yet. Press Add a device.'));
    await done(p);
  }
});

// What Off means is said under the switch only while it is off.
async function switchAbout(p) {
  return p.js(() => [...document.querySelectorAll('.sync-server .toggle .about')].map((e) => e.textContent));
}
const SWITCH_OFF = 'Off: nothing can reach Quorvane on this computer, and nothing syncs. Paired devices stay in the list.';

test('the server switch takes the answer, and a refusal shows off with its problem', async () => {
  const p = await openWith({ answers: { remote_state: remoteState({ on: false, serving: false }), remote_set: remoteState() } });
  await showDevices(p);
  assert.equal(await p.page.textContent('.sync-addr'), 'Other devices cannot reach it now');
  assert.deepEqual(await switchAbout(p), [SWITCH_OFF]);
  await p.answer('remote_state', remoteState());
  await switchOf(p, 'Let my devices connect').click();
  assert.deepEqual(await p.waitCall('remote_set'), [{ on: true }]);
  await p.until(() => document.querySelector('.sync-addr').textContent === 'Address: workbench.tail5e2a.ts.net');
  await p.until(() => document.querySelector('.sync-server button.switch').getAttribute('aria-checked') === 'true');
  assert.deepEqual(await switchAbout(p), [], 'a switch that is on is not said to be off');
  await done(p);

  // The backend does not fail the switch: its record comes back off, with why.
  const missing = 'Tailscale is not installed on this computer, so your devices cannot reach it. Install Tailscale: Quorvane tries again every minute.';
  const off = remoteState({ on: false, serving: false, problem: missing });
  const absent = await openWith({ answers: { remote_state: remoteState({ on: false, serving: false }), remote_set: off } });
  await showDevices(absent);
  await absent.answer('remote_state', off);
  await switchOf(absent, 'Let my devices connect').click();
  await absent.until((t) => document.querySelector('.sync-problem') && document.querySelector('.sync-problem').textContent === t, missing);
  assert.equal(await isOn(absent, 'Let my devices connect'), false);
  assert.deepEqual(await switchAbout(absent), [SWITCH_OFF]);
  await done(absent);

  const refused = await openWith({ answers: { remote_state: remoteState({ on: false, serving: false }) }, fails: { remote_set: 'Tailscale is off on this device.' } });
  await showDevices(refused);
  await switchOf(refused, 'Let my devices connect').click();
  await refused.until(() => document.querySelector('.sync-problem') && document.querySelector('.sync-problem').textContent === 'Tailscale is off on this device.');
  assert.equal(await isOn(refused, 'Let my devices connect'), false);
  assert.ok((await refused.calls('remote_state')).length >= 2);
  await done(refused);
});

test('typing the computer name is never interrupted by a refresh, and the name goes when the box is left', async () => {
  const p = await openWith();
  await showDevices(p);
  await p.page.click('.sync-name');
  await p.page.fill('.sync-name', 'bench two');
  const before = (await p.calls('sync_state')).length;
  await p.emit('sync', { running: true });
  await p.waitCall('sync_state', before + 1);
  await p.until(() => true);
  assert.equal(await p.page.inputValue('.sync-name'), 'bench two');
  assert.equal(await p.js(() => document.activeElement.className), 'sync-name');
  assert.deepEqual(await p.calls('sync_rename'), []);
  await p.page.click('#admin h1');
  assert.deepEqual(await p.waitCall('sync_rename'), [{ name: 'bench two' }]);
  await done(p);

  const refused = await openWith({ fails: { sync_rename: 'Give this device a name' } });
  await showDevices(refused);
  await refused.page.fill('.sync-name', '');
  await refused.page.click('#admin h1');
  await refused.until(() => document.querySelector('.sync-told') && document.querySelector('.sync-told').textContent === 'Give this device a name');
  await done(refused);
});

test('a failed refresh adds its text at the end and keeps the last drawing', async () => {
  const p = await openWith({ answers: { sync_state: syncState({ peers: [peer()] }) } });
  await showDevices(p);
  await p.fail('sync_state', 'Could not read the sync folder');
  await p.emit('sync', { running: false });
  await p.until(() => { const last = document.querySelector('.sync-page').lastElementChild; return last.classList.contains('bad') && last.textContent === 'Could not read the sync folder'; });
  assert.equal(await p.page.locator('.sync-device[data-device="p1"]').count(), 1);
  await done(p);
});

test('a device switch changes only once the backend agrees; Do work asks first', async () => {
  const p = await openWith({ answers: { sync_state: syncState({ peers: [peer()] }) } });
  await showDevices(p);
  const box = '.sync-device[data-device="p1"]';

  await switchOf(p, 'Do work', box).click();
  await p.until(() => !!document.querySelector('dialog.ask'));
  assert.equal(await p.page.textContent('dialog.ask b'), 'Let studio do work on workbench?');
  await p.page.click('dialog.ask button:text-is("Cancel")');
  await p.until(() => !document.querySelector('dialog.ask'));
  assert.equal(await isOn(p, 'Do work', box), false);
  assert.deepEqual(await p.calls('remote_may'), []);

  await switchOf(p, 'Do work', box).click();
  await p.page.click('dialog.ask button:text-is("Turn on")');
  assert.deepEqual(await p.waitCall('remote_may'), [{ id: 'p1', what: 'work', on: true }]);
  await p.until(() => document.querySelectorAll('.sync-device[data-device="p1"] button.switch')[2].getAttribute('aria-checked') === 'true');

  await p.fail('remote_may', 'Could not save: the disk is full');
  await switchOf(p, 'Sync', box).click();
  await p.until(() => document.querySelector('.sync-device[data-device="p1"] .sync-err').textContent === 'Could not save: the disk is full');
  assert.deepEqual((await p.calls('remote_may')).at(-1), { id: 'p1', what: 'sync', on: false });
  assert.equal(await isOn(p, 'Sync', box), true);
  await done(p);
});

test('Open and Remove of a paired computer', async () => {
  const p = await openWith({ answers: { sync_state: syncState({ peers: [peer()] }), remote_forget: remoteState({ problem: 'Could not save: the disk is full' }) }, fails: { remote_open: 'That computer is not paired any more' } });
  await showDevices(p);
  await p.page.click('.sync-open');
  await p.until(() => document.querySelector('.sync-device .sync-err').textContent === 'That computer is not paired any more');
  assert.deepEqual(await p.calls('remote_open'), [{ id: 'p1' }]);
  assert.equal(await p.page.isEnabled('.sync-open'), true);

  await p.page.click('.sync-remove');
  assert.equal(await p.page.textContent('dialog.ask b'), 'Remove studio?');
  assert.equal(await p.page.textContent('dialog.ask p'), 'It stops working at once. Nothing is deleted on either one. To use it again, pair it again.');
  await p.page.click('dialog.ask button:text-is("Cancel")');
  assert.deepEqual(await p.calls('remote_forget'), []);
  await p.answer('sync_state', syncState());
  await p.page.click('.sync-remove');
  await p.page.click('dialog.ask button:text-is("Remove")');
  assert.deepEqual(await p.waitCall('remote_forget'), [{ id: 'p1' }]);
  await p.until(() => !document.querySelector('.sync-device') && document.querySelector('.sync-problem') && document.querySelector('.sync-problem').textContent === 'Could not save: the disk is full');
  await done(p);
});

test('a folder over 2 GB needs a second click on All files', async () => {
  const p = await openWith({ answers: { sync_state: syncState({ folders: [folder()] }) }, fails: { sync_folder: 'BIG:3000000000' } });
  await showDevices(p);
  const box = '.sync-folder[data-fid="f1"]';
  await switchOf(p, 'All files', box).click();
  await p.until(() => document.querySelector('.sync-folder .sync-err').textContent === 'This folder is 3.0 GB, over 2 GB. Click All files again to sync it anyway.');
  assert.deepEqual(await p.calls('sync_folder'), [{ fid: 'f1', on: true, full: true, force: false }]);
  assert.equal(await isOn(p, 'All files', box), false);
  await p.answer('sync_folder', null);
  await switchOf(p, 'All files', box).click();
  assert.deepEqual((await p.waitCall('sync_folder', 2)).at(-1), { fid: 'f1', on: true, full: true, force: true });
  await p.until(() => [...document.querySelectorAll('.sync-folder .toggle')].some((t) => t.querySelector('.tname').textContent === 'All files' && t.querySelector('button.switch').getAttribute('aria-checked') === 'true'));
  assert.equal(await p.page.textContent('.sync-folder .sync-err'), '');

  // Off again never needs force.
  await switchOf(p, 'All files', box).click();
  assert.deepEqual((await p.waitCall('sync_folder', 3)).at(-1), { fid: 'f1', on: true, full: false, force: false });
  await done(p);
});

test('Get latest shows the answer; a folder without a place here is placed first', async () => {
  const p = await openWith({
    answers: { sync_state: syncState({ folders: [folder(), folder({ fid: 'f2', path: '' })] }), sync_git: 'Done', sync_place: '/home/orvel/site2' },
    hold: ['sync_git'],
  });
  await showDevices(p);
  await p.page.click('.sync-folder[data-fid="f1"] .sync-git');
  await p.waitHeld('sync_git');
  assert.equal(await p.page.textContent('.sync-folder[data-fid="f1"] .sync-git'), 'Getting…');
  assert.equal(await p.page.isDisabled('.sync-folder[data-fid="f1"] .sync-git'), true);
  await p.release('sync_git', 'Up to date');
  await p.until(() => document.querySelector('.sync-told') && document.querySelector('.sync-told').textContent === 'Up to date');
  assert.equal(await p.page.textContent('.sync-folder[data-fid="f1"] .sync-git'), 'Get latest');

  const before = (await p.calls('sync_state')).length;
  await p.page.click('.sync-folder[data-fid="f2"] .sync-place');
  assert.deepEqual(await p.waitCall('sync_place'), [{ fid: 'f2' }]);
  await p.waitCall('sync_state', before + 1);
  await done(p);
});

test('the pairing code counts down, runs out, and a new one can be asked', async () => {
  const code = { digits: '482913', left: 3, qr: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29"><path d="M4 4h1v1h-1z" fill="#000"/></svg>', addr: 'https://workbench.tail5e2a.ts.net' };
  const p = await openWith({ paused: true, answers: { remote_code: code } });
  await showDevices(p);
  await p.page.click('.sync-add');
  await p.waitCall('remote_code');
  await p.until(() => document.querySelector('.sync-digits').textContent === '482 913');
  assert.equal(await p.page.locator('.sync-digits.gone').count(), 0);
  assert.deepEqual(await p.js(() => { const svg = document.querySelector('.sync-square svg'); return [svg.getAttribute('viewBox'), svg.querySelector('path').getAttribute('d')]; }), ['0 0 29 29', 'M4 4h1v1h-1z']);
  assert.equal(await p.page.textContent('.sync-line'), 'It works for 0:03 more, for one device.');
  assert.equal(await p.page.textContent('.sync-small'), 'Phone: scan the square. Computer: in its Quorvane, open Devices, Add a device, and type this code with the address https://workbench.tail5e2a.ts.net.');

  // A refresh meanwhile keeps the panel as it is.
  await p.emit('remote', { what: 'state', serving: true }, 'main');
  await p.tick(1000);
  assert.equal(await p.page.textContent('.sync-line'), 'It works for 0:02 more, for one device.');
  await p.tick(2000);
  assert.equal(await p.page.textContent('.sync-line'), 'The code ran out. Press New code.');
  assert.equal(await p.page.locator('.sync-digits.gone').count(), 1);
  assert.equal(await p.page.locator('.sync-square svg').count(), 0);

  await p.fail('remote_code', 'Let my devices connect first');
  await p.page.click('.sync-new-code');
  await p.until(() => document.querySelector('.sync-line.bad') && document.querySelector('.sync-line').textContent === 'Let my devices connect first');
  assert.equal((await p.calls('remote_code')).length, 2);

  // Another device paired: the panel closes.
  await p.emit('remote', { what: 'paired' }, 'main');
  await p.until(() => !document.querySelector('.sync-pair'));
  await done(p);
});

test('Pair sends the address and code; success closes the panel, a refusal stays beside the button', async () => {
  const p = await openWith({ fails: { sync_pair: 'That device said no' }, answers: { remote_code: { digits: '111222', left: 600, qr: '', addr: 'x' } } });
  await showDevices(p);
  await p.page.click('.sync-add');
  await p.page.fill('.sync-pair-addr', 'studio');
  await p.page.fill('.sync-pair-code', '1234567');
  assert.equal(await p.page.inputValue('.sync-pair-code'), '123456');
  await p.page.click('.sync-pair-go');
  await p.until(() => document.querySelector('.sync-pair-said').textContent === 'That device said no');
  assert.deepEqual(await p.calls('sync_pair'), [{ addr: 'studio', code: '123456' }]);
  await p.answer('sync_pair', 'studio');
  await p.page.click('.sync-pair-go');
  await p.until(() => !document.querySelector('.sync-pair'));
  assert.equal(await p.page.textContent('.sync-told'), 'Paired with studio. Syncing now.');
  await done(p);
});

// ---- Sync this folder ------------------------------------------------------------

test('Sync this folder from the folder menu: the AI files, or all files after a second click for a big folder', async () => {
  const cases = [
    { sized: { bytes: 5300, files: 12, big: false }, pick: 'Only the AI files', clicks: 1, sent: { full: false, force: false } },
    { sized: { bytes: 3000000000, files: 900, big: true }, pick: 'All files (3.0 GB)', clicks: 2, sent: { full: true, force: true } },
  ];
  for (const c of cases) {
    const list = [chat('c1', 'One', [], { folder: '/home/orvel/site' })];
    const p = await openWith({ answers: { load: loadAnswer({ chats: list, folders: ['/home/orvel/site', '/home/orvel/notes'] }), sync_size: c.sized, sync_add: 'f1' } });
    await p.page.click('#chats .row[data-chat="c1"]');
    await p.page.click('.pane.here .folder');
    await p.page.locator('#menu .mi').filter({ hasText: '/home/orvel/notes' }).click({ button: 'right' });
    await p.page.locator('#menu .mi').filter({ hasText: 'Sync this folder' }).click();
    assert.deepEqual(await p.waitCall('sync_size'), [{ path: '/home/orvel/notes' }]);
    await p.until(() => !!document.querySelector('dialog.sync-ask'));
    assert.equal(await p.js(() => document.activeElement.textContent), 'Cancel');
    const size = c.sized.big ? '3.0 GB' : '5 KB';
    assert.equal(await p.page.textContent('dialog.sync-ask p'),
      `Its CLAUDE.md, AGENTS.md, GEMINI.md and rules go to your other devices. Code is best moved with git. All of it is ${size} in ${c.sized.files} files${c.sized.big ? ', over 2 GB' : ''}.`);
    const pick = p.page.locator(`dialog.sync-ask button:text-is("${c.pick}")`);
    await pick.click();
    if (c.clicks === 2) {
      assert.equal(await p.page.textContent('dialog.sync-ask .sync-full'), 'Click again: sync 3.0 GB');
      assert.deepEqual(await p.calls('sync_add'), []);
      await p.page.click('dialog.sync-ask .sync-full');
    }
    assert.deepEqual(await p.waitCall('sync_add'), [{ path: '/home/orvel/notes', ...c.sent }]);
    await p.until(() => [...document.querySelectorAll('.pane.here .box .told')].some((n) => n.textContent === 'notes now syncs to your other devices.'));
    await done(p);
  }
});

test('Sync this folder from a chat folder button; Cancel sends nothing; a big refusal is worded', async () => {
  const list = [chat('c1', 'One', [], { folder: '/home/orvel/site' }), chat('c2', 'Two')];
  const p = await openWith({ answers: { load: loadAnswer({ chats: list, folders: ['/home/orvel/site'] }), sync_size: { bytes: 10, files: 1, big: false } }, fails: { sync_add: 'BIG:2147483649' } });
  await p.page.click('#chats .row[data-chat="c2"]');
  await p.page.click('.pane.here .folder', { button: 'right' });
  assert.equal(await p.page.locator('#menu .mi').filter({ hasText: 'Sync this folder' }).count(), 0);
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.click('.pane.here .folder', { button: 'right' });
  await p.page.locator('#menu .mi').filter({ hasText: 'Sync this folder' }).click();
  await p.until(() => !!document.querySelector('dialog.sync-ask'));
  await p.page.click('dialog.sync-ask .sync-cancel');
  await p.until(() => !document.querySelector('dialog.sync-ask'));
  assert.deepEqual(await p.calls('sync_add'), []);

  await p.page.click('.pane.here .folder', { button: 'right' });
  await p.page.locator('#menu .mi').filter({ hasText: 'Sync this folder' }).click();
  await p.page.click('dialog.sync-ask .sync-full');
  await p.until(() => [...document.querySelectorAll('.pane.here .box .bad')].some((n) => n.textContent === 'That folder is over 2 GB.'));
  await done(p);
});

test('the sidebar button shows a running sync and the page follows the sync events', async () => {
  const p = await openWith();
  await p.emit('sync', { running: true });
  await p.until(() => document.querySelector('#devices').classList.contains('running'));
  assert.equal(await p.page.getAttribute('#devices', 'data-tip'), 'Syncing with your other devices');
  assert.equal(await p.page.locator('#devices .sync-dots.moving').count(), 1);
  assert.deepEqual((await p.calls('sync_state')).length, 1);
  await p.emit('sync', { running: false });
  await p.until(() => !document.querySelector('#devices').classList.contains('running'));

  await showDevices(p);
  const before = (await p.calls('sync_state')).length;
  await p.answer('sync_state', syncState({ peers: [peer()] }));
  // `remote` is the main window's: aimed elsewhere it is never heard.
  await p.emit('remote', { what: 'state', serving: true }, 'chat-1');
  await p.emit('remote', { what: 'state', serving: true }, 'main');
  await p.waitCall('sync_state', before + 1);
  await p.page.waitForSelector('.sync-device[data-device="p1"]', { timeout: WAIT_MS });
  await done(p);
});
