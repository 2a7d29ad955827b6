// What a new user sees on a small or zoomed window: the top bar's panel
// buttons stay in sight, the chat list keeps its room, the message box's
// controls that do not fit end in "…", and the work panel draws its own icons
// rather than emoji a desktop may lack.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer } from './harness.mjs';

const browser = useBrowser();
// The program's main window is at least 720 by 480; 125 % of a 1280 by 840 window is 1024 by 672.
const SMALLEST = { width: 720, height: 480 };
const ZOOMED = { width: 1024, height: 672 };
const FOLDER = '/home/ann/projects/a-folder-with-a-rather-long-name';
// A fresh install asks in the sidebar whether to update by itself.
const FIRST_START = { updates_state: { here: true, auto: null, state: 'none' } };

function chats(n) {
  return Array.from({ length: n }, (_, i) => chat(`c${i}`, `Chat number ${i}`, [said('a'), answered('b')], { folder: FOLDER }));
}

// Whether a person sees the button and the pointer over it lands on it.
function seen(selector) {
  const b = document.querySelector(selector);
  const r = b.getBoundingClientRect();
  const icon = b.querySelector('.wicon').getBoundingClientRect();
  const bar = document.querySelector('.winbar');
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return {
    icon: icon.width >= 6 && icon.height >= 6,
    clear: !bar || r.right <= bar.getBoundingClientRect().left,
    hit: !!hit && (hit === b || b.contains(hit)),
  };
}

test('at the smallest window the Work and Browser buttons are seen and work, and the chat list keeps its room', async () => {
  const p = await openPage(browser, { viewport: SMALLEST, answers: { load: loadAnswer({ chats: chats(30) }), ...FIRST_START } });
  await p.page.waitForSelector('.upd-ask');
  assert.ok(await p.js(() => document.getElementById('chats').getBoundingClientRect().height >= 100), 'the list shows a few chats');
  await p.page.click('#chats .row[data-chat="c2"]');
  await p.js(() => { W.openTab(view, 'browser', false); W.draw(view); });
  const work = '#hright .work-btn:not(.webbtn)';
  const web = '#hright .webbtn';
  await p.page.waitForSelector(web);
  for (const b of [work, web]) assert.deepEqual(await p.js(seen, b), { icon: true, clear: true, hit: true }, b);
  await p.page.click(web);
  await p.until(() => document.querySelector('#hright .webbtn').getAttribute('aria-pressed') === 'true');
  await p.page.click(work);
  await p.until(() => document.querySelector('#hright .work-btn:not(.webbtn)').getAttribute('aria-pressed') === 'true');

  // Everything below the list is still there: the sidebar scrolls to it.
  await p.page.click('#usage');
  await p.page.waitForSelector('#admin .page.usage');
  await done(p);
});

test('at 125 % with two chats side by side, every control of the box that does not fit ends in "…"', async () => {
  const list = chats(2).map((c) => ({ ...c, approve: 'auto' }));
  const p = await openPage(browser, { viewport: ZOOMED, answers: { load: loadAnswer({ chats: list }) } });
  await p.page.click('#chats .row[data-chat="c0"]');
  await p.page.click('#chats .row[data-chat="c1"]', { modifiers: ['Alt'] });
  await p.page.waitForSelector('#panes.many');
  const { cut, shortened } = await p.js(() => {
    const out = [];
    let shortened = 0;
    for (const v of all()) {
      for (const b of v.form.querySelectorAll('.row button')) {
        if (!b.offsetWidth) continue;
        const walker = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);
        for (let t = walker.nextNode(); t; t = walker.nextNode()) {
          if (!t.textContent.trim()) continue;
          // The box that lays the words out: the nearest one that is not inline.
          let holder = t.parentElement;
          while (holder !== b && getComputedStyle(holder).display === 'inline') holder = holder.parentElement;
          const s = getComputedStyle(holder);
          const words = holder.scrollWidth > holder.clientWidth
            ? (s.textOverflow === 'ellipsis' && s.overflowX === 'hidden' && !/flex|grid/.test(s.display) ? 'ends in …' : 'cut')
            : 'whole';
          const button = b.scrollWidth > b.clientWidth && holder !== b ? 'cut' : 'whole';
          if (words === 'ends in …') shortened += 1;
          if (words === 'cut' || button === 'cut') out.push(`${b.className}: "${t.textContent}" is cut`);
        }
      }
    }
    return { cut: out, shortened };
  });
  assert.deepEqual(cut, []);
  assert.ok(shortened >= 4, `each box has words that do not fit (${shortened})`);
  await done(p);
});

test('the side question\'s tile and tab, and a thought step, draw icons of their own', async () => {
  const thought = answered('Done', { steps: [{ id: 's1', kind: 'think', text: 'Weighing the two ways', done: true }] });
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One', [said('hi'), thought])] }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.keyboard.press('Control+Alt+o');
  await p.page.waitForSelector('.pane.here aside.work .wplus');
  const drawn = (selector, text = '') => p.js(([s, t]) => [...document.querySelectorAll(s)].filter((el) => el.textContent.includes(t)).map((el) => {
    const icon = el.querySelector('.wicon');
    const box = icon.getBoundingClientRect();
    return { svg: !!icon.querySelector('svg path'), text: icon.textContent, sized: box.width >= 10 && box.height >= 10 };
  }), [selector, text]);
  assert.deepEqual(await drawn('.pane.here aside.work .wline'), [{ svg: true, text: '', sized: true }], 'the thought step');
  await p.page.click('.pane.here aside.work .wplus');
  const tile = '.pane.here aside.work .wtile';
  await p.page.waitForSelector(tile);
  assert.deepEqual(await drawn(tile, 'Side question'), [{ svg: true, text: '', sized: true }]);
  await p.page.locator(tile, { hasText: 'Side question' }).click();
  assert.deepEqual(await drawn('.pane.here aside.work .wtab.on'), [{ svg: true, text: '', sized: true }]);
  await done(p);
});
