// The Model servers section of the Usage and keys page and the memory line
// of a local model's answer: listing, testing, adding and removing servers,
// every backend sentence and name drawn as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, each, chat, loadAnswer, BASE, T0 } from './harness.mjs';

const browser = useBrowser();
const EVIL = '<img src="https://example.com/x.png" onerror="window.__ran=1">';
const SERVERS = [
  { id: 'http://127.0.0.1:11434/v1', name: 'Ollama', url: 'http://127.0.0.1:11434/v1', builtIn: true, key: null },
  { id: 's1', name: `Spark ${EVIL}`, url: 'http://192.168.1.20:8000/v1', builtIn: false, key: 'x9Q2' },
];
const USAGE = { keys: {}, claudeKey: false, backup: { auto: false, caps: {} }, month: [] };

async function openServers(options = {}) {
  const p = await openPage(browser, {
    answers: { usage: USAGE, plan_usage: { plan: '', rows: [] }, burn: { now: Math.floor(T0 / 1000), hours: [], resets: [] },
               servers: SERVERS, ...(options.answers || {}) },
    fails: options.fails || {},
    hold: options.hold || [],
  });
  const away = [];
  p.page.on('request', (r) => { if (!r.url().startsWith(BASE) && !r.url().startsWith('data:') && !r.url().startsWith('blob:')) away.push(r.url()); });
  p.away = away;
  await p.page.click('#usage');
  await p.page.waitForSelector('#admin .slist .srow, #admin .slist .bad', { timeout: 5000 });
  return p;
}

async function safe(p) {
  assert.equal(await p.js(() => window.__ran), undefined, 'nothing from the backend ran');
  assert.deepEqual(p.away, [], 'nothing was fetched from outside');
}

test('each server shows its name, address and key end; only a saved one can be removed', async () => {
  const p = await openServers();
  assert.equal(await p.page.textContent('#admin .servers h2'), 'Model servers');
  const rows = await p.page.locator('#admin .slist .srow:not(.sadd)').evaluateAll((els) => els.map((e) => ({
    name: e.querySelector('.sname').textContent, url: e.querySelector('.surl').textContent,
    key: (e.querySelector('.skey') || {}).textContent || '', buttons: [...e.querySelectorAll('.sbuttons button')].map((b) => b.textContent),
  })));
  assert.deepEqual(rows, [
    { name: 'Ollama', url: 'http://127.0.0.1:11434/v1', key: '', buttons: ['Test'] },
    { name: `Spark ${EVIL}`, url: 'http://192.168.1.20:8000/v1', key: 'Key ends in x9Q2', buttons: ['Test', 'Remove'] },
  ]);
  const width = await p.page.locator('#admin .srow .sname').first().evaluate((e) => e.getBoundingClientRect().width);
  assert.ok(width <= 80, `the name keeps to 80 pixels, not ${width}`);
  const fields = await p.page.locator('#admin .sadd input').evaluateAll((els) => els.map((e) => [e.getAttribute('aria-label'), e.type, e.spellcheck, e.autocomplete]));
  assert.deepEqual(fields.map((f) => f[0]), ['Server name', 'Server address', 'Server API key, if it has one']);
  assert.equal(fields[2][1], 'password');
  assert.ok(fields.every((f) => f[2] === false && f[3] !== 'on'));
  await safe(p);
  await done(p);
});

test('a test shows how long it took and the first eight models, or why it failed', async () => {
  const ten = Array.from({ length: 10 }, (_, i) => `m${i + 1}`);
  const p = await openServers({ answers: { server_test: each(
    { ms: 42, models: ten, memory: { m1: '8k running', m9: 'up to 128k' } },
    { ms: 5, models: [`one ${EVIL}`], memory: {} },
    { ms: 7, models: [], memory: {} },
  ) } });
  const line = '#admin .srow[data-id="s1"] .sanswer';
  const cases = [
    `Answered in 42 ms. 10 models: m1 (8k running), m2, m3, m4, m5, m6, m7, m8 and 2 more`,
    `Answered in 5 ms. 1 model: one ${EVIL}`,
    'Answered in 7 ms. It has no models loaded.',
  ];
  for (const shown of cases) {
    await p.page.click('#admin .srow[data-id="s1"] .stest');
    await p.until(([sel, text]) => document.querySelector(sel).textContent === text, [line, shown]);
    assert.equal(await p.page.getAttribute(line, 'aria-busy'), null);
  }
  assert.deepEqual((await p.calls('server_test'))[0], { id: 's1' });
  await p.fail('server_test', `192.168.1.20 is not answering. ${EVIL}`);
  await p.page.click('#admin .srow[data-id="s1"] .stest');
  await p.until((sel) => document.querySelector(sel).classList.contains('bad'), line);
  assert.equal(await p.page.textContent(line), `192.168.1.20 is not answering. ${EVIL}`);
  // The add row tests what is typed.
  await p.page.fill('#admin .sadd .sfurl', 'http://10.0.0.5:8080/v1');
  await p.page.fill('#admin .sadd .sfkey', 'sk-local');
  await p.page.click('#admin .sadd .stest');
  await p.waitCall('server_test', 5);
  assert.deepEqual((await p.calls('server_test'))[4], { url: 'http://10.0.0.5:8080/v1', key: 'sk-local' });
  await safe(p);
  await done(p);
});

test('adding shows the backend sentence under the add row and keeps the fields; then it draws the new list', async () => {
  const p = await openServers({ fails: { server_add: 'Put the key in the key box, not in the address' }, hold: ['models'] });
  await p.page.fill('#admin .sadd .sfname', 'Spark 2');
  await p.page.fill('#admin .sadd .sfurl', 'http://192.168.1.21:8000/v1?key=1');
  await p.page.click('#admin .sadd .saddbtn');
  await p.until(() => document.querySelector('#admin .sadd .sanswer').classList.contains('bad'));
  assert.equal(await p.page.textContent('#admin .sadd .sanswer'), 'Put the key in the key box, not in the address');
  assert.equal(await p.page.inputValue('#admin .sadd .sfname'), 'Spark 2');
  assert.equal(await p.page.isDisabled('#admin .sadd .saddbtn'), false, 'Add works again');
  assert.deepEqual((await p.calls('server_add'))[0], { name: 'Spark 2', url: 'http://192.168.1.21:8000/v1?key=1', key: '' });

  const grown = [...SERVERS, { id: 's2', name: 'Spark 2', url: 'http://192.168.1.21:8000/v1', builtIn: false, key: null }];
  await p.answer('server_add', grown);
  const models = (await p.calls('models')).length;
  await p.page.click('#admin .sadd .saddbtn');
  await p.page.waitForSelector('#admin .srow[data-id="s2"]');
  await p.waitHeld('models', 1);
  assert.equal((await p.calls('models')).length, models + 1, 'the Local tab is read again in the background');
  assert.equal(await p.page.inputValue('#admin .sadd .sfname'), '', 'a new add row');
  await done(p);
});

test('remove asks first, then draws what is left; a failed list shows its sentence in its place', async () => {
  const p = await openServers({ answers: { server_remove: [SERVERS[0]] } });
  await p.page.click('#admin .srow[data-id="s1"] .sremove');
  await p.page.waitForSelector('dialog.ask');
  assert.equal(await p.page.textContent('dialog.ask b'), `Remove Spark ${EVIL}?`);
  assert.equal(await p.page.textContent('dialog.ask p'), 'Quorvane forgets this server and its key. Chats that used it stay in your list.');
  await p.page.click('dialog.ask button:not(.yes)');
  await p.until(() => !document.querySelector('dialog.ask'));
  assert.deepEqual(await p.calls('server_remove'), []);
  await p.page.click('#admin .srow[data-id="s1"] .sremove');
  await p.page.click('dialog.ask .yes');
  await p.until(() => !document.querySelector('#admin .srow[data-id="s1"]'));
  assert.deepEqual(await p.calls('server_remove'), [{ id: 's1' }]);
  await safe(p);
  await done(p);

  const broken = await openServers({ fails: { servers: `No list ${EVIL}` } });
  assert.equal(await broken.page.textContent('#admin .slist .bad'), `No list ${EVIL}`);
  await safe(broken);
  await done(broken);
});

test('a small memory is told once per chat, with an for 8k, 11k and 18k', async () => {
  const list = [chat('c1', 'One'), chat('c2', 'Two'), chat('c3', 'Three'), chat('c4', 'Four')];
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }) } });
  const lines = await p.js(() => [
    ctxLine('c1-pane', { tokens: 8192, ollama: true, server: 'Ollama' }),
    ctxLine('c1-pane', { tokens: 8192, ollama: true, server: 'Ollama' }),
    ctxLine('c2-pane', { tokens: 4096, ollama: false, server: '<b>Spark</b>' }),
    ctxLine('c3-pane', { tokens: 11 * 1024 + 300, ollama: false, server: 'LM Studio' }),
    ctxLine('c4-pane', { tokens: 18000, ollama: true, server: 'Ollama' }),
    ctxLine('not-in-the-list', { tokens: 4096, ollama: true, server: 'Ollama' }),
  ]);
  assert.deepEqual(lines, [
    "This model has an 8k memory. For folder work, set Context length to 64k in Ollama's settings.",
    '',
    'This model has a 4k memory. For folder work, raise its context length to 64k in <b>Spark</b>.',
    'This model has an 11k memory. For folder work, raise its context length to 64k in LM Studio.',
    "This model has an 18k memory. For folder work, set Context length to 64k in Ollama's settings.",
    '',
  ]);
  // In an answer the line shows as text, and the next answer of the chat says nothing.
  await p.page.click('#chats .row[data-chat="c2"]');
  await p.js(() => { delete chats[1].ctxSaid; });
  await p.page.fill('.pane.here .text', 'hi');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');
  await p.emit('reply', { pane: 'c2-pane', news: { ctx: { tokens: 4096, ollama: false, server: '<b>Spark</b>' } } });
  await p.emit('reply', { pane: 'c2-pane', news: { text: 'ok' } });
  await p.emit('reply', { pane: 'c2-pane', end: {} });
  await p.until(() => document.querySelector('.pane.here .msg.ai .ctx'));
  assert.equal(await p.page.textContent('.pane.here .msg.ai .ctx'), 'This model has a 4k memory. For folder work, raise its context length to 64k in <b>Spark</b>.');
  await p.page.fill('.pane.here .text', 'again');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask', 2);
  await p.emit('reply', { pane: 'c2-pane', news: { ctx: { tokens: 4096, ollama: false, server: 'Spark' } } });
  await p.emit('reply', { pane: 'c2-pane', end: { text: 'fine' } });
  await p.until(() => document.querySelectorAll('.pane.here .msg.ai').length === 2);
  assert.equal(await p.page.locator('.pane.here .msg.ai .ctx').count(), 1);
  await done(p);
});
