// The main page's start, its chat records, saving and the update restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer, WAIT_MS } from './harness.mjs';

const browser = useBrowser();
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function menuItem(page, text) {
  return page.locator('#menu .mi').filter({ has: page.locator('.mt', { hasText: new RegExp(`^${text}$`) }) });
}

async function pin(p, id) {
  await p.page.click(`#chats .row[data-chat="${id}"]`, { button: 'right' });
  await menuItem(p.page, 'Pin').click();
}

async function lastSaved(p, count = 1) {
  const saves = await p.waitCall('save', count);
  return saves.at(-1);
}

test('start repairs an interrupted answer, splits old two-pane chats and keeps unknown fields', async () => {
  const broken = chat('c1', 'Broken', [
    said('fix it', { mood: 'tense' }),
    answered('Half', {
      status: 'Writing', since: 5, extraField: { deep: [1, 2] },
      changes: [{ id: 'k1', act: 'edit', file: 'a.txt', state: 'waiting' }, { id: 'k2', act: 'run', state: 'done' }],
    }),
    answered('Late', { status: 'Thinking', error: 'Timed out' }),
  ], { shade: 'blue', project: 'p1' });
  const pair = chat('c2', 'Pair', [said('hello')], { pinned: true });
  pair.panes.push({ id: 'c2-second', pick: { kind: 'codex', model: 'gpt-9', level: 'medium', fast: false }, messages: [said('other')] });
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [broken, pair] }) } });

  assert.deepEqual((await p.names()).filter((n) => n === 'load' || n === 'models'), ['load', 'models']);
  assert.deepEqual(await p.texts('#chats .row .t'), ['Pair (Opus 5.5)', 'Pair (GPT-9)', 'Broken'], 'pinned chats come first');

  await pin(p, 'c1');
  const saved = (await lastSaved(p)).chats;
  assert.deepEqual(saved.map((c) => c.title), ['Broken', 'Pair (Opus 5.5)', 'Pair (GPT-9)']);

  const [repaired, first, second] = saved;
  const [question, half, late] = repaired.panes[0].messages;
  assert.equal(question.mood, 'tense');
  assert.equal(half.status, undefined);
  assert.equal(half.error, 'Stopped');
  assert.deepEqual(half.extraField, { deep: [1, 2] });
  assert.deepEqual(half.changes.map((c) => c.state), ['refused', 'done']);
  assert.equal(late.error, 'Timed out', 'an answer that failed keeps its own reason');
  assert.equal(repaired.shade, 'blue');
  assert.equal(repaired.project, 'p1');

  assert.equal(first.id, 'c2');
  assert.match(second.id, UUID);
  assert.deepEqual(first.panes.map((x) => x.id), ['c2-pane']);
  assert.deepEqual(second.panes.map((x) => x.id), ['c2-second']);
  assert.equal(second.pinned, true);
  for (const c of saved) for (const m of c.panes[0].messages) assert.ok(m.id, 'every saved message has an id');
  await done(p);
});

test('changes within 600 ms are written as one save of the whole list with last and no trio', async () => {
  const last = { kind: 'codex', model: 'gpt-9', level: 'medium', fast: false };
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One'), chat('c2', 'Two')], last }) } });
  await p.pause();
  await pin(p, 'c1');
  await p.tick(300);
  await pin(p, 'c2');
  await p.tick(299);
  assert.equal((await p.calls('save')).length, 0);
  await p.tick(1);
  const save = await lastSaved(p);
  assert.equal((await p.calls('save')).length, 1);
  assert.deepEqual(save.chats.map((c) => [c.id, c.pinned]), [['c1', true], ['c2', true]]);
  assert.deepEqual(save.last, last);
  assert.equal(save.trio, null);
  await done(p);
});

test('a save waits for the one before it and then writes the list as it is by then', async () => {
  const p = await openPage(browser, { hold: ['save'], answers: { load: loadAnswer({ chats: [chat('c1', 'One'), chat('c2', 'Two')] }) } });
  await p.pause();
  await pin(p, 'c1');
  await p.tick(600);
  await p.waitHeld('save');
  await pin(p, 'c2');
  await p.tick(600);
  assert.equal((await p.calls('save')).length, 1, 'the second save waits for the first');
  await p.release('save', null);
  await p.waitHeld('save');
  const saves = await p.calls('save');
  assert.equal(saves.length, 2);
  assert.deepEqual(saves[1].chats.map((c) => [c.id, c.pinned]), [['c1', true], ['c2', true]]);
  await p.release('save', null);
  await done(p);
});

test('a new chat with unsent text is not part of the saved list', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One')] }) } });
  await p.page.fill('.pane.here textarea', 'not sent yet');
  await pin(p, 'c1');
  await p.tick(600);
  assert.deepEqual((await lastSaved(p)).chats.map((c) => c.id), ['c1']);
  await done(p);
});

test('closing writes the waiting save and the layout at once, then ends the window', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One')] }) } });
  await p.pause();
  await pin(p, 'c1');
  await p.emit('closing', null, 'main');
  await p.waitCall('window');
  const names = await p.names();
  assert.ok(names.includes('save') && names.includes('keep_layout'));
  assert.ok(names.indexOf('window') > names.indexOf('save'));
  assert.deepEqual((await p.calls('window')).at(-1), { what: 'end' });
  await done(p);
});

test('a list that could not be loaded is never written over the stored one', async () => {
  const p = await openPage(browser, { fails: { load: 'The chat list could not be read' } });
  await p.page.waitForSelector('.pane.here .list .bad', { timeout: WAIT_MS });
  assert.equal(await p.page.textContent('.pane.here .list .bad'), 'The chat list could not be read');
  await p.page.click('.pane.here .pick');
  await p.page.click('#menu .model >> nth=1');
  await p.tick(700);
  await p.emit('closing', null, 'main');
  await p.waitCall('window');
  assert.equal((await p.calls('save')).length, 0);
  await done(p);
});

const restartCases = [
  { name: 'nothing to lose', prepare: async () => {}, asks: null },
  {
    name: 'text in another open chat',
    prepare: async (p) => {
      await p.page.fill('.pane.here textarea', 'half a thought');
      await p.page.click('#beside');
    },
    asks: 'Files you added, or text in another open chat, will be lost.',
  },
  {
    name: 'a chat in its own window',
    prepare: async (p) => { await p.emit('away', ['c2'], 'main'); },
    asks: 'Chats in their own windows close too.',
  },
];

for (const c of restartCases) {
  test(`update restart with ${c.name} ${c.asks ? 'asks first' : 'asks nothing'}, keeps the place and restarts`, async () => {
    const p = await openPage(browser, { answers: { newer: true, load: loadAnswer({ chats: [chat('c1', 'One'), chat('c2', 'Two')] }) } });
    assert.equal(await p.page.isVisible('#update'), false);
    await p.tick(30000);
    await p.page.waitForSelector('#update', { state: 'visible', timeout: WAIT_MS });
    await c.prepare(p);
    await p.page.fill('.pane.here textarea', 'keep me');
    await p.page.click('#update');
    if (c.asks) {
      await p.page.waitForSelector('dialog.ask', { timeout: WAIT_MS });
      assert.equal(await p.page.textContent('dialog.ask b'), 'Restart now?');
      assert.equal(await p.page.textContent('dialog.ask p'), c.asks);
      await p.page.click('dialog.ask button.yes');
    } else {
      assert.equal(await p.page.locator('dialog.ask').count(), 0);
    }
    await p.waitCall('restart');
    const names = await p.names();
    assert.ok(names.lastIndexOf('save') < names.indexOf('restart'), 'the list is saved before the restart');
    const back = JSON.parse(await p.storage('back'));
    assert.equal(back.text, 'keep me');
    assert.equal(await p.page.textContent('#update'), 'Restarting…');
    await done(p);
  });
}

test('a refused update restart leaves the button usable and shows why', async () => {
  const p = await openPage(browser, { answers: { newer: true }, fails: { restart: "Error invoking remote method 'restart': Error: The program could not start again" } });
  await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await p.page.waitForSelector('#update', { state: 'visible', timeout: WAIT_MS });
  await p.page.click('#update');
  await p.page.waitForSelector('.pane.here .list .bad', { timeout: WAIT_MS });
  assert.equal(await p.page.textContent('.pane.here .list .bad'), 'The program could not start again');
  assert.equal(await p.page.textContent('#update'), 'Restart to update');
  assert.equal(await p.page.isEnabled('#update'), true);
  await done(p);
});

test('after an update restart the same chat comes back with its unsent text and back is gone', async () => {
  const cases = [
    { back: { id: 'c2', text: 'where was I' }, title: 'Two' },
    { back: { id: 'gone', text: 'still here' }, title: '' },
  ];
  for (const c of cases) {
    const p = await openPage(browser, {
      answers: { load: loadAnswer({ chats: [chat('c1', 'One'), chat('c2', 'Two')] }) },
      storage: { back: JSON.stringify(c.back) },
    });
    assert.equal(await p.page.inputValue('.pane.here textarea'), c.back.text);
    assert.equal((await p.page.locator('#ttl').textContent()) || '', c.title);
    assert.equal(await p.storage('back'), null);
    await done(p);
  }
});

test('Ctrl+N shows a new chat in the main window and does nothing in a chat window', async () => {
  const load = loadAnswer({ chats: [chat('c1', 'One', [said('hi')])] });
  const main = await openPage(browser, { answers: { load } });
  await main.page.click('#chats .row[data-chat="c1"]');
  await main.clearCalls();
  await main.page.keyboard.press('Control+n');
  assert.equal(await main.page.locator('#ttl').isHidden(), true);
  assert.equal(await main.page.locator('.pane').count(), 1);
  assert.equal((await main.calls('warm')).length, 1, 'the new chat is warmed');
  await done(main);

  const alone = await openPage(browser, { answers: { load }, alone: { key: 'c1', title: 'One', open: { chat: 'c1', text: '' } } });
  await alone.page.keyboard.press('Control+n');
  assert.equal(await alone.page.textContent('#ttl'), 'One');
  await done(alone);
});

test('files dropped on the window join the current chat and their problems show as notes', async () => {
  const p = await openPage(browser);
  await p.emit('over', true, 'main');
  assert.equal(await p.page.locator('.pane.here form.over').count(), 1);
  await p.emit('dropped', [
    { path: '/home/u/notes.txt', name: 'notes.txt', image: false, text: 'x' },
    { name: 'huge.png', problem: 'That picture is too big' },
  ], 'main');
  assert.equal(await p.page.locator('.pane.here form.over').count(), 0);
  assert.deepEqual(await p.page.locator('.pane.here .chips .chip[data-id="file"]').evaluateAll((els) => els.map((e) => e.firstChild.textContent)), ['notes.txt']);
  assert.equal(await p.page.textContent('.pane.here .list .bad'), 'That picture is too big');
  assert.equal(await p.page.isEnabled('.pane.here .go'), true);
  await done(p);
});
