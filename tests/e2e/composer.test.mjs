// The message box's registry: the "+" menu, the "/" and "@" lists, the
// chips under the box and the buttons of its bottom row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const BOX = '.pane.here .text';

async function openChat(options = {}) {
  const list = [chat('c1', 'One', [], options.folder === null ? {} : { folder: options.folder || '/src/app' })];
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }), ...(options.answers || {}) }, fails: options.fails, hold: options.hold });
  await p.page.click('#chats .row[data-chat="c1"]');
  return p;
}

async function popHead(p) { return p.page.textContent('.pane.here .pop .lh'); }
async function popRows(p) { return p.texts('.pane.here .pop .prow .pm'); }
async function popShown(p) { return p.page.isVisible('.pane.here .pop'); }
async function boxText(p) { return p.page.inputValue(BOX); }

test('the "+" menu shows its sections in order, the mention entry only with a folder, and replaced items keep their place', async () => {
  const cases = [
    { folder: '/src/app', labels: ['Add files or pictures', 'Folder: app', 'Mention a file', 'Skills and plugins', 'Approvals', 'Goal', 'Learn from this chat'] },
    { folder: null, labels: ['Add files or pictures', 'Work in a folder', 'Skills and plugins', 'Approvals', 'Goal', 'Learn from this chat'] },
  ];
  for (const c of cases) {
    const p = await openChat({ folder: c.folder });
    await p.page.click('.pane.here .add.plus');
    assert.equal(await p.page.getAttribute('#menu', 'class'), 'plus-menu');
    assert.deepEqual(await p.texts('#menu .mi .mt'), c.labels);
    assert.equal(await p.js(() => document.activeElement.dataset.id), 'files');
    // A second click on "+" closes its own menu; the file picker is not opened.
    await p.page.click('.pane.here .add.plus');
    assert.equal(await p.page.isHidden('#menu'), true);
    assert.equal((await p.calls('add_files')).length, 0);
    await done(p);
  }

  const p = await openChat();
  await p.js(() => {
    Composer.add({ id: 'g', section: 'goal', label: 'Goal', run() {} });
    Composer.add({ id: 'm1', section: 'mode', label: 'First', run() {} });
    Composer.add({ id: 'm2', section: 'mode', label: 'Second', run() {} });
    Composer.add({ id: 'm1', section: 'mode', label: 'First again', run() {} });
    Composer.add({ id: 'hidden', section: 'mode', label: 'Broken', when() { throw new Error('no'); }, run() {} });
  });
  await p.page.click('.pane.here .add.plus');
  assert.deepEqual(await p.texts('#menu .ph'), ['Plugins', 'Permissions', 'Goal', 'This chat']);
  assert.deepEqual(await p.texts('#menu .psec[data-section="mode"] .mt'), ['Approvals', 'First again', 'Second']);
  assert.equal(await p.js(() => { try { Composer.add({ id: 'x' }); return ''; } catch (e) { return e.message; } }), 'Composer.add needs an id and a section');
  await done(p);
});

test('five skills show with "Find a skill" and six give five and "All 6 skills"', async () => {
  const cases = [{ n: 5, last: 'Find a skill' }, { n: 6, last: 'All 6 skills' }];
  for (const c of cases) {
    const p = await openChat();
    await p.js((n) => { Composer.skills = () => Array.from({ length: n }, (_, i) => ({ name: `s${i}`, about: `skill ${i}` })); }, c.n);
    await p.page.click('.pane.here .add.plus');
    const names = await p.texts('#menu .psec[data-section="skills"] .mt');
    assert.deepEqual(names, ['s0', 's1', 's2', 's3', 's4', c.last]);
    // A skill without its own run writes its command for the user to finish.
    await p.page.click('#menu .mi[data-id="skill:s2"]');
    assert.equal(await boxText(p), '/s2 ');
    await done(p);
  }
});

test('a switch keeps the menu open with the focus on it, and an item that fails shows its message as a note', async () => {
  const p = await openChat();
  await p.js(() => {
    window.flag = false;
    Composer.add({ id: 'sw', section: 'copy', label: 'Own copy', on: () => window.flag, run() { window.flag = !window.flag; } });
    Composer.add({ id: 'bad', section: 'chat', label: 'Breaks', run() { throw new Error('That did not work'); } });
  });
  await p.page.click('.pane.here .add.plus');
  await p.page.click('#menu .mi[data-id="sw"]');
  await p.until(() => document.querySelector('#menu .mi[data-id="sw"]').getAttribute('aria-checked') === 'true');
  assert.equal(await p.page.isVisible('#menu'), true);
  assert.equal(await p.js(() => document.activeElement.dataset.id), 'sw');
  await p.page.click('#menu .mi[data-id="bad"]');
  assert.equal(await p.page.isHidden('#menu'), true);
  await p.until(() => !!document.querySelector('.pane.here .list .bad'));
  assert.equal(await p.page.textContent('.pane.here .list .bad'), 'That did not work');
  await done(p);
});

test('the word before the caret decides which list opens', async () => {
  const cases = [
    { typed: '/', head: 'Commands and skills' },
    { typed: '/ne', head: 'Commands and skills' },
    { typed: 'hi /ne', head: null },   // "/" after other text
    { typed: '/ne/w', head: null },    // a second "/" in the command word
    { typed: 'see @rea', head: 'Files in app' },
    { typed: '@', head: 'Files in app' },
    { typed: 'mail@rea', head: null }, // "@" inside a word
    { typed: 'see @a b', head: null }, // the word ended
  ];
  const p = await openChat({ hold: ['mention'] });
  for (const c of cases) {
    await p.page.fill(BOX, '');
    await p.page.type(BOX, c.typed);
    assert.equal(await popShown(p), c.head !== null, c.typed);
    if (c.head) assert.equal(await popHead(p), c.head, c.typed);
  }
  // A selected range closes the list.
  await p.page.fill(BOX, '');
  await p.page.type(BOX, '/ne');
  await p.js((sel) => { const t = document.querySelector(sel); t.setSelectionRange(0, 2); t.click(); }, BOX);
  assert.equal(await popShown(p), false);
  await done(p);
});

test('the "/" list filters, puts name matches first, lets built-ins win and runs the row on Enter without sending', async () => {
  const p = await openChat();
  await p.js(() => {
    window.ran = [];
    Composer.add({ id: 'new', section: 'chat', label: 'Shadowed', run() { window.ran.push('item new'); } });
    Composer.add({ id: 'goal', section: 'goal', label: 'Goal', about: 'Keep working', run() { window.ran.push('goal'); } });
    Composer.add({ id: 'learn', section: 'chat', label: 'Learn from this chat', fill: true, run() { window.ran.push('learn'); } });
    Composer.add({ id: 'quiet', section: 'chat', slash: false, label: 'Not listed', run() {} });
    window.askIn = () => { window.ran.push('sent'); };
  });
  const cases = [
    // The test's own "learn" takes the place of the page's.
    { typed: '/', rows: ['/new', '/model', '/folder', '/files', '/approvals', '/learn', '/goal'] },
    // "folder" and "files" match by label ("Add files..." / "Work in a folder"); names that start with it come first.
    { typed: '/fi', rows: ['/files'] },
    { typed: '/l', rows: ['/learn', '/model', '/folder', '/files', '/approvals', '/goal'] },
    { typed: '/zzz', rows: [], empty: 'Nothing called /zzz' },
  ];
  for (const c of cases) {
    await p.page.fill(BOX, '');
    await p.page.type(BOX, c.typed);
    assert.deepEqual(await popRows(p), c.rows, c.typed);
    if (c.empty) assert.equal(await p.page.textContent('.pane.here .pop .pempty'), c.empty);
  }

  await p.page.fill(BOX, '');
  await p.page.type(BOX, '/go');
  await p.page.keyboard.press('Enter');
  await p.until(() => window.ran.length > 0);
  assert.deepEqual(await p.js(() => window.ran), ['goal']);
  assert.equal(await boxText(p), '');
  assert.equal(await popShown(p), false);

  // A fill item writes its command for the user to finish.
  await p.page.type(BOX, '/lea');
  await p.page.keyboard.press('Tab');
  assert.equal(await boxText(p), '/learn ');

  // Arrows wrap; Escape closes; Enter then sends as usual.
  await p.page.fill(BOX, '');
  await p.page.type(BOX, '/');
  await p.page.keyboard.press('ArrowUp');
  assert.deepEqual(await p.texts('.pane.here .pop .prow.sel .pm'), ['/goal']);
  await p.page.keyboard.press('Escape');
  assert.equal(await popShown(p), false);
  await p.page.keyboard.press('Enter');
  await p.until(() => window.ran.includes('sent'));
  assert.equal(await p.js(() => window.ran.includes('item new')), false);
  await done(p);
});

test('the "@" list asks for files 90 ms after the last key, draws only the newest answer and inserts the chosen path', async () => {
  const p = await openChat({ hold: ['mention'] });
  // Paused well ahead of the page's clock, so a busy machine cannot make it a time in the past.
  await p.page.clock.pauseAt((await p.js(() => Date.now())) + 1000);
  await p.page.type(BOX, 'look at @re');
  assert.equal(await p.page.textContent('.pane.here .pop .pload'), 'Looking in the folder');
  await p.tick(89);
  assert.equal((await p.calls('mention')).length, 0);
  await p.page.type(BOX, 'a');
  await p.tick(89);
  assert.equal((await p.calls('mention')).length, 0);
  await p.tick(1);
  assert.deepEqual(await p.waitCall('mention'), [{ folder: '/src/app', typed: 'rea' }]);
  await p.page.type(BOX, 'd');
  await p.tick(90);
  await p.waitHeld('mention', 2);
  // The older search's answer is dropped; the list keeps waiting for the newest.
  await p.release('mention', ['old.txt']);
  await p.tick(10);
  assert.deepEqual(await popRows(p), []);
  assert.equal(await p.page.textContent('.pane.here .pop .pload'), 'Looking in the folder');
  await p.release('mention', ['docs/my notes.txt', 'README.md']);
  await p.until(() => document.querySelectorAll('.pane.here .pop .prow').length === 2);
  assert.deepEqual(await popRows(p), ['my notes.txt', 'README.md']);
  assert.deepEqual(await p.texts('.pane.here .pop .prow .ps'), ['docs/my notes.txt', 'README.md']);
  await p.page.keyboard.press('Enter');
  assert.equal(await boxText(p), 'look at @"docs/my notes.txt" ');
  assert.equal(await popShown(p), false);
  await done(p);
});

test('the "@" list tells what is wrong: no folder, a failed search, no file found', async () => {
  const cases = [
    { folder: null, answer: null, fail: null, text: 'Pick a folder first', where: '.prow .pm' },
    { folder: '/src/app', answer: null, fail: 'Pick that folder again', text: 'Pick that folder again', where: '.pempty' },
    { folder: '/src/app', answer: [], fail: null, text: 'No file has "zz" in its name', where: '.pempty' },
  ];
  for (const c of cases) {
    const p = await openChat({ folder: c.folder, answers: c.answer ? { mention: c.answer } : { mention: [] }, fails: c.fail ? { mention: c.fail } : {} });
    await p.page.type(BOX, '@zz');
    await p.until((sel) => !!document.querySelector(sel), `.pane.here .pop ${c.where}`);
    await p.until(([sel, text]) => document.querySelector(sel).textContent === text, [`.pane.here .pop ${c.where}`, c.text]);
    if (!c.folder) {
      await p.page.keyboard.press('Enter');
      assert.equal(await boxText(p), '');
      assert.equal(await p.page.getAttribute('#menu', 'class'), 'folders');
    }
    await done(p);
  }
});

test('chips and bottom-row buttons come from the items, and a broken item hides only itself', async () => {
  const p = await openChat();
  await p.js(() => {
    window.on = true;
    window.offs = 0;
    Composer.add({ id: 'toggle', section: 'mode', label: 'T', chip: () => (window.on ? 'Goal: tidy' : ''), run() { window.on = !window.on; } });
    Composer.add({ id: 'stop', section: 'mode', label: 'S', chip: () => 'Plan', off() { window.offs += 1; }, run() { throw new Error('not this'); } });
    Composer.add({ id: 'broken', section: 'mode', label: 'B', chip() { throw new Error('x'); }, row() { throw new Error('x'); }, run() {} });
    Composer.add({ id: 'mode', section: 'mode', label: 'M', icon: 'shield', row: () => 'Plan mode', run() { window.rowRan = true; } });
  });
  assert.deepEqual(await p.texts('.pane.here .chips .chip .ct'), ['Goal: tidy', 'Plan']);
  assert.equal(await p.page.getAttribute('.pane.here .chip[data-id="toggle"] .cx', 'data-tip'), 'Turn off Goal: tidy');
  assert.deepEqual(await p.texts('.pane.here .slot .rowbtn'), ['Ask me', 'Plan mode']);
  // Without `off` the "×" runs the item again.
  await p.page.click('.pane.here .chip[data-id="toggle"] .cx');
  await p.until(() => !document.querySelector('.pane.here .chip[data-id="toggle"]'));
  await p.page.click('.pane.here .chip[data-id="stop"] .cx');
  await p.until(() => window.offs === 1);
  assert.equal(await p.page.locator('.pane.here .list .bad').count(), 0);
  await p.page.click('.pane.here .slot .rowbtn[data-id="mode"]');
  await p.until(() => window.rowRan === true);
  await done(p);
});

test('the approval picker asks before Full access only, stores the mode and shows it in the bottom row', async () => {
  const p = await openChat();
  const row = '.pane.here .slot .rowbtn[data-id="approve"]';
  assert.deepEqual(await p.texts(row), ['Ask me']);
  await p.page.click(row);
  assert.deepEqual(await p.texts('#menu .mi .mt'), ['Ask me', 'Approve for me', 'Full access']);
  assert.equal(await p.page.textContent('#menu .about'), 'Who says yes to changes and commands in this chat.');
  assert.deepEqual(await p.texts('#menu .mi.on .mt'), ['Ask me']);
  // A second click only closes the menu.
  await p.page.click(row);
  assert.equal(await p.page.isHidden('#menu'), true);

  const steps = [
    { pick: 'full', dialog: 'Cancel', stored: undefined, shown: 'Ask me' },
    { pick: 'full', dialog: 'Turn it on', stored: 'full', shown: 'Full access' },
    { pick: 'auto', dialog: null, stored: 'auto', shown: 'Approve for me' },
    { pick: 'ask', dialog: null, stored: undefined, shown: 'Ask me' },
  ];
  for (const s of steps) {
    await p.page.click(row);
    await p.page.click(`#menu .mi[data-mode="${s.pick}"]`);
    if (s.dialog) {
      assert.equal(await p.page.textContent('dialog.ask b'), 'Turn on Full access for this chat?');
      assert.equal(await p.js(() => document.activeElement.textContent), 'Cancel');
      await p.page.click(`dialog.ask button:text-is("${s.dialog}")`);
    } else {
      assert.equal(await p.page.locator('dialog.ask').count(), 0);
    }
    await p.until((shown) => document.querySelector('.pane.here .slot .rowbtn[data-id="approve"]').textContent === shown, s.shown);
    assert.equal(await p.js(() => view.chat.approve), s.stored, `${s.pick} ${s.dialog}`);
  }
  await p.page.fill(BOX, 'Go');
  await p.page.keyboard.press('Enter');
  assert.equal((await p.waitCall('ask'))[0].approve, 'ask');
  await done(p);
});
