// A chat's own copy in the page: the Local or Own copy row, the copy made
// before the first message is sent, the copy line's hand-off texts and the
// question before a copy with work is removed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const BOX = '.pane.here .text';
const FOLDER = '/home/orvel/app';
const COPY = { path: '/home/orvel/app-quorvane/fix', main: FOLDER, repo: FOLDER, root: '/home/orvel/app-quorvane/fix', branch: 'quorvane/fix' };
const LOOK = { branch: 'quorvane/fix', changed: 2, ahead: 1, merged: false, into: 'main' };

async function openChat(c, options = {}) {
  const p = await openPage(browser, {
    answers: { load: loadAnswer({ chats: [c], folders: [FOLDER] }), copy_can: true, copy_look: LOOK, ...(options.answers || {}) },
    fails: options.fails,
    hold: options.hold,
  });
  await p.page.click('#chats .row[data-chat="c1"]');
  return p;
}

test('the Local or Own copy row shows only for a git folder before the first message', async () => {
  const cases = [
    { what: 'a git folder', c: chat('c1', 'One', [], { folder: FOLDER }), shows: true },
    { what: 'not git', c: chat('c1', 'One', [], { folder: FOLDER }), answers: { copy_can: false }, shows: false },
    { what: 'copy_can fails', c: chat('c1', 'One', [], { folder: FOLDER }), fails: { copy_can: 'no' }, shows: false },
    { what: 'another app', c: chat('c1', 'One', [], { folder: FOLDER, from: { app: 'claude', id: 'x' } }), shows: false },
    { what: 'a message', c: chat('c1', 'One', [said('hi'), answered('Hello')], { folder: FOLDER }), shows: false },
  ];
  for (const c of cases) {
    const p = await openChat(c.c, { answers: c.answers, fails: c.fails });
    if (c.shows) {
      await p.until(() => !document.querySelector('.pane.here .where').hidden);
      assert.equal(await p.page.textContent('.pane.here .where .words'), 'Works in app itself');
      await p.page.click('.pane.here .where .own');
      assert.match(await p.page.textContent('.pane.here .where .words'), /^A copy of app on its own branch, made when you send\./);
    } else {
      await p.page.waitForTimeout(100);
      assert.equal(await p.js(() => { const w = document.querySelector('.pane.here .where'); return !w || w.hidden; }), true, c.what);
    }
    await done(p);
  }
});

test('Send with Own copy makes the copy once, then sends in the copy; a failed copy keeps the message', async () => {
  const p = await openChat(chat('c1', '', [], { folder: FOLDER, where: 'copy' }), { hold: ['copy_make', 'ask'] });
  await p.page.fill(BOX, 'Fix the login form');
  await p.page.keyboard.press('Enter');
  await p.waitHeld('copy_make');
  await p.page.keyboard.press('Enter');
  await p.js(() => document.querySelector('.pane.here form.box').requestSubmit());
  assert.equal(await p.page.isDisabled('.pane.here .go'), true);
  assert.equal(await p.page.textContent('.pane.here .where .words'), 'Making its own copy');
  await p.release('copy_make', COPY);
  const [asked] = await p.waitCall('ask');
  assert.equal(asked.folder, COPY.path);
  assert.deepEqual(await p.calls('copy_make'), [{ folder: FOLDER, name: 'Fix the login form' }]);
  assert.equal((await p.calls('ask')).length, 1);
  assert.equal(await p.page.textContent('.pane.here .copyline .branch'), 'quorvane/fix');
  assert.equal(await p.page.textContent('.pane.here .folder'), 'Folder: app');
  await done(p);

  const q = await openChat(chat('c1', '', [], { folder: FOLDER, where: 'copy' }), { fails: { copy_make: 'There are too many copies with this name' } });
  await q.page.fill(BOX, 'Fix it');
  await q.page.keyboard.press('Enter');
  await q.until(() => [...document.querySelectorAll('.pane.here .bad')].some((e) => e.textContent === 'There are too many copies with this name'));
  assert.equal(await q.page.inputValue(BOX), 'Fix it');
  assert.equal((await q.calls('ask')).length, 0);
  await done(q);
});

test('the copy line tells what a hand-off did', async () => {
  const seven = ['a.js', 'b.js', 'c.js', 'd.js', 'e.js', 'f.js', 'g.js'];
  const cases = [
    [{ done: true, nothing: true, into: 'main', files: [] }, 'Nothing new to hand off. main already has it all.', false],
    [{ done: true, files: ['a.js'], into: 'main' }, 'Handed off 1 file into main: a.js. Nothing was pushed.', false],
    [{ conflict: seven, into: 'main' },
      "Stopped: a.js, b.js, c.js, d.js, e.js, f.js and 1 more also changed in main, in a different way. Nothing in your folder changed. The copy's work is saved on quorvane/fix.", true],
    [{ conflict: ['a.js'], into: 'main', left: true },
      "Stopped: a.js also changed in main, in a different way. Git left the merge open in your folder. The copy's work is saved on quorvane/fix.", true],
    [{ busy: ['a.js'], into: 'main' },
      'Stopped: a.js has changes in your folder that are not committed. Commit or undo them there, then hand off again. Nothing in your folder changed.', true],
  ];
  for (const [answer, text, bad] of cases) {
    const p = await openChat(chat('c1', 'Fix', [said('hi'), answered('ok')], { folder: COPY.path, copy: COPY }), { answers: { copy_hand_off: answer } });
    await p.until(() => document.querySelector('.pane.here .copyline .state').textContent === '2 changed files · 1 commit not in your folder');
    await p.page.click('.pane.here .copyline .hand');
    await p.until(() => !!document.querySelector('.pane.here .copyline .handmsg'));
    assert.equal(await p.page.textContent('.pane.here .copyline .handmsg'), text);
    assert.equal(await p.js(() => document.querySelector('.pane.here .copyline .handmsg').classList.contains('bad')), bad);
    assert.deepEqual((await p.calls('copy_hand_off'))[0], { path: COPY.path, title: 'Fix' });
    await done(p);
  }
  const p = await openChat(chat('c1', 'Fix', [said('hi')], { folder: COPY.path, copy: COPY }), { answers: { copy_look: { ...LOOK, changed: 0, ahead: 0, merged: true } } });
  await p.until(() => document.querySelector('.pane.here .copyline .state').textContent === 'All in main');
  assert.equal(await p.page.isDisabled('.pane.here .copyline .hand'), true);
  await done(p);
});

test('removing a copy with one changed file asks first and the chat goes back to its folder', async () => {
  const p = await openChat(chat('c1', 'Fix', [said('hi')], { folder: COPY.path, copy: COPY }), { hold: ['copy_remove'] });
  await p.page.click('#chats .row[data-chat="c1"]', { button: 'right' });
  await p.page.click('#menu button:has-text("Remove copy")');
  await p.release('copy_remove', { ask: { changed: 1, ahead: 0 } });
  await p.until(() => !!document.querySelector('dialog.ask'));
  assert.equal(await p.page.textContent('dialog.ask p'),
    "It has 1 changed file that is not in your folder. Quorvane commits the changed files on the branch quorvane/fix first, and keeps that branch, so nothing is lost. The copy's folder is deleted, also files git ignores there, like build output.");
  await p.page.click('dialog.ask button.yes');
  await p.waitHeld('copy_remove');
  assert.deepEqual(await p.calls('copy_remove'), [{ path: COPY.path, sure: false }, { path: COPY.path, sure: true }]);
  await p.release('copy_remove', { removed: true, kept: 'quorvane/fix' });
  await p.until(() => [...document.querySelectorAll('.pane.here .bad')].some((e) => e.textContent === 'The copy is removed. Its work stays on the branch quorvane/fix. This chat now works in your folder.'));
  assert.equal(await p.js(() => view.chat.folder), FOLDER);
  assert.equal(await p.js(() => view.chat.copy), undefined);
  assert.equal(await p.page.locator('.pane.here .copyline').count(), 0);
  await done(p);
});
