// Pictures in answers and the picture viewer: which pictures are looked for
// and when, how each state shows, that nothing named by an answer can run or
// load by itself, and the viewer's list, keys and saving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer, BASE } from './harness.mjs';

const browser = useBrowser();
const PANE = 'c1-pane';
// One transparent pixel, as the backend's `picture` hands over bytes.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

// Opens chat c1; `picture` answers the pixel's bytes, and fails for paths under /gone.
async function openWith(messages, extra = {}, options = {}) {
  const list = [chat('c1', 'One', messages, extra)];
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }), find_picture: null, save_picture: 'cat.png', ...(options.answers || {}) }, hold: options.hold, fails: options.fails });
  const away = [];
  p.page.on('request', (r) => { const u = r.url(); if (!u.startsWith(BASE) && !u.startsWith('data:') && !u.startsWith('blob:')) away.push(u); });
  p.away = away;
  await p.js((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const invoke = window.__SHELL__.core.invoke;
    window.__SHELL__.core.invoke = (name, args) => {
      if (name !== 'picture') return invoke(name, args);
      window.__fake.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      return String(args.path).startsWith('/gone') ? Promise.reject('That picture is not there any more') : Promise.resolve(bytes);
    };
  }, PNG);
  await p.page.click('#chats .row[data-chat="c1"]');
  return p;
}

const ANSWER = '.pane.here article.m:not(.user)';

test('a web picture waits for a click in a careful chat, and is looked for at once in any other', async () => {
  const text = 'Here: ![Cat](https://www.example.com/cat.png) done';
  const cases = [
    { name: 'a chat with a folder', extra: { folder: '/src/app' }, asks: true },
    { name: 'a private chat', extra: { private: true }, asks: true },
    { name: 'a chat from another app', extra: { from: { kind: 'claude', id: 'x' } }, asks: true },
    { name: 'a chat with a text file', extra: {}, files: [{ path: '/n.txt', name: 'n.txt', text: 'secret' }], asks: true },
    { name: 'a plain chat', extra: {}, asks: false },
  ];
  for (const c of cases) {
    const p = await openWith([said('Show me', { files: c.files || [] }), answered(text)], c.extra);
    await p.page.waitForSelector(`${ANSWER} .pic > *`);
    if (c.asks) {
      assert.equal(await p.page.textContent(`${ANSWER} .pic .showpic`), 'Show picture from example.com', c.name);
      assert.deepEqual(await p.calls('find_picture'), [], `${c.name}: nothing is fetched before the click`);
      await p.page.click(`${ANSWER} .pic .showpic`);
      assert.equal(await p.js(() => paneOf(view.chat).messages[1].look), true);
    }
    const [asked] = await p.waitCall('find_picture');
    assert.deepEqual(asked, { address: 'https://www.example.com/cat.png', folder: c.extra.folder || null }, c.name);
    assert.deepEqual(p.away, [], c.name);
    await done(p);
  }
});

test('each state of a named picture shows as it should, and a found one is kept in the chat', async () => {
  const cases = [
    { name: 'found on the web', find: { path: '/p/cat.png' }, address: 'https://example.com/cat.png', thumb: true },
    { name: 'not found on the web', find: null, address: 'https://www.example.com/cat.png', shows: 'Cat (no picture, open example.com)', href: 'https://www.example.com/cat.png' },
    { name: 'a file that is not there', find: null, address: 'shots/cat.png', shows: 'Cat (no picture)' },
    { name: 'a search that fails', fail: 'Pick that folder again', address: 'shots/cat.png', shows: 'Cat (no picture)' },
  ];
  for (const c of cases) {
    const options = c.fail ? { fails: { find_picture: c.fail } } : { answers: { find_picture: c.find } };
    const p = await openWith([said('Show me'), answered(`Look ![Cat](${c.address}) here`)], {}, options);
    await p.waitCall('find_picture');
    await p.page.waitForSelector(`${ANSWER} .pic > :not(.pwait)`);
    if (c.thumb) {
      await p.page.waitForSelector(`${ANSWER} .pic .thumb:not(.loading)`);
      assert.equal(await p.page.getAttribute(`${ANSWER} .pic .thumb`, 'aria-label'), 'Open Cat');
      assert.match(await p.page.getAttribute(`${ANSWER} .pic .thumb img`, 'src'), /^blob:/);
      assert.deepEqual(await p.calls('picture'), [{ path: '/p/cat.png' }]);
    } else {
      assert.equal(await p.page.textContent(`${ANSWER} .pic`), c.shows, c.name);
      assert.equal(await p.page.locator(`${ANSWER} .pic a`).count() ? await p.page.getAttribute(`${ANSWER} .pic a`, 'href') : undefined, c.href, c.name);
    }
    const pics = await p.js(() => paneOf(view.chat).messages[1].pics);
    assert.deepEqual(pics, { [c.address]: c.thumb ? { path: '/p/cat.png', name: 'Cat' } : null }, c.name);
    await p.tick(700);
    await p.waitCall('save');
    await done(p);
  }
});

test('a picture named twice is looked for once, and a 13th picture is not looked for', async () => {
  const names = Array.from({ length: 13 }, (_, i) => `![p${i}](https://example.com/${i}.png)`);
  const text = `${names.join(' ')} and again ![p0](https://example.com/0.png)`;
  const p = await openWith([said('Many'), answered(text)], {}, { hold: ['find_picture'] });
  await p.waitHeld('find_picture', 12);
  await p.tick(200);
  const asked = (await p.calls('find_picture')).map((a) => a.address);
  assert.equal(asked.length, 12);
  assert.equal(new Set(asked).size, 12);
  assert.ok(!asked.includes('https://example.com/12.png'));
  assert.equal(await p.page.textContent(`${ANSWER} .pic[data-n="12"]`), 'p12 (no picture, open example.com)');
  assert.equal(await p.page.locator(`${ANSWER} .pic .pwait`).count(), 13, 'the same picture twice shows two waiting boxes');
  await done(p);
});

test('nothing a picture markup names can run or load anything by itself', async () => {
  const cases = [
    { text: '![<img src=x onerror="window.__ran=1">](https://example.com/a.png)', shows: '<img src=x onerror="window.__ran=1"> (no picture, open example.com)' },
    { text: '![x](javascript:window.__ran=1)', shows: 'x (no picture)', address: 'javascript:window.__ran=1' },
    { text: '![a" onerror="window.__ran=1](https://example.com/b.png "title")', shows: 'a" onerror="window.__ran=1 (no picture, open example.com)' },
    { text: '![q](<https://example.com/c d.png>)', shows: 'q (no picture, open example.com)', address: 'https://example.com/c d.png' },
    { text: '![\uE0000\uE001](data:text/html,<script>window.__ran=1</script>)', shows: '0 (no picture)' },
    { text: '`![code](https://example.com/no.png)`', shows: null },
  ];
  for (const c of cases) {
    const p = await openWith([said('Hi'), answered(c.text)]);
    if (c.shows === null) {
      await p.page.waitForSelector(`${ANSWER} .words code`);
      assert.equal(await p.page.textContent(`${ANSWER} .words code`), '![code](https://example.com/no.png)');
      assert.equal(await p.page.locator(`${ANSWER} .pic`).count(), 0);
    } else {
      await p.waitCall('find_picture');
      await p.page.waitForSelector(`${ANSWER} .pic .nopic`);
      assert.equal(await p.page.textContent(`${ANSWER} .pic`), c.shows, c.text);
      if (c.address) assert.equal((await p.calls('find_picture'))[0].address, c.address);
      const hrefs = await p.page.locator(`${ANSWER} a`).evaluateAll((as) => as.map((a) => a.getAttribute('href')));
      assert.ok(hrefs.every((h) => /^https?:\/\//.test(h)), `${c.text}: ${hrefs}`);
    }
    assert.equal(await p.page.locator(`${ANSWER} img`).count(), 0, c.text);
    assert.equal(await p.js(() => window.__ran), undefined, c.text);
    assert.deepEqual(p.away, [], c.text);
    await done(p);
  }
});

test('picture markup still being written at the very end shows nothing until it is complete', async () => {
  const p = await openWith([], {}, { hold: ['find_picture'] });
  await p.page.fill('.pane.here .text', 'Draw');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');
  await p.emit('reply', { pane: PANE, news: { text: 'A cat: ![Cat](https://exa' } });
  await p.until(() => document.querySelector('.pane.here article.m:not(.user) .words').textContent.startsWith('A cat'));
  await p.tick(100);
  assert.equal(await p.page.textContent(`${ANSWER} .words`), 'A cat: ');
  await p.emit('reply', { pane: PANE, news: { text: 'mple.com/c.png) ok' } });
  await p.waitHeld('find_picture');
  assert.equal(await p.page.locator(`${ANSWER} .pic .pwait`).count(), 1);
  await done(p);
});

test('a thumbnail whose bytes are gone says so and cannot be opened', async () => {
  const m = answered('See ![Gone](https://example.com/g.png)', { pics: { 'https://example.com/g.png': { path: '/gone/g.png', name: 'Gone' } } });
  const p = await openWith([said('Hi'), m]);
  await p.page.waitForSelector(`${ANSWER} .thumb.gone`);
  assert.equal(await p.page.textContent(`${ANSWER} .thumb.gone`), 'Picture is gone');
  assert.equal(await p.page.isDisabled(`${ANSWER} .thumb.gone`), true);
  assert.deepEqual(await p.calls('find_picture'), [], 'a picture already found is not looked for again');
  await done(p);
});

test('the viewer goes through the answer\'s pictures in order, wraps round, saves and closes', async () => {
  const m = answered('And ![Web cat](https://www.example.com/w.png)', {
    made: [{ path: '/p/made1.png', name: 'First' }],
    steps: [{ id: 's1', kind: 'see', text: 'shot', done: true, pics: [{ path: '/p/step.png', name: '' }] }],
    pics: { 'https://www.example.com/w.png': { path: '/p/web.png', name: 'Web cat' } },
  });
  const p = await openWith([said('Hi'), m], {}, { answers: { save_picture: 'First (2).png' } });
  await p.page.waitForSelector(`${ANSWER} .made .thumb:not(.loading)`);
  assert.equal(await p.page.locator(`${ANSWER} .steps .spics .thumb.tiny`).count(), 1);
  await p.page.click(`${ANSWER} .made .thumb`);
  await p.page.waitForSelector('dialog.viewer .vpic:not([hidden])');
  const bar = async () => p.page.evaluate(() => {
    const d = document.querySelector('dialog.viewer');
    const page = d.querySelector('.vpage');
    return [d.querySelector('.vname').textContent, d.querySelector('.vcount').textContent, page.hidden ? '' : `${page.textContent} ${page.getAttribute('href')}`];
  });
  assert.deepEqual(await bar(), ['First', '1 of 3', '']);
  assert.equal(await p.page.getAttribute('dialog.viewer .vprev', 'aria-label'), 'Previous picture');
  assert.equal(await p.page.getAttribute('dialog.viewer .vnext', 'aria-label'), 'Next picture');
  assert.equal(await p.page.getAttribute('dialog.viewer .vsave', 'aria-label'), 'Save to Downloads');
  assert.equal(await p.page.getAttribute('dialog.viewer .vclose', 'aria-label'), 'Close');
  await p.page.keyboard.press('ArrowRight');
  assert.deepEqual(await bar(), ['Picture', '2 of 3', '']);
  await p.page.keyboard.press('ArrowLeft');
  await p.page.keyboard.press('ArrowLeft');
  assert.deepEqual(await bar(), ['Web cat', '3 of 3', 'example.com https://www.example.com/w.png']);
  await p.page.click('dialog.viewer .vnext');
  assert.deepEqual(await bar(), ['First', '1 of 3', '']);
  await p.page.click('dialog.viewer .vsave');
  assert.deepEqual(await p.waitCall('save_picture'), [{ path: '/p/made1.png', name: 'First' }]);
  await p.until(() => document.querySelector('dialog.viewer .vname').textContent === 'Saved in Downloads as First (2).png');
  await p.fail('save_picture', 'That picture is not there any more');
  await p.page.keyboard.press('ArrowRight');
  await p.page.click('dialog.viewer .vsave');
  assert.deepEqual((await p.waitCall('save_picture', 2))[1], { path: '/p/step.png', name: 'Picture' });
  await p.until(() => document.querySelector('dialog.viewer .vname').textContent === 'That picture is not there any more');
  await p.page.mouse.click(5, 5);
  await p.until(() => !document.querySelector('dialog.viewer'));
  assert.deepEqual(p.away, []);
  assert.deepEqual((await p.calls('picture')).map((c) => c.path).sort(), ['/p/made1.png', '/p/step.png', '/p/web.png'], 'each picture is fetched once');
  await done(p);
});

test('a user\'s pictures show in a row, and one picture alone has no arrows; a gone one says so in the viewer', async () => {
  const files = [{ path: '/p/mine.png', name: '<b>mine</b>.png', image: true }, { path: '/notes.txt', name: '<img src=x onerror="window.__ran=1">.txt', text: 'x' }];
  const p = await openWith([said('Look', { files }), answered('Nice')]);
  await p.page.waitForSelector('.pane.here article.user .upics .thumb:not(.loading)');
  assert.deepEqual(await p.texts('.pane.here article.user .ufiles .file'), ['<img src=x onerror="window.__ran=1">.txt']);
  assert.equal(await p.page.locator('.pane.here article.user .ufiles *').count(), 1, 'a file name is only text');
  assert.equal(await p.js(() => window.__ran), undefined);
  assert.equal(await p.page.getAttribute('.pane.here article.user .thumb', 'aria-label'), 'Open <b>mine</b>.png');
  await p.page.click('.pane.here article.user .thumb');
  await p.page.waitForSelector('dialog.viewer');
  assert.equal(await p.page.textContent('dialog.viewer .vname'), '<b>mine</b>.png');
  assert.equal(await p.page.isHidden('dialog.viewer .vprev'), true);
  assert.equal(await p.page.isHidden('dialog.viewer .vcount'), true);
  await p.page.click('dialog.viewer .vclose');
  await p.until(() => !document.querySelector('dialog.viewer'));
  await p.js(() => window.openViewer([{ path: '/gone/x.png', name: 'X' }], 0));
  await p.until(() => document.querySelector('dialog.viewer .vname').textContent === 'That picture is not there any more');
  await done(p);
});

test('a picture that arrives while the user reads higher up does not move the text', async () => {
  const earlier = [];
  for (let i = 0; i < 5; i++) earlier.push(said(`Q ${i}`), answered(`A ${i}\n\n${'words '.repeat(150)}`));
  const p = await openWith([...earlier, said('Draw'), answered(`Here ${'words '.repeat(100)}\n\n![Cat](https://example.com/cat.png)`)], {}, { hold: ['find_picture'] });
  await p.waitHeld('find_picture');
  await p.js(() => { document.querySelector('.pane.here .log').scrollTop = 150; });
  const place = () => p.js(() => {
    const log = document.querySelector('.pane.here .log');
    return [log.scrollTop, Math.round(document.querySelectorAll('.pane.here article')[2].getBoundingClientRect().top)];
  });
  const before = await place();
  await p.release('find_picture', { path: '/p/cat.png' });
  await p.page.waitForSelector(`${ANSWER} .pic .thumb:not(.loading)`);
  assert.deepEqual(await place(), before);
  await done(p);
});
