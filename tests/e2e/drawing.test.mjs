// Drawing answers: the text as markup, safe whatever the answer says, and the
// change cards with their buttons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer, BASE } from './harness.mjs';

const browser = useBrowser();

async function openWith(messages, options = {}) {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One', messages, { folder: '/src/app' })] }), ...(options.answers || {}) }, hold: options.hold });
  const away = [];
  p.page.on('request', (r) => { if (!r.url().startsWith(BASE) && !r.url().startsWith('data:')) away.push(r.url()); });
  await p.page.click('#chats .row[data-chat="c1"]');
  return { p, away };
}

async function words(p) {
  return p.page.locator('.pane.here article.m:not(.user) .words').last().evaluate((el) => {
    const attrs = [];
    for (const e of el.querySelectorAll('*')) for (const a of e.attributes) attrs.push(`${e.localName}.${a.name}`);
    return { html: el.innerHTML, text: el.textContent, tags: Array.from(el.querySelectorAll('*')).map((e) => e.localName), attrs, links: Array.from(el.querySelectorAll('a')).map((a) => [a.textContent, a.getAttribute('href')]) };
  });
}

test('nothing in an answer can run or load anything', async () => {
  const cases = [
    { text: '<script>window.__ran = 1</script>', shows: '<script>window.__ran = 1</script>', links: [] },
    { text: '<img src="https://example.com/x.png" onerror="window.__ran = 1">', shows: '<img src="https://example.com/x.png" onerror="window.__ran = 1">', links: [] },
    { text: '[click "here"](https://example.com/a"onmouseover="window.__ran=1)', shows: 'click "here"', links: [] },
    { text: '[say "hi"](https://example.com/ok)', shows: 'say "hi"', links: [['say "hi"', 'https://example.com/ok']] },
    { text: '[x](javascript:window.__ran=1)', shows: 'x', links: [] },
    { text: 'go javascript:window.__ran=1 now', shows: 'javascript:window.__ran=1', links: [] },
    { text: 'see https://example.com/a?b=1&c="2" now', shows: 'c="2"', links: [['https://example.com/a?b=1&c=', 'https://example.com/a?b=1&c=']] },
    { text: '`<b onclick="x">` and **<i>**', shows: '<b onclick="x">', links: [] },
  ];
  for (const c of cases) {
    const { p, away } = await openWith([said('Hi'), answered(c.text)]);
    const w = await words(p);
    assert.ok(w.text.includes(c.shows), `${c.text}: ${w.text}`);
    assert.deepEqual(w.tags.filter((t) => !['p', 'br', 'a', 'b', 'em', 'code'].includes(t)), [], c.text);
    assert.deepEqual(w.attrs.filter((a) => a !== 'a.href' && a !== 'a.rel'), [], c.text);
    assert.deepEqual(w.links, c.links, c.text);
    assert.equal(await p.js(() => window.__ran), undefined, c.text);
    assert.deepEqual(away, [], c.text);
    await done(p);
  }
});

test('the markup draws code blocks, lists, tables, headings and inline marks', async () => {
  const cases = [
    { text: '```js\nlet a = 1 < 2;\n```', html: '<div class="code"><div class="chead"><span>js</span><button type="button" class="copy">Copy</button></div><pre>let a = 1 &lt; 2;</pre></div>' },
    { text: '- one\n- two\n3. three\n4. four', html: '<ul><li>one</li><li>two</li></ul><ol start="3"><li>three</li><li>four</li></ol>' },
    { text: 'Intro\n| a | b |\n|---|:-:|\n| 1 | **2** |', html: '<p>Intro</p><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td><b>2</b></td></tr></tbody></table>' },
    { text: '## Plan\nfirst line\nsecond *line*\n\nnext', html: '<h4>Plan</h4><p>first line<br>second <em>line</em></p><p>next</p>' },
    { text: '[the notes](notes.md) and `a*b*c`', html: '<p>the notes and <code>a*b*c</code></p>' },
  ];
  const { p } = await openWith([said('Hi'), answered('x')]);
  for (const c of cases) assert.equal(await p.js((t) => md(t), c.text), c.html, c.text);
  await done(p);
});

test('a waiting card is allowed only once its change shows, and a saved one can be undone', async () => {
  // Waiting cards only live in a running answer; a loaded chat's are refused.
  const { p } = await openWith([], { hold: ['waiting_card'] });
  await p.page.fill('.pane.here .text', 'Change a');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');
  await p.emit('reply', { pane: 'c1-pane', news: { change: { id: 'k1', act: 'edit', file: 'a.txt', state: 'waiting', add: 2, del: 1 } } });
  const buttons = () => p.page.locator('.card[data-id="k1"] .cbtns button').evaluateAll((els) => els.map((b) => [b.textContent, b.disabled]));
  await p.waitHeld('waiting_card');
  assert.deepEqual(await p.calls('waiting_card'), [{ id: 'k1' }]);
  assert.equal(await p.page.textContent('.card[data-id="k1"] .getting'), 'Getting the change. You can allow it when it shows here.');
  assert.deepEqual(await buttons(), [['Allow', true], ["Don't allow", false], ['Allow the rest of this answer', true]]);
  assert.deepEqual(await p.texts('.card[data-id="k1"] .ctop > *'), ['Change', 'a.txt', '+2', '-1']);
  await p.release('waiting_card', [['@', '@@ -1 +1,2 @@'], ['-', 'old'], ['+', 'new'], ['+', 'more']]);
  await p.until(() => !!document.querySelector('.card[data-id="k1"] .diff'));
  assert.deepEqual(await p.texts('.card[data-id="k1"] .diff .dl'), ['@@ -1 +1,2 @@', '-old', '+new', '+more']);
  assert.deepEqual(await buttons(), [['Allow', false], ["Don't allow", false], ['Allow the rest of this answer', false]]);
  await p.page.click('.card[data-id="k1"] .cb.yes');
  assert.deepEqual(await p.waitCall('decide'), [{ id: 'k1', answer: 'yes' }]);
  assert.deepEqual(await buttons(), [['Allow', true], ["Don't allow", true], ['Allow the rest of this answer', true]]);
  await done(p);

  const saved = answered('Done', { changes: [{ id: 'k2', act: 'edit', file: 'b.txt', state: 'done' }] });
  const second = await openWith([said('Change b'), saved], { answers: { undo: null, diff: [['+', 'x']] } });
  const q = second.p;
  assert.equal(await q.page.textContent('.card[data-id="k2"] .cw'), 'Changed');
  await q.page.click('.card[data-id="k2"] .cb.show');
  await q.until(() => !!document.querySelector('.card[data-id="k2"] .diff'));
  assert.deepEqual(await q.calls('diff'), [{ id: 'k2' }]);
  await q.page.click('.card[data-id="k2"] .cb.undo');
  await q.until(() => document.querySelector('.card[data-id="k2"] .cw').textContent === 'Undone');
  assert.deepEqual(await q.calls('undo'), [{ id: 'k2' }]);
  assert.deepEqual(await q.js(() => paneOf(view.chat).undone), ['b.txt']);
  assert.equal(await q.page.locator('.card[data-id="k2"] .cb.undo').count(), 0);
  await done(q);
});
