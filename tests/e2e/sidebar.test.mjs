// The sidebar's chat lists: the program's own chats with their menu, and the
// other apps' chats with their groups, search and opening.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer, WAIT_MS } from './harness.mjs';

const browser = useBrowser();
const work = Array.from({ length: 7 }, (_, i) => ({ id: `w${i + 1}`, title: `Work ${i + 1}`, folder: '/src/app', at: 1000 + i, model: 'gpt-9', level: 'medium' }));
const SHELF = {
  groups: [
    { id: 'g1', name: 'Work', closed: false, chats: work },
    { id: 'g2', name: 'Archive', closed: true, chats: [{ id: 'a1', title: 'Old budget', at: 5 }] },
  ],
};
const OPENED = { messages: [{ role: 'user', text: 'Plan it' }, { role: 'assistant', text: 'Here is a plan', model: 'gpt-9' }], model: 'gpt-9', level: 'low', more: false };

function menuItem(page, text) {
  return page.locator('#menu .mi').filter({ has: page.locator('.mt', { hasText: new RegExp(`^${text}$`) }) });
}
async function rightClick(p, selector) { await p.page.click(selector, { button: 'right' }); }
async function rows(p) { return p.texts('#chats .row .t'); }
async function heads(p) {
  return p.page.locator('#chats .ghead').evaluateAll((els) => els.map((e) => `${e.querySelector('.gname').textContent} ${e.querySelector('.gcount').textContent}`));
}

test('the own list shows pinned chats first, leaves out scheduled runs and marks the current chat', async () => {
  const list = [chat('c1', 'One'), chat('c2', 'Two', [], { pinned: true }), chat('c3', 'Daily run', [], { task: { id: 't', name: 'Daily', at: 1 } }), chat('c4', '')];
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }) } });
  assert.deepEqual(await rows(p), ['Two', 'One', 'New chat']);
  assert.deepEqual(await p.texts('#chats .row[data-chat="c2"] .tags small'), ['Pinned']);
  assert.equal(await p.page.isHidden('#find'), true);
  await p.page.click('#chats .row[data-chat="c1"]');
  assert.deepEqual(await p.texts('#chats .row.here .t'), ['One']);
  await done(p);
});

test('the right-click menu lists its items with keys, moves with the arrows and runs an item by its letter', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One')] }) } });
  await rightClick(p, '#chats .row[data-chat="c1"]');
  assert.equal(await p.page.getAttribute('#menu', 'class'), 'short');
  assert.deepEqual(await p.texts('#menu .mi .mt'), ['Open here', 'Open beside', 'Open below', 'Open in new window', 'Pin', 'Rename', 'Make a copy', 'Fork', 'Move to project', 'Delete']);
  assert.deepEqual(await p.texts('#menu .mi kbd'), ['P', 'R', 'C', 'F', '⌫']);
  assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Open here');
  await p.page.keyboard.press('ArrowDown');
  assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Open beside');
  await p.page.keyboard.press('ArrowUp');
  await p.page.keyboard.press('ArrowUp');
  assert.equal(await p.page.evaluate(() => document.activeElement.querySelector('.mt').textContent), 'Delete');
  await p.page.keyboard.press('p');
  assert.equal(await p.page.isHidden('#menu'), true);
  await p.tick(600);
  assert.equal((await p.waitCall('save')).at(-1).chats[0].pinned, true);
  await rightClick(p, '#chats .row[data-chat="c1"]');
  assert.equal(await menuItem(p.page, 'Unpin').count(), 1);
  await done(p);
});

test('renaming a row keeps a cleaned new name on Enter and changes nothing on Escape or when empty', async () => {
  const cases = [
    { typed: '  Trip   to\tLisbon ', key: 'Enter', title: 'Trip to Lisbon', saves: 1 },
    { typed: 'Something else', key: 'Escape', title: 'One', saves: 0 },
    { typed: '    ', key: 'Enter', title: 'One', saves: 0 },
  ];
  for (const c of cases) {
    const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One', [said('hi')])] }) } });
    await p.page.click('#chats .row[data-chat="c1"]');
    await rightClick(p, '#chats .row[data-chat="c1"]');
    await menuItem(p.page, 'Rename').click();
    assert.equal(await p.page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 3, 'the title is selected');
    await p.page.fill('#chats input.rename', c.typed);
    await p.page.keyboard.press(c.key);
    assert.deepEqual(await rows(p), [c.title]);
    assert.equal(await p.page.textContent('#ttl'), c.title);
    await p.tick(600);
    assert.equal((await p.calls('save')).length, c.saves, JSON.stringify(c.typed));
    await done(p);
  }
});

test('making a copy gives new ids, drops the source and the pin, takes the main folder and goes first', async () => {
  const source = chat('c1', 'x'.repeat(100), [said('q'), answered('a')], {
    pinned: true, folder: '/w/copy', copy: { path: '/w/copy', main: '/w/main', root: '/w/.copies', branch: 'b' },
    from: { app: 'codex', id: 'x1', live: true }, shade: 'kept',
  });
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c0', 'Zero'), source] }) } });
  await rightClick(p, '#chats .row[data-chat="c1"]');
  await menuItem(p.page, 'Make a copy').click();
  await p.tick(600);
  const [copy, ...rest] = (await p.waitCall('save')).at(-1).chats;
  assert.deepEqual(rest.map((c) => c.id), ['c0', 'c1']);
  assert.notEqual(copy.id, 'c1');
  assert.notEqual(copy.panes[0].id, 'c1-pane');
  assert.equal(copy.title, `${'x'.repeat(92)} (copy)`);
  assert.equal(copy.folder, '/w/main');
  for (const gone of ['from', 'pinned', 'copy']) assert.equal(copy[gone], undefined, gone);
  assert.equal(copy.shade, 'kept');
  assert.equal(copy.panes[0].messages.length, 2);
  assert.equal(await p.page.textContent('#ttl'), copy.title);
  await done(p);
});

test('deleting asks with the chat\'s title, forgets its pane and closes its view', async () => {
  const cases = [
    { chat: chat('c1', 'Plain', [said('q')]), detail: 'Plain' },
    {
      chat: chat('c1', 'Copied', [said('q')], { folder: '/w/copy', copy: { path: '/w/copy', main: '/w/main', root: '/w/.copies', branch: 'b' } }),
      detail: 'Copied. Its own copy stays in /w/.copies. To remove it, right click the chat and pick Remove copy first.',
    },
  ];
  for (const c of cases) {
    const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [c.chat, chat('c2', 'Other')] }) } });
    await p.page.click('#chats .row[data-chat="c1"]');
    await rightClick(p, '#chats .row[data-chat="c1"]');
    await p.page.keyboard.press('Backspace');
    assert.equal(await p.page.textContent('dialog.ask b'), 'Delete this chat?');
    assert.equal(await p.page.textContent('dialog.ask p'), c.detail);
    assert.equal(await p.page.textContent('dialog.ask button.yes'), 'Delete');
    await p.page.click('dialog.ask button.yes');
    await p.waitCall('drop_pane');
    assert.deepEqual((await p.calls('drop_pane'))[0], { pane: 'c1-pane' });
    assert.deepEqual(await rows(p), ['Other']);
    assert.equal(await p.page.locator('#ttl').isHidden(), true, 'the only open chat became a new chat');
    await p.tick(600);
    assert.deepEqual((await p.waitCall('save')).at(-1).chats.map((x) => x.id), ['c2']);
    await done(p);
  }
});

test('a chat whose pane the backend fails to forget is still deleted, and the failure shows', async () => {
  const failure = 'The program could not let go of this chat';
  const p = await openPage(browser, {
    answers: { load: loadAnswer({ chats: [chat('c1', 'Plain', [said('q')]), chat('c2', 'Other')] }) },
    fails: { drop_pane: failure },
  });
  await p.page.click('#chats .row[data-chat="c1"]');
  await rightClick(p, '#chats .row[data-chat="c1"]');
  await p.page.keyboard.press('Backspace');
  await p.page.click('dialog.ask button.yes');
  await p.waitCall('drop_pane');
  await p.until((text) => [...document.querySelectorAll('.pane.here .list .bad')].some((e) => e.textContent === text), failure);
  assert.deepEqual(await rows(p), ['Other']);
  await done(p);
});

test('another app\'s tab fetches its list and shows groups with counts, Show more and folding kept in storage', async () => {
  const p = await openPage(browser, { answers: { shelf: SHELF } });
  await p.page.click('#apps button[data-app="codex"]');
  assert.deepEqual(await p.calls('shelf'), [{ kind: 'codex' }]);
  assert.equal(await p.storage('side'), '"codex"');
  assert.equal(await p.page.isVisible('#find'), true);
  assert.equal(await p.page.textContent('#plan'), 'ChatGPT Plus');
  await p.page.waitForSelector('#chats .ghead', { timeout: WAIT_MS });
  assert.deepEqual(await heads(p), ['Work 7', 'Archive 1']);
  assert.deepEqual(await rows(p), ['Work 1', 'Work 2', 'Work 3', 'Work 4', 'Work 5']);
  await p.page.click('#chats .more');
  assert.equal((await rows(p)).length, 7);
  assert.equal(await p.page.locator('#chats .more').count(), 0);

  await p.page.click('#chats .ghead[data-group="g2"]');
  assert.ok((await rows(p)).includes('Old budget'));
  assert.deepEqual(JSON.parse(await p.storage('shut')), { 'codex|g2': false });
  const link = p.page.locator('#chats a.site');
  assert.equal(await link.textContent(), 'Chats on the ChatGPT website');
  assert.equal(await link.getAttribute('data-tip'), 'Opens in your browser. Website chats cannot be shown here.');
  assert.match(await link.getAttribute('href'), /^https:\/\//);

  await p.page.reload();
  await p.page.waitForSelector('#chats .ghead', { timeout: WAIT_MS });
  assert.equal(await p.page.getAttribute('#apps button.on', 'data-app'), 'codex', 'the tab is kept');
  assert.ok((await rows(p)).includes('Old budget'), 'the unfolded group stays open');
  await done(p);
});

test('typing in find opens groups with hits, leaves the others out, and clearing it folds them again', async () => {
  const p = await openPage(browser, { answers: { shelf: SHELF } });
  await p.page.click('#apps button[data-app="codex"]');
  await p.page.waitForSelector('#chats .ghead', { timeout: WAIT_MS });
  const cases = [
    { typed: 'BUDGET', heads: ['Archive 1'], rows: ['Old budget'] },
    { typed: 'work', heads: ['Work 7'], rows: work.map((w) => w.title) },
    { typed: 'nothing like it', heads: [], rows: [], empty: 'No chat has that name.' },
    { typed: '', heads: ['Work 7', 'Archive 1'], rows: work.slice(0, 5).map((w) => w.title) },
  ];
  for (const c of cases) {
    await p.page.fill('#find', c.typed);
    assert.deepEqual(await heads(p), c.heads, c.typed);
    assert.deepEqual(await rows(p), c.rows, c.typed);
    if (c.empty) assert.equal(await p.page.textContent('#chats .empty'), c.empty);
  }
  await done(p);
});

test('an empty or failed list says so, and a failed fetch keeps the old list under the failure', async () => {
  const p = await openPage(browser, { hold: ['shelf'] });
  await p.page.click('#apps button[data-app="codex"]');
  assert.equal(await p.page.textContent('#chats .empty'), 'Getting your chats');
  await p.release('shelf', { groups: [] });
  await p.until(() => document.querySelector('#chats .empty').textContent === 'ChatGPT has no chats on this computer yet.');
  await done(p);

  const q = await openPage(browser, { answers: { load: loadAnswer({ shelf: { codex: SHELF } }) }, fails: { shelf: 'Codex keeps no chats here' } });
  await q.page.click('#apps button[data-app="codex"]');
  await q.page.waitForSelector('#chats .trouble', { timeout: WAIT_MS });
  assert.equal(await q.page.textContent('#chats .trouble'), 'Codex keeps no chats here');
  assert.equal(await q.page.evaluate(() => document.querySelector('#chats').firstElementChild.className), 'bad trouble');
  assert.equal((await rows(q)).length, 5, 'the list from before stays');
  await done(q);
});

test('opening another app\'s chat shows its messages with that app\'s model, and its kind decides live or copy', async () => {
  const cases = [
    { app: 'codex', item: work[0], who: 'GPT-9', pick: 'GPT-9 Low', bar: ['ChatGPT chat'], warmed: false },
    {
      app: 'gemini', item: { id: 'g-1', title: 'Poems', at: 3 }, who: 'Gemini', pick: '', bar: ["Copy: Gemini chats can't be continued from here"], warmed: true,
    },
  ];
  for (const c of cases) {
    const shelf = { groups: [{ id: 'g', name: 'Recent', chats: [c.item] }] };
    const p = await openPage(browser, { answers: { shelf, open_chat: { ...OPENED, model: c.app === 'codex' ? 'gpt-9' : null } } });
    await p.page.click(`#apps button[data-app="${c.app}"]`);
    await p.clearCalls();
    await p.page.click(`#chats .row[data-item="${c.item.id}"]`);
    await p.page.waitForSelector('.pane.here .msg.ai', { timeout: WAIT_MS });
    assert.deepEqual(await p.calls('open_chat'), [{ kind: c.app, id: c.item.id, want: 40 }]);
    assert.deepEqual(await p.texts('.pane.here .msg .words'), ['Plan it', 'Here is a plan']);
    assert.equal(await p.page.textContent('.pane.here .msg.ai .who'), c.app === 'codex' ? c.who : 'Gemini');
    if (c.pick) assert.equal(await p.page.textContent('.pane.here .pick'), c.pick);
    assert.deepEqual(await p.texts('.pane.here .pbar > *'), c.bar);
    assert.equal(await p.page.textContent('#ttl'), c.item.title);
    assert.deepEqual(await p.texts('#chats .row.here .t'), [c.item.title]);
    const warms = await p.calls('warm');
    assert.equal(warms.length, c.warmed ? 1 : 0, `${c.app}: only a copy is warmed at once`);
    if (c.warmed) assert.equal(warms[0].folder, null);
    await done(p);
  }
});

test('a failed opening puts the chat from before back, and a chat on a Mac that is off never opens', async () => {
  const p = await openPage(browser, {
    answers: { load: loadAnswer({ chats: [chat('c1', 'Mine', [said('x')])] }), shelf: SHELF },
    fails: { open_chat: 'That chat could not be read' },
  });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.click('#apps button[data-app="codex"]');
  await p.page.click('#chats .row[data-item="w1"]');
  await p.page.waitForSelector('.pane.here .list .bad', { timeout: WAIT_MS });
  assert.equal(await p.page.textContent('.pane.here .list .bad'), 'That chat could not be read');
  assert.equal(await p.page.textContent('#ttl'), 'Mine');
  await done(p);

  const far = { id: 'mac:studio:s1', title: 'Far away', mac: 'Mac Studio', offline: true, at: 9 };
  const q = await openPage(browser, { answers: { shelf: { groups: [{ id: 'g', name: 'Recent', chats: [far] }] }, macs: [{ id: 'studio', name: 'Mac Studio' }] } });
  await q.page.click('#apps button[data-app="claude"]');
  await q.page.waitForSelector('#chats .row.off', { timeout: WAIT_MS });
  assert.equal(await q.page.getAttribute('#chats .row.off', 'data-tip'), 'Far away\nMac Studio is off: opens when it is on');
  assert.equal(await q.page.locator('#chats .row.off svg.mon').count(), 1);
  await q.page.click('#chats .row.off');
  assert.equal(await q.page.textContent('.pane.here .list .bad'), 'Mac Studio is off: opens when it is on');
  assert.equal((await q.calls('open_chat')).length, 0);
  assert.ok((await q.names()).includes('macs'), 'the Claude tab also asks for the Macs');
  assert.deepEqual(await q.waitCall('mac_shelf'), [{ host: 'studio' }], 'each Mac is fetched by its id');
  await done(q);
});

test('Show earlier messages asks for four times as many and keeps the shown ones meanwhile', async () => {
  const p = await openPage(browser, { answers: { shelf: SHELF, open_chat: { ...OPENED, more: true } }, hold: [] });
  await p.page.click('#apps button[data-app="codex"]');
  await p.page.click('#chats .row[data-item="w2"]');
  await p.page.waitForSelector('.pane.here .pbar .link', { timeout: WAIT_MS });
  assert.equal(await p.page.textContent('.pane.here .pbar .link'), 'Show earlier messages');
  await p.js(() => window.__fake.hold.add('open_chat'));
  await p.page.click('.pane.here .pbar .link');
  await p.waitHeld('open_chat');
  assert.deepEqual((await p.calls('open_chat')).at(-1), { kind: 'codex', id: 'w2', want: 160 });
  assert.equal((await p.texts('.pane.here .msg')).length, 2, 'the messages shown so far stay');
  assert.equal(await p.page.locator('.pane.here .opening').count(), 0);
  await done(p);
});

test('a row that was dragged does not also open, and one dropped on a chat\'s right half opens beside it', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One'), chat('c2', 'Two')] }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  const row = await p.page.locator('#chats .row[data-chat="c2"]').boundingBox();
  await p.page.mouse.move(row.x + 20, row.y + 8);
  await p.page.mouse.down();
  await p.page.mouse.move(row.x + 60, row.y + 30, { steps: 4 });
  await p.page.mouse.up();
  assert.equal(await p.page.textContent('#ttl'), 'One', 'the drag did not open the row');

  const pane = await p.page.locator('.pane').boundingBox();
  await p.page.mouse.move(row.x + 20, row.y + 8);
  await p.page.mouse.down();
  await p.page.mouse.move(pane.x + pane.width * 0.9, pane.y + pane.height / 2, { steps: 6 });
  await p.page.mouse.up();
  assert.deepEqual(await p.texts('.pane .ptop .name'), ['One', 'Two']);
  await done(p);
});

test('the shown app\'s list is fetched again on focus only when the last fetch is over 20 seconds old', async () => {
  const p = await openPage(browser, { answers: { shelf: SHELF }, paused: true });
  await p.page.click('#apps button[data-app="codex"]');
  await p.waitCall('shelf');
  const focus = () => p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await p.tick(19000);
  await focus();
  assert.equal((await p.calls('shelf')).length, 1);
  await p.tick(2000);
  await focus();
  await p.waitCall('shelf', 2);
  await done(p);
});
