// The work panel of each chat view: its looks, tabs, keys and width, the
// tool calls merged into an answer, and side questions that change nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const PANE = 'c1-pane';
const PANEL = '.pane.here aside.work';

async function openChat(messages = [], extra = {}, options = {}) {
  const list = [chat('c1', 'One', messages, extra)];
  const p = await openPage(browser, {
    answers: { load: loadAnswer({ chats: list }), ...(options.answers || {}) },
    hold: options.hold,
    viewport: options.viewport,
  });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.waitForSelector('#hright .work-btn:not(.webbtn)');
  return p;
}

test('tool calls merge into their answer: no kind no call, at most 300, nothing empty overwrites', async () => {
  const p = await openChat();
  const result = await p.js(() => {
    const m = { id: 'a', steps: [{ id: 's1', kind: 'think', text: 'x', done: true }] };
    W.tool(m, { id: 't0' });
    W.tool(m, { id: 't1', kind: 'read', name: 'Read', input: 'a.txt', state: 'run' });
    W.tool(m, { id: 't1', input: '', more: 'line 1\n' });
    W.tool(m, { id: 't1', more: 'x'.repeat(3100), state: 'done' });
    for (let i = 2; i <= 301; i += 1) W.tool(m, { id: `t${i}`, kind: 'run', input: `c${i}` });
    return { count: m.tools.length, first: m.tools[0], last: m.tools[m.tools.length - 1].id };
  });
  assert.equal(result.count, 300);
  assert.equal(result.last, 't300');
  assert.equal(result.first.input, 'a.txt');
  assert.equal(result.first.out.length, 3000);
  assert.equal(result.first.n, 1);
  assert.equal(typeof result.first.ms, 'number');
  assert.equal(result.first.t0, undefined);
  await done(p);
});

test('activities interleave steps and calls, hide the file steps of the program\'s own tools and stop with the answer', async () => {
  const p = await openChat();
  const out = await p.js(() => {
    const m = {
      id: 'a',
      steps: [{ id: 's0', kind: 'read', text: 'x.txt', done: true }, { id: 's1', kind: 'think', text: '' },
        { id: 's2', kind: 'edit', text: 'y.txt', done: true }, { id: 's3', kind: 'run', text: 'ls' }],
      tools: [{ id: 't1', kind: 'web', name: 'Search', input: 'cats', n: 1, state: 'run' }],
    };
    const plain = W.acts(m, false).map((a) => `${a.kind}:${a.state}`);
    m.tools.push({ id: 't2', kind: 'mcp', name: 'files', n: 3, state: 'done', mcp: true });
    const own = W.acts(m, true).map((a) => `${a.kind}:${a.state}`);
    return { plain, own };
  });
  assert.deepEqual(out.plain, ['read:done', 'web:stopped', 'edit:done', 'run:done']);
  assert.deepEqual(out.own, ['web:run', 'edit:done', 'mcp:done']);
  await done(p);
});

test('the look follows the chat\'s company: Codex opens on the "+" page, a local model gets the Claude look', async () => {
  const cases = [
    { name: 'an Auto chat last answered by Codex', pick: { kind: 'auto' }, used: { kind: 'codex', model: 'gpt-9' }, look: 'codex', title: 'Panel', tabs: ['New tab'] },
    { name: 'a local model', pick: { kind: 'local', model: 'llama' }, look: 'claude', title: 'Work', tabs: ['Tasks'] },
    { name: 'Gemini', pick: { kind: 'gemini', model: 'g' }, look: 'gemini', title: 'Overview', tabs: ['Overview'] },
  ];
  for (const c of cases) {
    const messages = [said('hi'), answered('hello', c.used ? { used: c.used } : {})];
    const list = [chat('c1', 'One', messages)];
    list[0].panes[0].pick = c.pick;
    const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }) } });
    await p.page.click('#chats .row[data-chat="c1"]');
    await p.page.click('#hright .work-btn:not(.webbtn)');
    await p.page.waitForSelector(`${PANEL}:not([hidden])`);
    assert.equal(await p.page.getAttribute(PANEL, 'data-look'), c.look, c.name);
    assert.equal(await p.page.textContent(`${PANEL} .wtitle`), c.title, c.name);
    assert.deepEqual((await p.texts(`${PANEL} .wtab > span:not(.wicon):not(.wclose)`)), c.tabs, c.name);
    if (c.look === 'codex') {
      await p.page.click(`${PANEL} .wtile[data-tab="terminal"]`);
      assert.deepEqual(await p.texts(`${PANEL} .wtab > span:not(.wicon):not(.wclose)`), ['Terminal'], 'a tile takes the "+" page\'s place');
      assert.match(await p.page.textContent(`${PANEL} .wbody`), /No commands ran in this chat/);
    }
    await done(p);
  }
});

test('closing the last tab brings back the first ones, and the keys open the panel and the browser', async () => {
  const p = await openChat([said('hi'), answered('hello')]);
  await p.page.keyboard.press('Control+Alt+o');
  await p.page.waitForSelector(`${PANEL}:not([hidden])`);
  await p.page.click(`${PANEL} .wplus`);
  await p.page.click(`${PANEL} .wtile[data-tab="diff"]`);
  assert.deepEqual(await p.texts(`${PANEL} .wtab > span:not(.wicon):not(.wclose)`), ['Tasks', 'Diff']);
  await p.page.click(`${PANEL} .wtab[data-tab="diff"] .wclose`);
  await p.page.click(`${PANEL} .wtab[data-tab="tasks"] .wclose`).catch(() => {});
  assert.deepEqual(await p.texts(`${PANEL} .wtab > span:not(.wicon):not(.wclose)`), ['Tasks']);
  assert.equal(await p.page.locator(`${PANEL} .wtab[data-tab="tasks"] .wclose`).count(), 0, 'a sole first tab has no close');

  await p.page.keyboard.press('Control+Shift+B');
  await p.until(() => !document.querySelector('.pane.here .wweb').hidden);
  assert.equal(await p.page.getAttribute('#hright .webbtn', 'aria-pressed'), 'true');
  await p.page.keyboard.press('Control+Shift+B');
  await p.until(() => document.querySelector('.pane.here aside.work').hidden);
  await done(p);
});

test('a narrow chat gets the panel at full width, and the grip sets every panel\'s width', async () => {
  const p = await openChat([said('hi'), answered('hello')], {}, { viewport: { width: 700, height: 700 } });
  await p.page.click('#hright .work-btn:not(.webbtn)');
  await p.page.waitForSelector(`${PANEL}.full`);
  await done(p);

  const wide = await openChat([said('hi'), answered('hello')]);
  await wide.page.click('#hright .work-btn:not(.webbtn)');
  const grip = await wide.page.locator(`${PANEL} .wgrip`).boundingBox();
  await wide.page.mouse.move(grip.x + 3, grip.y + 50);
  await wide.page.mouse.down();
  await wide.page.mouse.move(grip.x - 97, grip.y + 50);
  await wide.page.mouse.up();
  const stored = Number(await wide.storage('workW'));
  assert.ok(stored > 400, `the width ${stored} is kept`);
  await wide.page.dblclick(`${PANEL} .wgrip`);
  assert.equal(await wide.storage('workW'), '0');
  await done(wide);
});

test('a side question asks on its own pane in "ask" mode, and any change it wants is refused', async () => {
  const list = [chat('c1', 'One', [said('Fix it'), answered('Done')], { folder: '/src/app', approve: 'full' })];
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }) } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.click('#hright .work-btn:not(.webbtn)');
  await p.page.click(`${PANEL} .wplus`);
  await p.page.click(`${PANEL} .wtile[data-tab="side"]`);
  await p.page.fill(`${PANEL} .wside textarea`, 'Why this way?');
  await p.page.keyboard.press('Enter');
  const [asked] = await p.waitCall('ask');
  assert.equal(asked.pane, `${PANE}-side`);
  assert.equal(asked.approve, 'ask');
  assert.equal(asked.useKey, false);
  assert.match(asked.messages[asked.messages.length - 1].text, /^\[A side question about this chat\.[^\n]*\]\n\nWhy this way\?$/);
  await p.emit('reply', { pane: `${PANE}-side`, news: { change: { id: 'ch1', file: 'a.txt', act: 'edit', state: 'waiting' } } });
  await p.emit('reply', { pane: `${PANE}-side`, news: { text: 'Because.' } });
  const [decided] = await p.waitCall('decide');
  assert.deepEqual(decided, { id: 'ch1', answer: 'no' });
  await p.emit('reply', { pane: `${PANE}-side`, end: {} });
  await p.until(() => document.querySelector('.pane.here .wa') && document.querySelector('.pane.here .wa').textContent.includes('Because.'));
  await done(p);
});
