// Hover tips, the window zoom and the drafts of unsent text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, loadAnswer, WAIT_MS } from './harness.mjs';

const browser = useBrowser();

test('every title becomes a tip, also one set later or inside a picture, and a bare button gets a label', async () => {
  const p = await openPage(browser);
  const found = await p.js(async () => {
    const add = (html) => {
      const box = document.createElement('div');
      box.innerHTML = html;
      document.body.appendChild(box);
      return box.firstElementChild;
    };
    const bare = add('<button title="Save it\nand close"></button>');
    const worded = add('<button title="More about it">Words</button>');
    const blank = add('<button title="   ">Blank</button>');
    const picture = add('<button><svg viewBox="0 0 4 4"><title>Bee</title><circle cx="2" cy="2" r="1"><title>Dot</title></circle></svg></button>');
    const later = add('<span>later</span>');
    later.title = 'Set afterwards';
    await new Promise((r) => requestAnimationFrame(r));
    const read = (el) => ({ tip: el.dataset.tip || null, title: el.getAttribute('title'), label: el.getAttribute('aria-label') });
    return {
      bare: read(bare), worded: read(worded), blank: read(blank), picture: read(picture),
      dot: picture.querySelector('circle').dataset.tip, titles: picture.querySelectorAll('title').length,
      later: read(later), winbar: read(document.querySelector('.winbar .min')),
    };
  });
  assert.deepEqual(found.bare, { tip: 'Save it\nand close', title: null, label: 'Save it' });
  assert.deepEqual(found.worded, { tip: 'More about it', title: null, label: null });
  assert.deepEqual(found.blank, { tip: null, title: null, label: null });
  assert.deepEqual(found.picture, { tip: 'Bee', title: null, label: 'Bee' });
  assert.equal(found.dot, 'Dot');
  assert.equal(found.titles, 0);
  assert.deepEqual(found.later, { tip: 'Set afterwards', title: null, label: null });
  assert.equal(found.winbar.tip, 'Minimize');
  assert.equal(found.winbar.title, null);
  await done(p);
});

test('a tip shows after 350 ms, at once when moving on quickly, on the side with room, and hides on a press', async () => {
  const p = await openPage(browser);
  const tip = p.page.locator('#quorvane-tip');
  // The fade is a CSS transition, which the test clock does not drive.
  const shown = () => p.js(() => !!document.querySelector('#quorvane-tip.on'));
  await p.pause();
  await p.page.hover('#beside');
  await p.tick(349);
  assert.equal(await shown(), false);
  await p.tick(1);
  assert.equal(await shown(), true);
  assert.equal(await tip.textContent(), 'Adds another chat to the right');
  assert.equal(await tip.getAttribute('data-side'), 'below', 'no room above the top bar');
  assert.equal(await tip.getAttribute('role'), 'tooltip');

  await p.page.hover('#below');
  assert.equal(await tip.textContent(), 'Adds another chat underneath', 'the next tip shows at once');
  await p.page.mouse.down();
  assert.equal(await shown(), false);
  await p.page.mouse.up();

  await p.page.hover('#bee');
  await p.tick(350);
  assert.equal(await tip.textContent(), 'Pemmo');
  assert.equal(await tip.getAttribute('data-side'), 'above');
  const box = await tip.boundingBox();
  assert.ok(box.x >= 6, 'kept inside the window');
  await p.page.keyboard.press('Escape');
  assert.equal(await shown(), false);
  await done(p);
});

const zoomCases = [
  { stored: null, key: 'Control+=', step: 110, asked: [1.1] },
  { stored: '110', key: 'Control+NumpadAdd', step: 125, asked: [1.25] },
  { stored: '200', key: 'Control+=', step: 200, asked: [] },
  { stored: '90', key: 'Control+-', step: 80, asked: [0.8] },
  { stored: '80', key: 'Control+Minus', step: 80, asked: [] },
  { stored: '150', key: 'Control+0', step: 100, asked: [1] },
  { stored: '"huge"', key: 'Control+-', step: 90, asked: [0.9] },
  { stored: '130', key: 'Control+=', step: 110, asked: [1.1] },
];

for (const c of zoomCases) {
  test(`zoom from ${c.stored ?? 'nothing stored'} with ${c.key} goes to ${c.step}%`, async () => {
    const p = await openPage(browser, { storage: c.stored === null ? {} : { zoom: c.stored } });
    await p.pause();
    await p.clearCalls();
    await p.page.keyboard.press(c.key);
    assert.deepEqual((await p.calls('zoom')).map((z) => z.to), c.asked);
    assert.equal(await p.storage('zoom'), c.asked.length ? String(c.step) : c.stored);
    assert.equal(await p.js(() => window.zoomNow()), c.step / 100);
    const pill = p.page.locator('#zoom-pill');
    assert.equal(await pill.textContent(), `${c.step}%`);
    assert.equal(await pill.evaluate((el) => el.matches(':popover-open')), true);
    await p.tick(1000);
    assert.equal(await pill.evaluate((el) => el.matches(':popover-open')), false);
    await done(p);
  });
}

test('a stored zoom is asked for at start, and Alt or a failed zoom changes nothing else', async () => {
  const p = await openPage(browser, { storage: { zoom: '125' }, fails: { zoom: 'The size did not change: no window' } });
  assert.deepEqual((await p.calls('zoom')).map((z) => z.to), [1.25]);
  await p.page.keyboard.press('Control+Alt+=');
  assert.equal((await p.calls('zoom')).length, 1);
  await p.page.keyboard.press('Control+=');
  assert.equal(await p.page.textContent('#zoom-pill'), '150%', 'the pill shows the step even when the zoom failed');
  await done(p);
});

test('drafts are kept per saved chat and per place of a new chat, and come back after a restart', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One', [said('x')]), chat('c2', 'Two', [said('y')])] }) } });
  await p.page.fill('.pane.here textarea', 'new chat words');
  assert.equal(await p.storage('quorvane-draft:slot0'), 'new chat words');
  await p.page.click('#chats .row[data-chat="c1"]', { modifiers: ['Alt'] });
  await p.page.fill('.pane.here textarea', 'about one');
  assert.equal(await p.storage('quorvane-draft:c1'), 'about one');
  await p.page.fill('.pane.here textarea', '');
  assert.equal(await p.storage('quorvane-draft:c1'), null, 'an empty box keeps no draft');
  await p.page.fill('.pane.here textarea', 'about one again');

  await p.page.reload();
  await p.page.waitForSelector('.pane', { timeout: WAIT_MS });
  assert.equal(await p.page.inputValue('.pane.here textarea'), 'new chat words', 'the new chat gets its place\'s draft');
  await p.page.click('#chats .row[data-chat="c1"]', { modifiers: ['Alt'] });
  assert.equal(await p.page.inputValue('.pane.here textarea'), 'about one again');
  await done(p);
});

test('typing before a draft came back wins, and nothing comes back after it', async () => {
  const p = await openPage(browser, {
    answers: { load: loadAnswer({ chats: [chat('c1', 'One', [said('x')])] }) },
    storage: { 'quorvane-draft:c1': 'old words' },
  });
  await p.page.fill('.pane.here textarea', 'typed first');
  await p.page.click('#chats .row[data-chat="c1"]', { modifiers: ['Alt'] });
  assert.equal(await p.page.inputValue('.pane.here textarea'), '');
  await done(p);
});

test('sending a message removes its chat\'s draft', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One', [said('x')])] }) } });
  await p.js(() => { window.askIn = (v) => { v.text.value = ''; }; });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.fill('.pane.here textarea', 'going out');
  assert.equal(await p.storage('quorvane-draft:c1'), 'going out');
  await p.page.keyboard.press('Enter');
  await p.until(() => localStorage.getItem('quorvane-draft:c1') === null);
  await done(p);
});
