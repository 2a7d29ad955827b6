// Each page's styles reach only its own elements: a class name that two pages
// both use never lends one page's looks to the other's element.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const FOLDER = '/home/orvel/app';
const COPY = { path: '/home/orvel/app-quorvane/fix', main: FOLDER, repo: FOLDER, root: '/home/orvel/app-quorvane/fix', branch: 'quorvane/fix' };
const LOOK = { branch: 'quorvane/fix', changed: 2, ahead: 1, merged: false, into: 'main' };

// Where the pointer lands at the middle of the element, as a person would click it.
function hitsItself(selector) {
  const el = document.querySelector(selector);
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return r.width > 0 && r.height > 0 && !!hit && (hit === el || el.contains(hit));
}

test('"Own copy" under the box of a folder chat is whole, takes a real click and is reached with Tab', async () => {
  const p = await openPage(browser, {
    answers: { load: loadAnswer({ chats: [chat('c1', 'One', [], { folder: FOLDER })], folders: [FOLDER] }), copy_can: true },
  });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.until(() => !document.querySelector('.pane.here .where').hidden);
  const local = '.pane.here .where .local';
  const own = '.pane.here .where .own';
  const whole = await p.js(([a, b]) => [a, b].map((s) => {
    const el = document.querySelector(s);
    const group = el.parentElement.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return { text: el.textContent, fits: el.scrollWidth <= el.clientWidth, inside: r.left >= group.left && r.right <= group.right };
  }), [local, own]);
  assert.deepEqual(whole, [{ text: 'Local', fits: true, inside: true }, { text: 'Own copy', fits: true, inside: true }]);
  assert.equal(await p.js(hitsItself, own), true, 'the pointer over "Own copy" lands on it');

  const box = await p.page.locator(own).boundingBox();
  await p.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await p.until(() => document.querySelector('.pane.here .where .own').getAttribute('aria-pressed') === 'true');
  assert.equal(await p.js(() => view.chat.where), 'copy');
  assert.match(await p.page.textContent('.pane.here .where .words'), /^A copy of app on its own branch, made when you send\./);

  await p.page.focus(local);
  await p.page.keyboard.press('Enter');
  await p.until(() => view.chat.where === 'local');
  await p.page.focus(local);
  await p.page.keyboard.press('Tab');
  assert.equal(await p.js(() => document.activeElement.textContent), 'Own copy');
  await p.page.keyboard.press('Space');
  await p.until(() => view.chat.where === 'copy');
  assert.equal(await p.js(hitsItself, own), true, 'the focused button is still in its place');
  await done(p);
});

test('the work panel is not the sidebar: hiding the sidebar or opening a chat window keeps it', async () => {
  const cases = [
    { what: 'the sidebar hidden with Ctrl+B', options: {}, hide: true },
    { what: 'a chat in its own window', options: { alone: { key: 'c1', title: 'One', open: { chat: 'c1' } } }, hide: false },
  ];
  for (const c of cases) {
    const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One', [said('hi'), answered('hello')])] }) }, ...c.options });
    if (!c.options.alone) await p.page.click('#chats .row[data-chat="c1"]');
    if (c.hide) await p.page.keyboard.press('Control+b');
    await p.page.waitForSelector('#hright .work-btn:not(.webbtn)');
    await p.page.keyboard.press('Control+Alt+o');
    await p.until(() => !document.querySelector('.pane.here aside.work').hidden);
    const panel = await p.js(() => {
      const el = document.querySelector('.pane.here aside.work');
      const s = getComputedStyle(el);
      return { display: s.display, position: s.position, seen: el.getBoundingClientRect().width > 300 };
    });
    assert.deepEqual(panel, { display: 'flex', position: 'absolute', seen: true }, c.what);
    assert.equal(await p.js(() => getComputedStyle(document.getElementById('aside')).display), 'none', c.what);
    await done(p);
  }
});

test('a name two pages share keeps each page\'s looks on its own element', async () => {
  // A project whose chat works, the "@" list while it looks, and a copy's hand-off
  // message: each carries a class that another page styles for its own element.
  const p = await openPage(browser, {
    answers: {
      load: loadAnswer({ chats: [chat('c1', 'Fix', [said('hi'), answered('ok')], { folder: COPY.path, copy: COPY })] }),
      copy_look: LOOK,
      copy_hand_off: { busy: ['a-file-with-a-long-name.js', 'b.js', 'c.js', 'd.js', 'e.js', 'f.js', 'g.js', 'h.js'], into: 'main' },
    },
    hold: ['mention'],
  });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.until(() => document.querySelector('.pane.here .copyline .state').textContent === '2 changed files · 1 commit not in your folder');
  await p.page.click('.pane.here .copyline .hand');
  await p.until(() => !!document.querySelector('.pane.here .copyline .handmsg'));
  const line = await p.js(() => {
    const msg = document.querySelector('.pane.here .copyline .handmsg');
    const pane = document.querySelector('.pane.here').getBoundingClientRect();
    const r = msg.getBoundingClientRect();
    return { margin: getComputedStyle(msg).marginBottom, wraps: r.height > 20, inside: r.right <= pane.right };
  });
  assert.deepEqual(line, { margin: '0px', wraps: true, inside: true }, 'the hand-off message wraps inside the chat like a line, not a message');

  await p.page.type('.pane.here .text', '@src');
  await p.until(() => !!document.querySelector('.pane.here .pop .pload'));
  const wait = await p.js(() => {
    const el = document.querySelector('.pane.here .pop .pload');
    const s = getComputedStyle(el);
    return { height: el.getBoundingClientRect().height < 60, animation: s.animationName };
  });
  assert.deepEqual(wait, { height: true, animation: 'none' }, 'the "@" list says it is looking in one short line');
  assert.equal(await p.js(() => getComputedStyle(document.querySelector('.pane.here .pop .pdots')).animationName), 'pdots');

  const dot = await p.js(() => {
    const el = document.createElement('span');
    el.className = 'proj-dot work';
    document.getElementById('chats').appendChild(el);
    const s = getComputedStyle(el);
    const looks = { position: s.position, shadow: s.boxShadow };
    el.remove();
    return looks;
  });
  assert.deepEqual(dot, { position: 'static', shadow: 'none' }, 'a working project\'s dot is not drawn as a work panel');
  await done(p);
});
