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

test('a long unbroken run gets a break point every 240 characters, never inside a tag or an entity, and its text stays', async () => {
  const cases = [
    { name: 'letters', text: 'a'.repeat(500), wbr: 2 },
    { name: 'entities count as one character', text: '&'.repeat(250), wbr: 1 },
    { name: 'white space starts a new run', text: `${'b'.repeat(200)} ${'c'.repeat(200)}`, wbr: 0 },
    { name: 'a run goes on through inline marks', text: '**xyz**'.repeat(100), wbr: 1 },
    { name: 'a link keeps its address whole', text: `https://example.com/${'d'.repeat(300)}`, wbr: 1 },
  ];
  const { p } = await openWith([said('Hi'), answered('x')]);
  for (const c of cases) {
    const drawn = await p.js((t) => {
      const el = document.createElement('div');
      el.innerHTML = md(t);
      return { wbr: el.querySelectorAll('wbr').length, text: el.textContent, hrefs: Array.from(el.querySelectorAll('a')).map((a) => a.getAttribute('href')) };
    }, c.text);
    assert.equal(drawn.wbr, c.wbr, c.name);
    assert.equal(drawn.text, c.text.replace(/\*\*/g, ''), c.name);
    for (const href of drawn.hrefs) assert.equal(href, c.text, c.name);
  }
  // The user's own words too.
  const { p: q } = await openWith([said('e'.repeat(1000))]);
  assert.equal(await q.page.locator('.pane.here article.user .words wbr').count(), 4);
  assert.equal(await q.page.textContent('.pane.here article.user .words'), 'e'.repeat(1000));
  await done(p);
  await done(q);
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

// ---- Steps, scrolling and redrawing while an answer is written -------------

const PANE = 'c1-pane';
async function ask(p, text) {
  await p.page.fill('.pane.here .text', text);
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');
}
async function news(p, value) { await p.emit('reply', { pane: PANE, news: value }); }
// Where a message sits in the chat's visible part, in pixels from its top.
async function placeOf(p, selector) {
  return p.js((s) => {
    const log = document.querySelector('.pane.here .log');
    const el = document.querySelector(s);
    return { top: el.getBoundingClientRect().top - log.getBoundingClientRect().top, bottom: el.getBoundingClientRect().bottom - log.getBoundingClientRect().top, height: log.clientHeight, scroll: log.scrollTop };
  }, selector);
}

test('the steps summary groups by kind, and unfolded rows show thoughts, output and only web links', async () => {
  const steps = [
    { id: 't1', kind: 'think', text: 'Hmm **bold** <i>x</i>\nline two\n\nnext thought', ms: 3000, done: true },
    { id: 'r1', kind: 'read', text: 'a.txt', done: true },
    { id: 'r2', kind: 'read', text: 'a.txt', done: true },
    { id: 'r3', kind: 'read', text: 'b.txt', done: true },
    { id: 'x1', kind: 'run', text: 'ls', out: '<b>file1</b>', done: true },
    { id: 'w1', kind: 'web', text: 'cats', links: [{ url: 'https://www.example.com/x', title: 'A "title"' }, { url: 'javascript:window.__ran=1', title: 'bad' }, { url: 'data:text/html,hi' }], done: true },
    { id: 'o1', kind: 'zzz', text: '?', done: true },
    { id: 't2', kind: 'think', text: '', done: true },
  ];
  const { p, away } = await openWith([said('Hi'), answered('Done', { steps })]);
  const sum = '.pane.here article.m:not(.user) .steps .sum';
  assert.equal(await p.page.textContent(sum), 'Thought for 3s, read 2 files, ran 1 command, searched the web, did 1 other thing');
  assert.equal(await p.page.locator('.pane.here .srows').count(), 0, 'folded at first');
  await p.page.click(sum);
  await p.page.waitForSelector('.pane.here .srows');
  assert.deepEqual(await p.texts('.pane.here .srow .sword'), ['Thinking', 'Reading a.txt', 'Reading a.txt', 'Reading b.txt', 'Running ls', 'Searching the web: cats', 'ds?'.slice(2)]);
  assert.equal(await p.page.innerHTML('.pane.here .srow .thoughts'), '<p>Hmm <b>bold</b> &lt;i&gt;x&lt;/i&gt;<br>line two</p><p>next thought</p>');
  assert.equal(await p.page.textContent('.pane.here .srow .out'), '<b>file1</b>');
  const links = await p.page.locator('.pane.here .srow a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.dataset.tip]));
  assert.deepEqual(links, [['www.example.com', 'https://www.example.com/x', 'A "title"']]);
  await p.page.click(sum);
  await p.until(() => !document.querySelector('.pane.here .srows'));
  assert.equal(await p.js(() => window.__ran), undefined);
  assert.deepEqual(away, []);
  await done(p);
});

test('while written, the steps line shows the step being done, its output folded, or the newest thoughts', async () => {
  const { p } = await openWith([]);
  await ask(p, 'Go');
  const sum = '.pane.here article.m:not(.user) .steps .sum';
  await p.until(() => document.querySelector('.pane.here article.m:not(.user) .steps .sum .shine'));
  assert.equal(await p.page.textContent(`${sum} .shine`), 'Thinking');
  assert.equal(await p.page.isDisabled(sum), true, 'nothing to unfold yet');
  await news(p, { step: { id: 'a', kind: 'think', text: 'x'.repeat(500) } });
  await p.until(() => !!document.querySelector('.pane.here .steps .musing'));
  assert.equal(await p.page.locator('.pane.here .steps .musing.fade').count(), 1, 'long thoughts fade at the top');
  await news(p, { step: { id: 'a', done: true } });
  await news(p, { step: { id: 'b', kind: 'run', text: 'make test' } });
  await p.until(() => document.querySelector('.pane.here .steps .sum .shine').textContent === 'Running make test');
  await news(p, { step: { id: 'b', out: 'ok 1' } });
  await p.until(() => (document.querySelector('.pane.here .steps > pre.out') || {}).textContent === 'ok 1');
  assert.match(await p.page.textContent(`${sum} .since`), /^\d+s$/);
  await done(p);
});

test('after Send the question stays at the top while the answer grows below it; only the arrow moves down', async () => {
  const earlier = [];
  for (let i = 0; i < 6; i++) earlier.push(said(`Earlier ${i}\n${'line\n'.repeat(8)}`), answered(`Answer ${i}\n\n${'words '.repeat(80)}`));
  const { p } = await openWith(earlier);
  await ask(p, 'The new question');
  await p.until(() => document.querySelectorAll('.pane.here article.user').length === 7);
  const q = '.pane.here .log > article.user:nth-last-child(3)';
  await p.until((s) => { const log = document.querySelector('.pane.here .log'); const el = document.querySelector(s); return Math.abs(el.getBoundingClientRect().top - log.getBoundingClientRect().top - 22) <= 1; }, q);
  const before = await placeOf(p, q);
  assert.equal(await p.page.isHidden('.pane.here .down'), true, 'nothing below yet');
  await p.js(() => { document.querySelector('.pane.here .log > article').__mine = true; });
  for (let i = 0; i < 12; i++) await news(p, { text: `${'More words of the answer. '.repeat(20)}\n\n` });
  await p.until(() => document.querySelector('.pane.here article.m:not(.user):last-of-type .words').textContent.length > 5000);
  await p.tick(100);
  const after = await placeOf(p, q);
  assert.ok(Math.abs(after.top - before.top) <= 1, `${before.top} then ${after.top}`);
  assert.equal(await p.js(() => document.querySelector('.pane.here .log > article').__mine), true, 'only the answer being written is drawn again');
  assert.equal(await p.page.isVisible('.pane.here .down'), true);
  assert.equal(await p.page.textContent('.pane.here .down'), '↓');
  assert.equal(await p.page.getAttribute('.pane.here .down', 'aria-label'), 'Go to the end');
  await p.page.click('.pane.here .down');
  await p.until(() => { const log = document.querySelector('.pane.here .log'); return log.scrollHeight - log.scrollTop - log.clientHeight <= 1; });
  await done(p);
});

test('a question taller than the chat shows its end and the start of the answer', async () => {
  const { p } = await openWith([said('Before'), answered('Yes')]);
  await ask(p, Array.from({ length: 80 }, (_, i) => `Line ${i}`).join('\n'));
  const q = '.pane.here .log > article.user:nth-last-child(3)';
  await p.until((s) => {
    const log = document.querySelector('.pane.here .log');
    const el = document.querySelector(s);
    return el && Math.abs(el.getBoundingClientRect().bottom - log.getBoundingClientRect().top - 0.6 * log.clientHeight) <= 1;
  }, q);
  const place = await placeOf(p, q);
  assert.ok(place.top < 0, 'its start is above the visible part');
  await done(p);
});

test('a waiting card turns the arrow into "Waiting for you", and a press holds redraws until it is released', async () => {
  const earlier = [];
  for (let i = 0; i < 4; i++) earlier.push(said(`Q ${i}`), answered('words '.repeat(200)));
  const { p } = await openWith(earlier, { answers: { decide: null } });
  await ask(p, 'Change it');
  const card = { id: 'k1', act: 'edit', file: 'a.txt', state: 'waiting', diff: [['+', 'new']] };
  await news(p, { change: card });
  await p.page.waitForSelector('.card[data-id="k1"] .cb.no');
  await news(p, { text: 'words '.repeat(2000) });
  await news(p, { change: { id: 'k0', act: 'edit', file: 'b.txt', state: 'done' } });
  await p.until(() => !!document.querySelector('.card[data-id="k0"]'));
  await p.js(() => { document.querySelector('.pane.here .log').scrollTop = 0; });
  await p.until(() => !document.querySelector('.pane.here .down').hidden);
  assert.equal(await p.page.textContent('.pane.here .down'), 'Waiting for you ↓');
  assert.equal(await p.page.getAttribute('.pane.here .down', 'aria-label'), 'Waiting for you. Go to the end');
  await p.page.click('.pane.here .down');
  await p.page.locator('.card[data-id="k1"] .cb.no').scrollIntoViewIfNeeded();
  await p.js(() => { document.querySelector('.card[data-id="k1"] .cb.no').__mine = true; });
  const box = await p.page.locator('.card[data-id="k1"] .cb.no').boundingBox();
  await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.page.mouse.down();
  await news(p, { change: { id: 'k2', act: 'edit', file: 'c.txt', state: 'done' } });
  await p.tick(100);
  assert.equal(await p.page.locator('.card[data-id="k2"]').count(), 0, 'the redraw waits for the release');
  assert.equal(await p.js(() => document.querySelector('.card[data-id="k1"] .cb.no').__mine), true);
  await p.page.mouse.up();
  assert.deepEqual(await p.waitCall('decide'), [{ id: 'k1', answer: 'no' }]);
  await p.until(() => !!document.querySelector('.card[data-id="k2"]'));
  await done(p);
});

test('new words keep a selection in what is already written, and unchanged paragraphs stay the same elements', async () => {
  const { p } = await openWith([]);
  await ask(p, 'Write');
  await news(p, { text: 'First paragraph here.' });
  await news(p, { status: 'Reading' });
  await news(p, { text: 'Second.' });
  await p.until(() => document.querySelectorAll('.pane.here article.m:not(.user) .words p').length === 2);
  await p.js(() => {
    const first = document.querySelector('.pane.here article.m:not(.user) .words p');
    first.__mine = true;
    const range = document.createRange();
    range.selectNodeContents(first);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  await news(p, { text: ' More to the second.' });
  await p.until(() => document.querySelectorAll('.pane.here article.m:not(.user) .words p')[1].textContent === 'Second. More to the second.');
  assert.equal(await p.js(() => document.querySelector('.pane.here article.m:not(.user) .words p').__mine), true);
  assert.equal(await p.js(() => getSelection().toString()), 'First paragraph here.');
  await done(p);
});

test('blocks drawn while an answer is written stay the same elements, in their places, as many more pieces come', async () => {
  const { p } = await openWith([]);
  await ask(p, 'Write');
  const text = 'A sentence with `code` and **bold**.\n\n- an item\n- another\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nlet x = 1;\n```\n\n'.repeat(30);
  const result = await p.js(([text, pane]) => {
    const moved = [];
    let before = [];
    for (let at = 0; at < text.length; at += 23) {
      window.__fake.emit('reply', { pane, news: { text: text.slice(at, at + 23) } });
      drawLog(view);
      const now = [...view.log.querySelector('article.m:not(.user) .words').children].map((el) => [el, el.outerHTML]);
      // A block drawn the same as before is the very element drawn before.
      before.forEach(([el, html], i) => { if (now[i] && now[i][1] === html && now[i][0] !== el) moved.push(`${at}:${i}`); });
      before = now;
    }
    return { moved, blocks: before.length };
  }, [text, PANE]);
  assert.deepEqual(result.moved, []);
  assert.equal(result.blocks, 120);
  await done(p);
});

test('texts around the answer (errors, notes, file names, step texts, checklist) are only text', async () => {
  const evil = '<img src="https://example.com/x.png" onerror="window.__ran=1">';
  const m = answered('ok', {
    error: `${evil} went wrong`, note: evil, ctx: evil, read: [evil, 'b.txt'],
    steps: [{ id: 's', kind: 'read', text: evil, out: evil, done: true }],
    changes: [{ id: 'k9', act: 'edit', file: evil, state: 'failed', why: evil, who: evil }],
    plan: [{ text: evil, state: 'completed' }],
  });
  const { p, away } = await openWith([said(evil), m]);
  await p.page.click('.pane.here article.m:not(.user) .steps .sum');
  await p.page.waitForSelector('.pane.here .srows');
  const texts = await p.page.locator('.pane.here article.m:not(.user)').evaluate((el) => [
    el.querySelector('.note').textContent, el.querySelector('.ctx').textContent, el.querySelector('.read').textContent,
    el.querySelector('.srow .sword').textContent, el.querySelector('.srow .out').textContent, el.querySelector('.card .cf').textContent,
    el.querySelector('.card .bad').textContent, el.querySelector('.card .cwho').textContent, el.querySelector('.check li').textContent,
    el.querySelector(':scope > .bad').firstChild.textContent,
  ]);
  assert.deepEqual(texts, [evil, evil, `Read ${evil}, b.txt`, `Reading ${evil}`, evil, evil, evil, evil, evil, `${evil} went wrong`]);
  assert.equal(await p.page.locator('.pane.here .log img').count(), 0);
  assert.equal(await p.page.textContent('.pane.here article.user .words'), evil);
  assert.equal(await p.js(() => window.__ran), undefined);
  assert.deepEqual(away, []);
  await done(p);
});

test('an answer streamed in many pieces ends drawn exactly as the same answer drawn at once', async () => {
  const long = 'x'.repeat(700);
  const cases = [
    { name: 'markup of every kind', text: '## Plan\n\nFirst **bold** and *lean* words, `code` and [a link](https://example.com/a).\nA second line.\n\n- one\n- two\n\n- three after a blank\n\n1. first\n2) second\n\nAfter the list.\n\n| a | b |\n|---|---|\n| 1 | **2** |\n\n| c |\n\n### Last\ntext https://example.com/b?c=1&d="2" end\n' },
    { name: 'code blocks whose marks come in pieces', text: 'Before.\n\n```js\nlet a = 1 < 2;\n\n\nlet b = "x";\n```\n\nBetween.\n\n```\nplain\n\n```\n```py\nprint(1)\n```\nAfter.\n\n```sh\nstill open\n\nat the end' },
    { name: 'long lines whose break points run on over blocks', text: `${long}\n\n${long}\n\n**${long}**\n\n- ${long}\n\n\`${long}\`\n\n| ${long} |\n\n${'&<>"'.repeat(200)}\n\n${long}` },
    { name: 'other line breaks and white-space lines', text: 'a\r\n\r\nb\r```\n\n \t\nc\u2028```x\n\n\nd\n\n  - item\n  \nmore' },
    { name: 'pictures', text: 'See ![the plot](plot.png)\n\nand ![another](\n\n' },
  ];
  const sizes = [1, 7, 3, 50, 13, 2, 31];
  for (const c of cases) {
    const { p } = await openWith([]);
    await ask(p, 'Show me');
    // Pieces come as the backend sends them, and the view is drawn again between some of them.
    const wrong = await p.js(([text, sizes, pane]) => {
      const out = [];
      const once = (t) => { const el = document.createElement('div'); el.innerHTML = md(t); return el.innerHTML; };
      let at = 0;
      for (let k = 0; at < text.length; k += 1) {
        window.__fake.emit('reply', { pane, news: { text: text.slice(at, at + sizes[k % sizes.length]) } });
        at += sizes[k % sizes.length];
        if (k % 3) continue;
        drawLog(view);
        const m = busy[pane].m;
        const words = view.log.querySelector('article.m:not(.user) .words');
        if (!m.text.includes('![') && words.innerHTML !== once(m.text)) out.push(m.text);
      }
      return out;
    }, [c.text, sizes, PANE]);
    assert.deepEqual(wrong, [], `${c.name}: drawn while written`);
    await p.emit('reply', { pane: PANE, end: {} });
    await p.until(() => !document.querySelector('.pane.here .clock'));
    const drawn = await p.js(() => {
      const streamed = view.log.querySelector('article.m:not(.user)').outerHTML;
      view.drawn = null;
      drawView(view);
      const el = document.createElement('div');
      el.innerHTML = md(paneOf(view.chat).messages[1].text);
      return { streamed, once: view.log.querySelector('article.m:not(.user)').outerHTML, words: view.log.querySelector('article.m:not(.user) .words').innerHTML, md: el.innerHTML };
    });
    assert.equal(drawn.streamed, drawn.once, c.name);
    assert.equal(drawn.words.length > 0, true, c.name);
    if (!c.text.includes('![')) assert.equal(drawn.words, drawn.md, c.name);
    await done(p);
  }
});
