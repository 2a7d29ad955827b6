// The frame around the chats: the sidebar's width and hiding, the account
// menu, the usage ring and the top bar's title.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, loadAnswer, T0, WAIT_MS } from './harness.mjs';

const browser = useBrowser();

async function sidebarShown(p) { return p.page.isVisible('#aside'); }
async function asideWidth(p) { return Math.round((await p.page.locator('#aside').boundingBox()).width); }

test('a narrow window hides the sidebar without touching the kept choice, and only peeks over the chat', async () => {
  const p = await openPage(browser);
  assert.equal(await sidebarShown(p), true);
  await p.page.setViewportSize({ width: 599, height: 700 });
  await p.until(() => document.body.classList.contains('sb-off'));
  assert.equal(await p.page.isVisible('#sidebtn'), true);
  await p.page.click('#sidebtn');
  assert.equal(await p.page.evaluate(() => document.body.classList.contains('sb-peek')), true);
  assert.equal(await sidebarShown(p), true);
  const main = await p.page.locator('main').boundingBox();
  assert.equal(main.x, 0, 'nothing under the sidebar moves');
  await p.page.keyboard.press('Escape');
  assert.equal(await sidebarShown(p), false);
  await p.page.keyboard.press('Control+b');
  assert.equal(await sidebarShown(p), true);
  await p.page.mouse.click(500, 400);
  assert.equal(await sidebarShown(p), false, 'a press outside closes it');
  assert.equal(await p.storage('sbc'), null, 'peeking keeps nothing');
  await p.page.setViewportSize({ width: 1000, height: 700 });
  await p.until(() => !document.body.classList.contains('sb-off'));
  assert.equal(await p.page.isHidden('#sidebtn'), true);
  await done(p);
});

test('Ctrl+B hides and shows the sidebar and keeps the choice across a reload', async () => {
  const p = await openPage(browser);
  await p.page.keyboard.press('Control+b');
  assert.equal(await sidebarShown(p), false);
  assert.equal(await p.storage('sbc'), 'true');
  assert.equal(await p.page.getAttribute('#sidebtn', 'data-tip'), 'Show the sidebar (Ctrl+B)');
  await p.page.reload();
  await p.page.waitForSelector('.pane', { timeout: WAIT_MS });
  assert.equal(await sidebarShown(p), false);
  await p.page.click('#sidebtn');
  assert.equal(await sidebarShown(p), true);
  assert.equal(await p.storage('sbc'), 'false');
  await done(p);
});

test('dragging the sidebar\'s edge sets its width within its limits, and letting go near the left hides it', async () => {
  const cases = [
    { to: 350, width: 350, shown: true, kept: '350' },
    { to: 900, width: 480, shown: true, kept: '480' },
    { to: 120, width: 200, shown: true, kept: '200', via: 180 },
    { to: 100, width: null, shown: false, kept: '264' },
  ];
  for (const c of cases) {
    const p = await openPage(browser);
    const grip = await p.page.locator('#grip').boundingBox();
    await p.page.mouse.move(grip.x + 3, 300);
    await p.page.mouse.down();
    if (c.via) await p.page.mouse.move(c.via, 300, { steps: 3 });
    await p.page.mouse.move(c.to, 300, { steps: 4 });
    if (!c.shown || c.to >= 140) await p.page.mouse.up();
    else {
      await p.page.mouse.move(150, 300);
      await p.page.mouse.up();
    }
    assert.equal(await sidebarShown(p), c.shown, `to ${c.to}`);
    if (c.width) assert.equal(await asideWidth(p), c.width, `to ${c.to}`);
    assert.equal(await p.storage('sbw'), c.kept, `to ${c.to}`);
    if (!c.shown) {
      await p.page.click('#sidebtn');
      assert.equal(await asideWidth(p), 264, 'the width from before the drag comes back');
    }
    await done(p);
  }
  const p = await openPage(browser, { storage: { sbw: '400' } });
  assert.equal(await asideWidth(p), 400);
  await p.page.dblclick('#grip');
  assert.equal(await asideWidth(p), 264);
  assert.equal(await p.storage('sbw'), '264');
  await done(p);
});

test('the account button shows the login name and its menu opens the pages that exist', async () => {
  const p = await openPage(browser, { answers: { profile: { name: 'zoë', quiet: true } } });
  await p.until(() => document.querySelector('#me .who').textContent === 'Zoë');
  assert.equal(await p.page.textContent('#me .badge'), 'Z');
  await p.js(() => { window.Pages = { how: (el) => { el.textContent = 'How it works, in short'; } }; });
  await p.page.click('#me');
  assert.deepEqual(await p.texts('#menu .mi .mt'), ['Usage and keys', 'Devices', 'Rules', 'Hive', 'Skills and plugins', 'How Quorvane works', 'Updates']);
  await p.page.click('#me');
  assert.equal(await p.page.isHidden('#menu'), true, 'a second click closes it');
  await p.page.click('#me');
  await p.page.locator('#menu .mi', { hasText: 'How Quorvane works' }).click();
  assert.equal(await p.page.textContent('#admin'), 'How it works, in short');
  assert.equal(await p.page.isHidden('#panes'), true);
  assert.equal(await p.page.isHidden('#split'), true);
  assert.equal(await p.page.locator('#ttl').count() === 0 || await p.page.locator('#ttl').isHidden(), true);
  await p.page.click('#new');
  assert.equal(await p.page.isVisible('#panes'), true, 'a chat leaves the full page');
  await done(p);
});

test('the usage ring shows the fullest known limit, turns red above 85 percent and stays quiet in a test run', async () => {
  const quiet = await openPage(browser);
  await quiet.pause();
  await quiet.tick(5000 + 300000);
  assert.equal((await quiet.calls('plan_usage')).length, 0);
  assert.equal(await quiet.page.getAttribute('#ring', 'data-tip'), 'Usage: nothing known yet');
  assert.equal(await quiet.page.getAttribute('#ring .arc', 'stroke-dasharray'), '0 100');
  assert.equal(await quiet.page.evaluate(() => document.querySelector('#ring').classList.contains('none')), true);
  await done(quiet);

  const resets = Math.floor(T0 / 1000) + 3600;
  const usage = { plan: 'Max', rows: [{ name: 'Session', left: 40 }, { name: 'Weekly limit', left: 9.6, resets }, { name: 'Other', left: 9.6 }] };
  const p = await openPage(browser, { answers: { profile: { name: 'orvel', quiet: false }, plan_usage: usage }, paused: true });
  await p.tick(4999);
  assert.equal((await p.calls('plan_usage')).length, 0);
  await p.tick(1);
  assert.deepEqual((await p.waitCall('plan_usage', 3)).map((a) => a.kind), ['claude', 'codex', 'gemini']);
  await p.until(() => document.querySelector('#ring').classList.contains('bad'));
  assert.equal(await p.page.getAttribute('#ring .arc', 'stroke-dasharray'), '90.4 100');
  const tip = await p.page.getAttribute('#ring', 'data-tip');
  const lines = tip.split('\n');
  assert.deepEqual(lines.map((l) => l.split('.')[0]), ['Claude: 90% used', 'ChatGPT: 90% used', 'Gemini: 90% used']);
  assert.ok(lines.every((l) => l.includes('. Resets ')), tip);
  await p.tick(300000);
  await p.waitCall('plan_usage', 6);

  await p.js(() => { window.ringFeed('claude', { rows: [] }); window.ringFeed('codex', { rows: [] }); window.ringFeed('gemini', { rows: [{ left: 50 }] }); });
  assert.equal(await p.page.getAttribute('#ring', 'data-tip'), 'Gemini: 50% used');
  assert.equal(await p.page.evaluate(() => document.querySelector('#ring').classList.contains('bad')), false);
  await p.js(() => { window.Pages = { usage: (el) => { el.textContent = 'Usage and keys page'; } }; });
  await p.page.click('#ring');
  assert.equal(await p.page.textContent('#admin'), 'Usage and keys page');
  await done(p);
});

test('the top bar shows the title, or the first six words of the first message without marks', async () => {
  const cases = [
    { chat: chat('c1', 'Named', [said('ignored words here')]), title: 'Named' },
    { chat: chat('c1', '', [said('   '), said('**Fix** the `parser` in [core]   module _today_ # please now')]), title: 'Fix the parser in core module' },
    { chat: chat('c1', '', []), title: '' },
  ];
  for (const c of cases) {
    const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [c.chat] }) } });
    await p.page.click('#chats .row[data-chat="c1"]');
    const ttl = p.page.locator('#ttl');
    assert.equal(await ttl.textContent(), c.title);
    assert.equal(await ttl.isVisible(), !!c.title);
    if (c.title) {
      assert.equal(await ttl.getAttribute('data-tip'), `${c.title}\nClick to rename`);
      assert.equal(await ttl.getAttribute('aria-label'), `Chat title: ${c.title}. Click to rename`);
    }
    await done(p);
  }
});

test('renaming in the top bar keeps a new cleaned name and ignores Escape and the same name', async () => {
  const cases = [
    { typed: '  Better   name ', key: 'Enter', title: 'Better name', saves: 1 },
    { typed: 'Other', key: 'Escape', title: 'Named', saves: 0 },
    { typed: ' Named ', key: 'Enter', title: 'Named', saves: 0 },
  ];
  for (const c of cases) {
    const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'Named', [said('x')])] }) } });
    await p.page.click('#chats .row[data-chat="c1"]');
    await p.page.click('#ttl');
    assert.equal(await p.page.getAttribute('#hmid input', 'aria-label'), 'New name');
    assert.equal(await p.page.getAttribute('#hmid input', 'maxlength'), '100');
    await p.page.fill('#hmid input', c.typed);
    await p.page.keyboard.press(c.key);
    assert.equal(await p.page.textContent('#ttl'), c.title);
    assert.deepEqual(await p.texts('#chats .row .t'), [c.title]);
    await p.tick(600);
    assert.equal((await p.calls('save')).length, c.saves, JSON.stringify(c.typed));
    await done(p);
  }
});

test('the top bar\'s buttons lose their words and then the split buttons as it narrows', async () => {
  const cases = [
    { width: 1280, classes: [] },
    { width: 1000, classes: ['no-left-words'] },
    { width: 760, classes: ['no-left-words', 'no-right-words'] },
    { width: 650, classes: ['no-left-words', 'no-right-words', 'no-split'] },
  ];
  const p = await openPage(browser);
  for (const c of cases) {
    await p.page.setViewportSize({ width: c.width, height: 700 });
    await p.until((want) => {
      const h = document.querySelector('header');
      return ['no-left-words', 'no-right-words', 'no-split'].filter((k) => h.classList.contains(k)).join() === want;
    }, c.classes.join());
    assert.equal(await p.page.isVisible('#beside'), !c.classes.includes('no-split'), `${c.width}`);
  }
  await done(p);
});
