// A long chat list in the sidebar: rows are built only around what shows,
// a change redraws only its own row, and the chats of one sync round are
// drawn once. What shows must stay right while scrolling, searching and
// pressing "Show more".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const LONG = 3000;

function title(i) { return `Chat ${String(i).padStart(4, '0')}`; }
function longList(count = LONG, pick) {
  return Array.from({ length: count }, (_, i) => {
    const c = chat(`c${i}`, title(i), [said(`question ${i}`)]);
    if (pick) c.panes[0].pick = pick;
    return c;
  });
}

// The titles of the rows that the list's box shows now, top to bottom.
function shownTitles() {
  const box = document.getElementById('chats').getBoundingClientRect();
  return [...document.querySelectorAll('#chats .row')]
    .filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > box.top + 1 && b.top < box.bottom - 1; })
    .map((r) => r.querySelector('.t').textContent);
}

// The height of one row as laid out, in the page.
function rowPitch() {
  const rows = document.querySelectorAll('#chats > .row');
  return rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top;
}

// The titles the list should show at its scroll offset, from the page's own
// list, as if every row were there.
function expectedTitles() {
  const el = document.getElementById('chats');
  const rows = el.querySelectorAll(':scope > .row');
  const pitch = rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top;
  const own = chats.filter((c) => !c.task);
  const ordered = own.filter((c) => c.pinned).concat(own.filter((c) => !c.pinned));
  const first = Math.floor((el.scrollTop + 1) / pitch);
  const last = Math.ceil((el.scrollTop + el.clientHeight - 1) / pitch);
  return ordered.slice(first, last).map((c) => c.title || 'New chat');
}

async function rowsBuilt(p) {
  await p.until(() => document.querySelectorAll('#chats .row').length > 0);
}

// Scrolls the list to a share of its height, to its end or to a row, and
// waits until the page has heard of it.
async function scrollTo(p, where) {
  await p.js((w) => new Promise((resolve) => {
    const el = document.getElementById('chats');
    const rows = el.querySelectorAll(':scope > .row');
    const pitch = rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top;
    let top = w === 'end' ? el.scrollHeight - el.clientHeight : Math.round(el.scrollHeight * w);
    if (typeof w === 'object') top = w.row * pitch;
    if (Math.abs(el.scrollTop - top) < 1) { resolve(); return; }
    el.addEventListener('scroll', () => resolve(), { once: true });
    el.scrollTop = top;
  }), where);
}

// Gives every row of the list a number, so a later look can tell kept rows from new ones.
async function markRows(p) {
  await p.js(() => { document.querySelectorAll('#chats .row').forEach((r, i) => { r.__mark = i + 1; }); });
}
// The rows now in the list: their title and the number they had, or 0 for a new one.
async function markedRows(p) {
  return p.js(() => [...document.querySelectorAll('#chats .row')].map((r) => [r.querySelector('.t').textContent, r.__mark || 0]));
}

async function countDraws(p) {
  await p.js(() => {
    window.__draws = 0;
    const drawList = window.drawChats;
    window.drawChats = function (...args) { window.__draws += 1; return drawList.apply(this, args); };
  });
}

test('a long list builds rows only around what shows, and shows the right rows wherever it is scrolled', async () => {
  const list = longList();
  list[40].pinned = true;
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }) } });
  await rowsBuilt(p);
  const built = await p.js(() => document.querySelectorAll('#chats .row').length);
  assert.ok(built > 0 && built < 200, `rows built: ${built}`);
  const shape = { height: await p.js(() => document.getElementById('chats').scrollHeight), pitch: await p.js(rowPitch) };
  assert.ok(Math.abs(shape.height - LONG * shape.pitch) <= shape.pitch, `the list scrolls as if every row were there: ${JSON.stringify(shape)}`);
  assert.equal((await p.js(shownTitles))[0], title(40), 'the pinned chat comes first');

  for (const where of [0.5, 0.1, 0.9031, 'end', 0]) {
    await scrollTo(p, where);
    const shown = await p.js(shownTitles);
    assert.ok(shown.length > 3, `${where}: rows show`);
    assert.deepEqual(shown, await p.js(expectedTitles), `${where}`);
  }
  await scrollTo(p, 'end');
  assert.equal((await p.js(shownTitles)).at(-1), title(LONG - 1), 'the last chat shows at the end');

  // A row far down opens its chat like any other.
  await scrollTo(p, 0.75);
  const far = (await p.js(shownTitles))[2];
  await p.page.locator('#chats .row', { hasText: far }).click();
  assert.equal(await p.page.textContent('#ttl'), far);
  assert.deepEqual(await p.texts('#chats .row.here .t'), [far]);
  await done(p);
});

test('a list that was hidden or grows taller has its rows when it shows', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: longList() }) }, viewport: { width: 1280, height: 500 } });
  await rowsBuilt(p);
  await scrollTo(p, 0.5);
  await p.page.keyboard.press('Control+b');
  await p.until(() => document.getElementById('chats').clientHeight === 0);
  await p.js(() => { chats.unshift(chats.pop()); drawChats(); });
  await p.page.keyboard.press('Control+b');
  await p.page.setViewportSize({ width: 1280, height: 2400 });
  await p.until(() => document.getElementById('chats').clientHeight > 1500);
  await p.until((want) => {
    const box = document.getElementById('chats').getBoundingClientRect();
    const rows = [...document.querySelectorAll('#chats .row')].map((r) => r.getBoundingClientRect());
    return rows.length > want && rows.some((r) => r.top <= box.top + 1) && rows.some((r) => r.bottom >= box.bottom - 1);
  }, 40);
  assert.deepEqual(await p.js(shownTitles), await p.js(expectedTitles));
  await done(p);
});

test('a synced change redraws its own row only, and a change elsewhere in the list builds nothing', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: longList() }) } });
  await rowsBuilt(p);
  await markRows(p);
  const before = await markedRows(p);

  const changed = chat('c3', 'Renamed on the laptop', [said('question 3'), said('and one more')]);
  await p.emit('synced', { chats: [changed], gone: [] });
  const after = await markedRows(p);
  assert.equal(after.length, before.length);
  after.forEach(([text, mark], i) => {
    if (i === 3) assert.deepEqual([text, mark], ['Renamed on the laptop', 0], 'the changed row is new');
    else assert.deepEqual([text, mark], before[i], `row ${i} is kept`);
  });

  // A chat far below what shows changes in the list, and no row is built for it.
  await markRows(p);
  await p.emit('synced', { chats: [chat('c2900', 'Far below', [])], gone: [] });
  const again = await markedRows(p);
  assert.ok(again.every(([, mark]) => mark > 0), `every shown row is kept: ${JSON.stringify(again.filter(([, m]) => !m))}`);
  assert.equal(await p.js(() => chats.find((c) => c.id === 'c2900').title), 'Far below');
  await scrollTo(p, { row: 2895 });
  assert.ok((await p.js(shownTitles)).includes('Far below'));
  await done(p);
});

test('the chats of one sync round are merged as they come and drawn once, and a long round shows them every two seconds', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: longList(500) }) }, paused: true });
  await p.tick(100);
  await countDraws(p);
  await markRows(p);
  const before = await markedRows(p);

  await p.emit('sync', { running: true });
  await p.emit('synced', { chats: [chat('c1', 'First page'), chat('n1', 'New from the laptop')], gone: [] });
  await p.emit('synced', { chats: [chat('c2', 'Second page'), chat('n2', 'Also new')], gone: ['c4'] });
  await p.emit('synced', { chats: [chat('c1', 'Third page')], gone: [] });
  assert.deepEqual(await p.js(() => chats.slice(0, 5).map((c) => c.title)), ['Also new', 'New from the laptop', 'Chat 0000', 'Third page', 'Second page'],
    'the list takes each page at once');
  assert.equal(await p.js(() => chats.some((c) => c.id === 'c4')), false);
  assert.equal(await p.js(() => window.__draws), 0);
  assert.deepEqual(await markedRows(p), before, 'nothing is drawn while the round runs');

  await p.emit('sync', { running: false });
  assert.equal(await p.js(() => window.__draws), 1);
  assert.deepEqual((await p.js(shownTitles)).slice(0, 6), ['Also new', 'New from the laptop', 'Chat 0000', 'Third page', 'Second page', 'Chat 0003']);
  const kept = (await markedRows(p)).filter(([, mark]) => mark > 0).length;
  assert.ok(kept >= before.length - 6, `rows that did not change are kept: ${kept} of ${before.length}`);

  await p.emit('sync', { running: true });
  await p.emit('synced', { chats: [chat('c5', 'Early in a long round')], gone: [] });
  await p.tick(1900);
  assert.equal(await p.js(() => window.__draws), 1);
  await p.tick(200);
  assert.equal(await p.js(() => window.__draws), 2);
  assert.ok((await p.js(shownTitles)).includes('Early in a long round'));
  await p.emit('sync', { running: false });
  assert.equal(await p.js(() => window.__draws), 2, 'a round with nothing left to draw ends without a drawing');
  await done(p);
});

test('a round that already runs when the page starts is drawn when it ends', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: longList(50) }), sync_state: { running: true, busy: {} } }, paused: true });
  await p.waitCall('sync_state');
  await p.tick(100);
  await p.emit('synced', { chats: [chat('c1', 'Came during the round')], gone: [] });
  assert.equal(await p.page.textContent('#chats .row[data-chat="c1"] .t'), title(1));
  await p.emit('sync', { running: false });
  assert.equal(await p.page.textContent('#chats .row[data-chat="c1"] .t'), 'Came during the round');
  await done(p);
});

test('a chat that is open and changes in a round is drawn with the round', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: longList(50) }) }, paused: true });
  await p.page.click('#chats .row[data-chat="c2"]');
  await p.emit('sync', { running: true });
  await p.emit('synced', { chats: [chat('c2', 'Chat 0002', [said('question 2'), said('written on the laptop')])], gone: [] });
  assert.doesNotMatch(await p.page.textContent('.pane.here .log'), /written on the laptop/);
  await p.emit('sync', { running: false });
  assert.match(await p.page.textContent('.pane.here .log'), /written on the laptop/);
  await done(p);
});

test('Send moves only its row to the top, and the answer\'s end rebuilds no row', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: longList() }) } });
  await p.page.click('#chats .row[data-chat="c5"]');
  await markRows(p);
  const before = await markedRows(p);
  await p.page.fill('.pane.here .text', 'One more thing');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');
  const sent = await markedRows(p);
  assert.deepEqual(sent[0], before[5], 'the sent chat\'s row moved up as it was');
  assert.deepEqual(sent.slice(1, 6), before.slice(0, 5));
  assert.deepEqual(sent.slice(6, 40), before.slice(6, 40));

  await markRows(p);
  const writing = await markedRows(p);
  await p.emit('reply', { pane: 'c5-pane', end: { text: 'Done.' } });
  await p.until(() => !busy['c5-pane']);
  assert.deepEqual(await markedRows(p), writing);
  await done(p);
});

test('a kept row acts on the chat as it is now, also after the chat came back as a new record', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: longList(20) }) } });
  await markRows(p);
  // Another window saved c3: the list holds a new record with the same look.
  await p.emit('chat-saved', { ...chat('c3', title(3), [said('question 3')]), shade: 'new record' }, 'main');
  assert.equal(await p.js(() => document.querySelector('#chats .row[data-chat="c3"]').__mark), 4, 'the row is kept');
  await p.page.click('#chats .row[data-chat="c3"]', { button: 'right' });
  await p.page.locator('#menu .mi', { hasText: 'Pin' }).first().click();
  assert.equal(await p.js(() => chats.find((c) => c.id === 'c3').pinned), true);
  assert.equal(await p.js(() => chats.find((c) => c.id === 'c3').shade), 'new record');
  assert.deepEqual((await p.js(shownTitles)).slice(0, 2), [title(3), title(0)]);
  await done(p);
});

test('on another app\'s tab, "Show more" and finding show the right rows of a long list of own chats', async () => {
  const codex = { kind: 'codex', model: 'gpt-9', level: 'medium', fast: false };
  const shelf = { groups: [{ id: 'g1', name: 'Recent', chats: [{ id: 'w1', title: 'Chat from the app', at: 5 }] }] };
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: longList(300, codex) }), shelf } });
  await p.page.click('#apps button[data-app="codex"]');
  await p.page.waitForSelector('#chats .ghead[data-group="g1"]');
  const own = async () => p.page.locator('#chats .row:not(.other) .t').allInnerTexts();
  assert.deepEqual(await own(), [0, 1, 2, 3, 4].map(title));
  await p.page.click('#chats .more');
  await p.page.click('#chats .more');
  assert.deepEqual(await own(), Array.from({ length: 45 }, (_, i) => title(i)));

  const cases = [
    { typed: 'chat 01', rows: Array.from({ length: 60 }, (_, i) => title(100 + i)) },
    { typed: 'Chat 0299', rows: [title(299)] },
    { typed: 'from the app', rows: [] },
    { typed: '', rows: Array.from({ length: 45 }, (_, i) => title(i)) },
  ];
  for (const c of cases) {
    await p.page.fill('#find', c.typed);
    assert.deepEqual(await own(), c.rows, c.typed);
  }
  assert.deepEqual(await p.texts('#chats .row.other .t'), ['Chat from the app']);
  await done(p);
});
