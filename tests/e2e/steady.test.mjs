// The page holds its layout: the message box keeps the height of its text
// whenever its width changes, an answer moves nothing but the messages, the
// top bar's title gives way to its buttons, and small pieces (the zoom pill,
// the composer's buttons, the "+" menu's headings, the plan label) stay in
// their place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const WORDS = 'a message that runs over several lines of the box '.repeat(6).trim();
const LONG_TITLE = 'A chat whose title is far too long to fit in the middle of the top bar at any width at all';

// The box's height, and the height its text needs (at most 240 pixels).
async function boxHeights(p) {
  return p.js(() => {
    const t = document.querySelector('.pane.here textarea');
    const shown = t.getBoundingClientRect().height;
    const kept = t.style.height;
    t.style.height = 'auto';
    const needed = Math.min(t.scrollHeight, 240);
    t.style.height = kept;
    return { shown: Math.round(shown), needed: Math.round(needed) };
  });
}

// Waits for the page's resize observers to have run after a size change.
async function settle(p) { await p.js(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))); }

test('the message box fits its text whenever its width changes: restored, at a zoom and in a new chat window', async () => {
  const cases = [
    {
      name: 'a draft given back while the window gets its size',
      options: { viewport: { width: 620, height: 700 }, storage: { 'quorvane-draft:slot0': WORDS } },
      width: 1280,
    },
    // A zoom to 150 % leaves the page 1280 / 1.5 pixels wide.
    { name: 'typed text at a zoom', options: {}, type: WORDS, width: 853 },
    {
      name: 'a new chat window',
      options: {
        viewport: { width: 360, height: 500 },
        answers: { load: loadAnswer({ chats: [chat('c1', 'One', [said('a')])] }) },
        alone: { key: 'c1', title: 'One', open: { chat: 'c1', text: WORDS } },
      },
      width: 900,
    },
  ];
  for (const c of cases) {
    const p = await openPage(browser, c.options);
    if (c.type) await p.page.fill('.pane.here textarea', c.type);
    await settle(p);
    const before = await boxHeights(p);
    assert.ok(before.needed > 30, `${c.name}: the text takes more than one line`);
    assert.ok(Math.abs(before.shown - before.needed) <= 1, `${c.name} at first: ${JSON.stringify(before)}`);
    await p.page.setViewportSize({ width: c.width, height: 700 });
    await settle(p);
    const after = await boxHeights(p);
    assert.notEqual(after.needed, before.needed, `${c.name}: the new width wraps the text otherwise`);
    assert.ok(Math.abs(after.shown - after.needed) <= 1, `${c.name} after the change: ${JSON.stringify(after)}`);
    await done(p);
  }
});

test('an answer moves nothing but the messages: the box, the chips row and the column stay', async () => {
  const messages = [];
  for (let i = 0; i < 8; i++) messages.push(said(`question ${i}\n\nwith lines`), answered(`answer ${i}\n\n${'words '.repeat(60)}`));
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One', messages)] }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  const place = () => p.js(() => {
    const v = all()[0];
    const top = (el) => Math.round(el.getBoundingClientRect().top);
    const scrolled = [document.scrollingElement, document.body, $('main'), $('panes'), v.el.parentNode, v.el].map((el) => el.scrollTop);
    return { box: top(v.form), chips: Math.round(v.el.querySelector('.chips').getBoundingClientRect().height), column: top(v.el.parentNode), scrolled };
  });
  const before = await place();
  assert.equal(before.chips, 26, 'the chips row keeps its height');
  await p.page.fill('.pane.here textarea', 'One more question');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');
  assert.deepEqual(await place(), before, 'asking moves nothing outside the messages');
  await p.emit('reply', { pane: 'c1-pane', news: { text: 'the answer '.repeat(300) } });
  await p.emit('reply', { pane: 'c1-pane', end: {} });
  await p.until(() => !document.querySelector('.pane.here .clock'));
  assert.deepEqual(await place(), before, 'the answer moves nothing outside the messages');
  await done(p);
});

test('the top bar\'s title is cut with an ellipsis before the buttons, and shows as soon as the first message names a chat', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', LONG_TITLE, [said('a')]), chat('c2', 'Two', [said('b')])] }) } });
  await p.page.click('#chats .row[data-chat="c2"]');
  await p.page.click('#chats .row[data-chat="c1"]', { modifiers: ['Alt'] });
  for (const width of [1280, 1000]) {
    await p.page.setViewportSize({ width, height: 700 });
    await settle(p);
    const bar = await p.js(() => {
      const t = $('ttl');
      const r = t.getBoundingClientRect();
      const buttons = Array.from(document.querySelectorAll('header .hl button, header .hr button')).filter((b) => b.offsetWidth);
      return {
        cut: t.scrollWidth > t.clientWidth && getComputedStyle(t).textOverflow === 'ellipsis',
        overlaps: buttons.filter((b) => { const o = b.getBoundingClientRect(); return o.left < r.right && r.left < o.right; }).map((b) => b.id),
      };
    });
    assert.deepEqual(bar, { cut: true, overlaps: [] }, `${width} pixels wide`);
  }
  await p.page.click('#new');
  await p.page.fill('.pane.here textarea', 'Plan the garden beds');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');
  assert.equal(await p.page.textContent('#ttl'), 'Plan the garden beds');
  assert.equal(await p.page.isVisible('#ttl'), true);
  await done(p);
});

test('the zoom pill shows under the top bar, never over the title', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'Named', [said('a')])] }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  // The pill hides after a second; a loaded machine must not hide it before it is measured.
  await p.pause();
  await p.page.keyboard.press('Control+Equal');
  await p.page.waitForSelector('#zoom-pill.on');
  const [pill, title, bar] = await Promise.all(['#zoom-pill', '#ttl', 'header'].map((s) => p.page.locator(s).boundingBox()));
  assert.equal(await p.page.textContent('#zoom-pill'), '110%');
  assert.ok(pill.y >= bar.y + bar.height, `the pill (${pill.y}) is under the top bar (${bar.y + bar.height})`);
  assert.ok(pill.y >= title.y + title.height);
  await done(p);
});

test('at 125 % with two chats side by side the composer\'s buttons give way and Send is never cut', async () => {
  const folder = '/home/ann/projects/a-folder-with-a-rather-long-name';
  const p = await openPage(browser, { viewport: { width: 1024, height: 700 }, answers: { load: loadAnswer({ chats: [chat('c1', 'One', [said('a')], { folder }), chat('c2', 'Two', [said('b')], { folder })] }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.click('#chats .row[data-chat="c2"]', { modifiers: ['Alt'] });
  const views = await p.js(() => all().map((v) => {
    const form = v.form.getBoundingClientRect();
    const inside = (b) => { const r = b.getBoundingClientRect(); return r.left >= form.left && r.right <= form.right; };
    return {
      send: { whole: v.go.scrollWidth <= v.go.clientWidth, inside: inside(v.go) },
      plus: Math.round(v.add.getBoundingClientRect().width),
      allInside: Array.from(v.form.querySelectorAll('.row button')).filter((b) => b.offsetWidth).every(inside),
    };
  }));
  assert.equal(views.length, 2);
  for (const v of views) assert.deepEqual(v, { send: { whole: true, inside: true }, plus: 28, allInside: true });
  await done(p);
});

test('the "+" menu\'s section headings are plain headings, not the usage page\'s loading bars', async () => {
  const p = await openPage(browser);
  await p.page.click('.pane.here .add');
  await p.page.waitForSelector('#menu.plus-menu .ph');
  const looks = await p.page.locator('#menu.plus-menu .ph').evaluateAll((els) => els.map((e) => {
    const s = getComputedStyle(e);
    return [e.textContent, s.animationName, s.backgroundImage];
  }));
  assert.ok(looks.length > 0);
  for (const [text, animation, background] of looks) assert.deepEqual([animation, background], ['none', 'none'], text);
  await done(p);
});

test('the plan label beside a chat\'s × has a tip of its own', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One', [said('a')])] }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.click('#beside');
  assert.deepEqual(await p.page.locator('.pane .ptop .plan').evaluateAll((els) => els.map((e) => [e.textContent, e.dataset.tip])), [
    ['Claude Max', 'The plan that pays for this chat: Claude Max'],
    ['Claude Max', 'The plan that pays for this chat: Claude Max'],
  ]);
  await done(p);
});
