// Open chats: columns, closing, Choose one, dragging, resizing, the kept
// layout and chats in windows of their own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer, WAIT_MS } from './harness.mjs';

const browser = useBrowser();
const NO_ROOM_BESIDE = 'There is no room beside it. Make the window wider, or put the chat below.';
const NO_ROOM_BELOW = 'There is no room below it. Make the window taller, or put the chat beside it.';
const TWO = [chat('c1', 'One', [said('first')]), chat('c2', 'Two', [said('second')])];

async function names(p) { return p.texts('.pane .ptop .name'); }
async function current(p) { return p.page.textContent('#ttl'); }

// Opens c1 and c2 side by side, c2 on the right and current.
async function twoSideBySide(p) {
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.click('#chats .row[data-chat="c2"]', { modifiers: ['Alt'] });
}

function menuItem(page, text) {
  return page.locator('#menu .mi').filter({ has: page.locator('.mt', { hasText: new RegExp(`^${text}$`) }) });
}

test('a view gives a chat back its unsent text and files when the chat comes back', async () => {
  const file = { path: '/home/ann/notes.txt', name: 'notes.txt', image: false };
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: TWO }), add_files: [file] } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.fill('.pane.here textarea', 'half a thought');
  await p.page.click('.pane.here .add');
  await p.page.locator('#menu .mi', { hasText: 'Add files or pictures' }).click();
  await p.page.waitForSelector('.pane.here .chips .chip[data-id="file"]');
  await p.page.click('#chats .row[data-chat="c2"]');
  assert.equal(await p.page.inputValue('.pane.here textarea'), '');
  assert.equal(await p.page.locator('.pane.here .chips .chip[data-id="file"]').count(), 0);
  await p.page.fill('.pane.here textarea', 'other words');
  await p.page.click('#chats .row[data-chat="c1"]');
  assert.equal(await p.page.inputValue('.pane.here textarea'), 'half a thought');
  assert.deepEqual(await p.page.locator('.pane.here .chips .chip[data-id="file"]').evaluateAll((els) => els.map((e) => e.firstChild.textContent)), ['notes.txt']);
  await p.page.click('#chats .row[data-chat="c2"]');
  assert.equal(await p.page.inputValue('.pane.here textarea'), 'other words');
  await done(p);
});

test('a picture in the box shows above the text and every other file is a chip under it, each with its own ×', async () => {
  const PNG = btoa('\x89PNG\r\n\x1a\n');
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: TWO }), picture: PNG } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.js(() => addFiles([
    { path: '/home/ann/cat.png', name: 'cat.png', image: true },
    { path: '/home/ann/notes.txt', name: 'notes.txt', image: false, text: 'x' },
    { path: '/home/ann/b.md', name: 'b.md', image: false, text: 'y' },
  ], view));
  assert.deepEqual(await p.page.locator('.pane.here .list .boxpic .unpic').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))), ['Remove cat.png']);
  assert.equal(await p.page.locator('.pane.here .list .file').count(), 0, 'no file chip above the text');
  const chips = () => p.page.locator('.pane.here .chips .chip[data-id="file"]').evaluateAll((els) => els.map((e) => [e.firstChild.textContent, e.querySelector('.cx').getAttribute('aria-label')]));
  assert.deepEqual(await chips(), [['notes.txt', 'Remove notes.txt'], ['b.md', 'Remove b.md']]);
  await p.page.click('.pane.here .chips .chip[data-id="file"]:first-child .cx');
  assert.deepEqual(await chips(), [['b.md', 'Remove b.md']]);
  await p.page.click('.pane.here .list .boxpic .unpic');
  assert.equal(await p.page.locator('.pane.here .list .boxpic').count(), 0);
  assert.deepEqual(await p.js(() => view.files.map((f) => f.name)), ['b.md']);
  await done(p);
});

test('adding chats stops at the least room a chat needs and says why', async () => {
  const cases = [
    { button: '#beside', fits: 3, note: NO_ROOM_BESIDE, count: (p) => p.page.locator('#panes > .col').count() },
    { button: '#below', fits: 3, note: NO_ROOM_BELOW, count: (p) => p.page.locator('#panes .col:first-child > .pane').count() },
  ];
  for (const c of cases) {
    const p = await openPage(browser);
    for (let i = 1; i < c.fits; i++) await p.page.click(c.button);
    assert.equal(await c.count(p), c.fits);
    assert.equal(await p.page.locator('#panes.many').count(), 1);
    const warmed = (await p.calls('warm')).length;
    await p.page.click(c.button);
    assert.equal(await c.count(p), c.fits, `${c.button} does not squeeze in another chat`);
    assert.equal((await p.calls('warm')).length, warmed);
    assert.equal(await p.page.textContent('.pane.here .list .bad'), c.note);
    await done(p);
  }
});

test('closing: Ctrl+W leaves a lone chat alone, the × replaces it, and with two the one before becomes current', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: TWO }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.keyboard.press('Control+w');
  assert.equal(await current(p), 'One');
  await p.page.locator('.pane .ptop .x').dispatchEvent('click');
  assert.equal(await p.page.locator('#ttl').isHidden(), true, 'a new chat took its place');
  assert.equal(await p.page.locator('.pane').count(), 1);

  await twoSideBySide(p);
  assert.deepEqual(await names(p), ['One', 'Two']);
  assert.equal(await current(p), 'Two');
  await p.page.keyboard.press('Control+w');
  assert.equal(await p.page.locator('.pane').count(), 1);
  assert.equal(await current(p), 'One');
  await done(p);
});

test('Choose one keeps the pressed chat, asking first when another holds unsent text', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: TWO }) } });
  await twoSideBySide(p);
  await p.page.fill('#panes .col:first-child textarea', 'unsent words');
  await p.page.click('#one');
  assert.equal(await p.page.locator('.cover .keep').count(), 2);
  assert.equal(await p.page.textContent('#one'), 'Cancel');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.locator('.cover').count(), 0);
  assert.equal(await p.page.textContent('#one'), 'Choose one');

  await p.page.click('#one');
  await p.page.click('#panes .col:nth-child(3) .cover .keep');
  assert.equal(await p.page.textContent('dialog.ask b'), 'Close the other chats?');
  assert.equal(await p.page.textContent('dialog.ask p'), 'One of them has a message you did not send yet. It will be lost.');
  await p.page.click('dialog.ask button:not(.yes)');
  assert.equal(await p.page.locator('.pane').count(), 2);

  await p.page.click('#panes .col:nth-child(3) .cover .keep');
  await p.page.click('dialog.ask button.yes');
  await p.until(() => document.querySelectorAll('.pane').length === 1);
  assert.equal(await current(p), 'Two');
  assert.equal(await p.page.isHidden('#one'), true);
  await done(p);
});

test('the layout is kept 500 ms after the last change, only when it differs, and again after a failed write', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: TWO }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.tick(600);
  await p.pause();
  await p.clearCalls();
  await p.page.click('#beside');
  await p.tick(499);
  assert.equal((await p.calls('keep_layout')).length, 0);
  await p.tick(1);
  const [first] = await p.waitCall('keep_layout');
  assert.deepEqual(first.layout, {
    cols: [{ w: 1, list: [{ h: 1, chat: 'c1', from: null }] }, { w: 1, list: [{ h: 1, chat: null, from: null }] }],
    here: 1,
  });

  await p.page.click('#chats .row[data-chat="c1"]');
  await p.tick(500);
  assert.equal((await p.waitCall('keep_layout', 2))[1].layout.here, 0, 'showing the open chat makes its view current');
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.tick(500);
  assert.equal((await p.calls('keep_layout')).length, 2, 'an unchanged layout is not written again');

  await p.fail('keep_layout', 'That arrangement cannot be kept');
  await p.page.click('#below');
  await p.tick(500);
  await p.waitCall('keep_layout', 3);
  await p.answer('keep_layout', null);
  // A new blank chat in the same place leaves the layout as it was.
  await p.page.click('#new');
  await p.tick(500);
  const calls = await p.waitCall('keep_layout', 4);
  assert.deepEqual(calls[3].layout, calls[2].layout, 'the refused layout is written again');
  await done(p);
});

test('a kept layout comes back without deleted or repeated chats, and a lone empty chat is not used', async () => {
  const cases = [
    {
      name: 'deleted and repeated entries are left out',
      layout: {
        cols: [
          { w: 0.6, list: [{ h: 1, chat: 'c1' }, { h: 1, chat: 'gone' }] },
          { w: 1.4, list: [{ h: -2, chat: 'c1' }, { h: 'x', chat: 'c2' }] },
        ],
        here: 1,
      },
      names: ['One', 'Two'], grows: ['0.6', '1.4'], current: 'Two',
    },
    { name: 'a lone empty chat', layout: { cols: [{ w: 0.3, list: [{ h: 1, chat: null, from: null }] }], here: 0 }, names: ['New chat'], grows: ['1'], current: '' },
    { name: 'only deleted chats', layout: { cols: [{ w: 0.3, list: [{ h: 1, chat: 'gone' }] }], here: 0 }, names: ['New chat'], grows: ['1'], current: '' },
  ];
  for (const c of cases) {
    const p = await openPage(browser, { answers: { load: loadAnswer({ chats: TWO, layout: c.layout }) } });
    assert.deepEqual(await names(p), c.names, c.name);
    assert.deepEqual(await p.page.locator('#panes > .col').evaluateAll((els) => els.map((e) => e.style.flexGrow)), c.grows, c.name);
    assert.equal((await p.page.locator('#ttl').textContent()) || '', c.current, c.name);
    assert.equal((await p.calls('warm')).length, 1, `${c.name}: the current chat is warmed`);
    await done(p);
  }
});

test('a kept layout entry for another app\'s chat opens that chat again', async () => {
  const layout = { cols: [{ w: 1, list: [{ h: 1, chat: 'c1' }] }, { w: 1, list: [{ h: 1, chat: null, from: { app: 'codex', id: 'x1', title: 'Plan the trip' } }] }], here: 1 };
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: TWO, layout }) }, hold: ['open_chat'] });
  await p.waitHeld('open_chat');
  assert.deepEqual((await p.calls('open_chat'))[0], { kind: 'codex', id: 'x1', want: 40 });
  assert.equal(await p.page.textContent('#panes .col:nth-child(3) .opening'), 'Opening the chat');
  assert.equal((await p.calls('warm')).length, 0, 'a chat still opening is not warmed');
  await p.release('open_chat', { messages: [{ role: 'user', text: 'Where to?' }, { role: 'assistant', text: 'Lisbon', model: 'gpt-9' }], model: 'gpt-9', level: 'low', more: false });
  await p.page.waitForSelector('#panes .col:nth-child(3) .msg.ai', { timeout: WAIT_MS });
  assert.equal(await p.page.textContent('#panes .col:nth-child(3) .msg.ai .who'), 'GPT-9');
  assert.equal(await p.page.textContent('#panes .col:nth-child(3) .ptop .name'), 'Plan the trip');
  await done(p);
});

test('dragging a chat by its title bar moves it by zone, and short or self drags change nothing', async () => {
  const cases = [
    { name: 'onto the right half', to: (r) => [r.x + r.width * 0.9, r.y + r.height * 0.5], names: ['Two', 'One'], cols: 2 },
    { name: 'onto the lower half', to: (r) => [r.x + r.width * 0.5, r.y + r.height * 0.9], names: ['Two', 'One'], cols: 1 },
    { name: 'onto the middle', to: (r) => [r.x + r.width * 0.5, r.y + r.height * 0.5], names: ['Two', 'One'], cols: 2 },
    { name: 'less than 7 pixels', to: null, nudge: 5, names: ['One', 'Two'], cols: 2 },
    { name: 'onto itself', self: true, to: (r) => [r.x + r.width * 0.9, r.y + r.height * 0.5], names: ['One', 'Two'], cols: 2 },
  ];
  for (const c of cases) {
    const p = await openPage(browser, { answers: { load: loadAnswer({ chats: TWO }) } });
    await twoSideBySide(p);
    const grab = await p.page.locator('#panes .col:first-child .ptop').boundingBox();
    const target = await p.page.locator(`#panes .col:${c.self ? 'first' : 'last'}-child .pane`).boundingBox();
    const x0 = grab.x + 40;
    const y0 = grab.y + grab.height / 2;
    await p.page.mouse.move(x0, y0);
    await p.page.mouse.down();
    if (c.to) {
      await p.page.mouse.move(x0 + 10, y0 + 10, { steps: 2 });
      const [x, y] = c.to(target);
      await p.page.mouse.move(x, y, { steps: 4 });
      assert.equal(await p.page.isVisible('.dragtag'), true, `${c.name}: the title follows the pointer`);
    } else {
      await p.page.mouse.move(x0 + c.nudge, y0, { steps: 2 });
    }
    await p.page.mouse.up();
    assert.deepEqual(await names(p), c.names, c.name);
    assert.equal(await p.page.locator('#panes > .col').count(), c.cols, c.name);
    assert.equal(await p.page.locator('.dragtag, .dropmark').count(), 0);
    await done(p);
  }
});

test('dragging the line between columns stops at the neighbour\'s least width', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: TWO }) } });
  await twoSideBySide(p);
  const line = await p.page.locator('#panes > .grip').boundingBox();
  await p.page.mouse.move(line.x + 0.5, line.y + 200);
  await p.page.mouse.down();
  await p.page.mouse.move(1275, line.y + 200, { steps: 5 });
  await p.page.mouse.up();
  const right = await p.page.locator('#panes > .col:last-child').boundingBox();
  assert.ok(Math.abs(right.width - 270) <= 2, `the right column keeps 270 pixels, got ${right.width}`);
  await p.tick(500);
  const [kept] = (await p.waitCall('keep_layout')).slice(-1);
  const [w1, w2] = kept.layout.cols.map((c) => c.w);
  assert.ok(Math.abs(w1 + w2 - 2) < 0.001, 'the shares keep their sum');
  assert.ok(w1 > w2);
  await done(p);
});

test('a chat opened in its own window is saved first, leaves the main window and later only comes forward', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: TWO }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.fill('.pane.here textarea', 'carry this');
  await p.clearCalls();
  await p.page.click('#chats .row[data-chat="c1"]', { modifiers: ['Control'] });
  const [opened] = await p.waitCall('chat_window');
  const order = await p.names();
  assert.ok(order.indexOf('save') >= 0 && order.indexOf('save') < order.indexOf('chat_window'), 'the list is saved before the window opens');
  assert.deepEqual(opened, { key: 'c1', title: 'One', open: { chat: 'c1', text: 'carry this' } });
  await p.page.waitForFunction(() => !document.querySelector('#ttl') || document.querySelector('#ttl').hidden, null, { timeout: WAIT_MS });
  assert.equal(await p.page.inputValue('.pane.here textarea'), '');

  await p.emit('away', ['c1'], 'main');
  assert.deepEqual(await p.texts('#chats .row[data-chat="c1"] .tags small'), ['Own window']);
  await p.clearCalls();
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.waitCall('chat_window');
  assert.equal((await p.calls('save')).length, 0, 'bringing a window forward saves nothing');
  assert.equal(await p.page.locator('#ttl').isHidden(), true, 'the chat does not open here');

  await p.page.click('#chats .row[data-chat="c1"]', { button: 'right' });
  await menuItem(p.page, 'Delete').click();
  assert.equal(await p.page.textContent('.pane.here .list .bad'), 'This chat is open in its own window. Close that window first.');
  assert.equal(await p.page.locator('dialog.ask').count(), 0);
  await done(p);
});

test('a chat window is refused for a chat writing an answer, one still opening, or when the window fails', async () => {
  const cases = [
    {
      name: 'writing an answer',
      prepare: async (p) => { await p.js(() => { busy['c1-pane'] = { since: 1 }; }); },
      row: '#chats .row[data-chat="c1"]',
      note: 'This chat is writing an answer. Open it in a new window when it is done.',
    },
    { name: 'the window fails', fails: { chat_window: 'The window could not open: no display' }, row: '#chats .row[data-chat="c1"]', note: 'The window could not open: no display' },
  ];
  for (const c of cases) {
    const p = await openPage(browser, { answers: { load: loadAnswer({ chats: TWO }) }, fails: c.fails });
    await p.page.click('#chats .row[data-chat="c1"]');
    if (c.prepare) await c.prepare(p);
    await p.page.click(c.row, { modifiers: ['Control'] });
    await p.page.waitForSelector('.pane.here .list .bad', { timeout: WAIT_MS });
    assert.equal(await p.page.textContent('.pane.here .list .bad'), c.note, c.name);
    assert.equal(await current(p), 'One', `${c.name}: the chat stays where it was`);
    await done(p);
  }

  const p = await openPage(browser, { answers: { shelf: { groups: [{ id: 'g', name: 'Recent', chats: [{ id: 'x1', title: 'Trip' }] }] } }, hold: ['open_chat'] });
  await p.page.click('#apps button[data-app="codex"]');
  await p.page.click('#chats .row[data-item="x1"]');
  await p.waitHeld('open_chat');
  await p.page.click('#chats .row[data-item="x1"]', { modifiers: ['Control'] });
  assert.equal(await p.page.textContent('.pane.here .list .bad'), 'The chat is still opening.');
  assert.equal((await p.calls('chat_window')).length, 0);
  await done(p);
});

test('a chat saved in a chat window joins the main list by its length', async () => {
  const list = [chat('c1', 'One', [said('a')]), chat('c2', 'Two', [said('b')]), chat('c3', 'Three', [said('c')])];
  const cases = [
    { name: 'a new chat goes to the front', saved: chat('c9', 'Nine', [said('n')]), rows: ['Nine', 'One', 'Two', 'Three'] },
    { name: 'a longer chat goes to the front', saved: chat('c3', 'Three longer', [said('c'), answered('d')]), rows: ['Three longer', 'One', 'Two'] },
    { name: 'a chat as long stays in place', saved: chat('c2', 'Two renamed', [said('b')]), rows: ['One', 'Two renamed', 'Three'] },
  ];
  for (const c of cases) {
    const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }) } });
    await p.emit('chat-saved', c.saved, 'main');
    assert.deepEqual(await p.texts('#chats .row .t'), c.rows, c.name);
    await done(p);
  }
});

test('a chat window shows its one chat, brings back its text and saves only that chat', async () => {
  const list = [chat('c1', 'One', [said('a')]), chat('c2', 'Two')];
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }) }, alone: { key: 'c1', title: 'One', open: { chat: 'c1', text: 'unsent' } } });
  assert.equal(await p.page.evaluate(() => document.body.classList.contains('alone')), true);
  assert.equal(await p.page.isVisible('#aside'), false);
  assert.equal(await p.page.inputValue('.pane.here textarea'), 'unsent');
  assert.deepEqual((await p.calls('warm')).map((w) => w.pane), ['c1-pane']);
  await p.page.click('.pane.here .pick');
  await p.page.click('#menu .model >> nth=1');
  await p.tick(700);
  const saved = await p.waitCall('save_one');
  assert.equal(saved.at(-1).chat.id, 'c1');
  assert.equal((await p.calls('save')).length, 0, 'a chat window never saves the list');
  assert.equal((await p.calls('keep_layout')).length, 0);
  await done(p);

  const cases = [
    { name: 'a chat that is gone', open: { chat: 'gone', text: 'left over' }, note: 'That chat is not there any more.', opens: 0 },
    { name: 'another app\'s chat', open: { app: 'codex', id: 'x1', text: '' }, note: null, opens: 1 },
  ];
  for (const c of cases) {
    const w = await openPage(browser, { answers: { load: loadAnswer({ chats: list }), open_chat: { messages: [], model: null, level: null, more: false } }, alone: { key: 'k', title: 'Trip', open: c.open } });
    if (c.note) assert.equal(await w.page.textContent('.pane.here .list .bad'), c.note, c.name);
    assert.equal(await w.page.inputValue('.pane.here textarea'), c.open.text, c.name);
    assert.equal((await w.calls('open_chat')).length, c.opens, c.name);
    await w.emit('closing', null, 'chat-1');
    await w.waitCall('window');
    assert.equal((await w.calls('save_one')).length, 0, `${c.name}: a chat without messages is not saved`);
    await done(w);
  }
});
