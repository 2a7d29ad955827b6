// The page's repeating timers run only while what they follow is shown: the
// project, Team and Scheduled pages' clocks while their page is open, the
// Browser loops while a browser or a Browser tab is there, the look at chats
// that go on in another app while one is shown, the Scheduled draw while there
// is a run; and the sidebar's Scheduled dot is not written again while nothing
// changes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, loadAnswer, T0, WAIT_MS } from './harness.mjs';

const browser = useBrowser();
const PROJECT = { id: 'P', name: 'Big move', folder: null, model: null, notes: '', pinned: true, at: 5 };

// Runs before the page's scripts: notes each repeating timer as its page file and period.
function recordTimers() {
  const live = new Map();
  const set = window.setInterval;
  const clear = window.clearInterval;
  window.setInterval = function (fn, ms, ...rest) {
    const found = (new Error().stack || '').match(/\/([\w-]+)\.js:\d+/);
    const id = set.call(window, fn, ms, ...rest);
    live.set(id, `${found ? found[1] : '?'}:${ms}`);
    return id;
  };
  window.clearInterval = function (id) {
    live.delete(id);
    return clear.call(window, id);
  };
  window.__timers = () => [...new Set(live.values())].sort();
}

const timers = (p) => p.js(() => window.__timers());

async function open() {
  return openPage(browser, {
    paused: true,
    before: recordTimers,
    answers: {
      load: loadAnswer({ chats: [chat('c1', 'One'), chat('c2', 'Two', [], { project: 'P' })] }),
      projects_list: { list: [PROJECT], words: 1000 },
      team_state: [],
      team_config: { order: { think: ['claude'], code: ['codex'], quick: ['gemini'] }, parallel: 2 },
    },
  });
}

test('a page clock runs while its page is shown and ends once the page is left', async () => {
  const cases = [
    { name: 'the project page', file: 'projects:1000', show: '#projects .proj-row[data-project="P"]', shown: '#admin .page.project' },
    { name: 'Team mode', file: 'team:1000', show: '#team', shown: '#admin .page.team' },
    { name: 'the Scheduled page', file: 'schedule:1000', show: '#scheduled', shown: '#admin .page.sched' },
  ];
  for (const c of cases) {
    const p = await open();
    await p.tick(3000);
    const idle = await timers(p);
    for (const file of ['projects:1000', 'team:1000', 'schedule:1000', 'browser:250']) assert.ok(!idle.includes(file), `${c.name}: no ${file} clock at rest: ${idle}`);
    await p.page.click(c.show);
    await p.page.waitForSelector(c.shown, { timeout: WAIT_MS });
    await p.tick(2500);
    assert.ok((await timers(p)).includes(c.file), `${c.name}: its clock runs while shown`);
    await p.page.click('#chats .row[data-chat="c1"]');
    await p.tick(2500);
    assert.ok(!(await timers(p)).includes(c.file), `${c.name}: its clock ends with the page`);
    // Shown again, it follows again.
    await p.page.click(c.show);
    await p.page.waitForSelector(c.shown, { timeout: WAIT_MS });
    await p.tick(1500);
    assert.ok((await timers(p)).includes(c.file), `${c.name}: shown again, its clock runs again`);
    await done(p);
  }
});

test('a browser the backend tells of wakes the Browser loops, which close it when no view shows it and rest', async () => {
  const p = await open();
  await p.tick(1000);
  assert.ok(!(await timers(p)).includes('browser:250'));
  await p.emit('browser', { pane: 'elsewhere', url: 'http://localhost:3000/', loading: false }, 'main');
  assert.ok((await timers(p)).includes('browser:250'), 'the event wakes the loop');
  await p.tick(1000);
  const closed = (await p.calls('browser_close')).map((args) => JSON.stringify(args));
  assert.ok(closed.some((args) => args.includes('elsewhere')), `the unshown browser is closed: ${closed}`);
  assert.ok(!(await timers(p)).includes('browser:250'), 'with nothing to follow the loop rests');
  await done(p);
});

test('the look at a chat that goes on in another app runs while a view shows one, and rests without', async () => {
  const linked = chat('c3', 'Linked', [], { from: { app: 'claude', id: 'x1', live: true, at: 5 } });
  const p = await openPage(browser, {
    paused: true,
    before: recordTimers,
    answers: { load: loadAnswer({ chats: [chat('c1', 'One'), linked] }), chat_stamp: null },
  });
  await p.tick(2500);
  assert.ok(!(await timers(p)).includes('resume:1000'), `no look at rest: ${await timers(p)}`);
  await p.page.click('#chats .row[data-chat="c3"]');
  await p.tick(1500);
  assert.ok((await timers(p)).includes('resume:1000'), 'the linked chat is looked at while shown');
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.tick(2500);
  assert.ok(!(await timers(p)).includes('resume:1000'), 'the look rests once no view shows it');
  await done(p);
});

test('without a run the Scheduled draw sleeps, and a run that comes from another window or computer wakes it and lights the dot', async () => {
  const run = () => chat('r1', 'Run r1', [said('Do it')], { task: { id: 't1', name: 'Task t1', at: T0 - 60000 }, unread: true });
  const roads = [
    { name: 'the remote list', send: (p) => p.emit('remote-chats', { chats: [run()] }, 'main') },
    { name: 'a synced list', send: (p) => p.emit('synced', { chats: [run()], gone: [] }) },
  ];
  for (const road of roads) {
    const p = await open();
    await p.tick(3000);
    assert.ok(!(await timers(p)).includes('schedule:1000'), `${road.name}: no draw at rest: ${await timers(p)}`);
    await road.send(p);
    await p.tick(1500);
    assert.ok((await timers(p)).includes('schedule:1000'), `${road.name}: the run is followed`);
    assert.equal(await p.page.isVisible('#scheduled .sched-dot'), true, `${road.name}: the dot lights`);
    assert.equal(await p.page.getAttribute('#scheduled', 'data-tip'), '1 new or waiting for you', road.name);
    await done(p);
  }
});

test('the Scheduled dot and its tip are not written again while nothing changes', async () => {
  const p = await open();
  await p.tick(1500);
  await p.js(() => {
    window.__writes = 0;
    new MutationObserver((r) => { window.__writes += r.length; }).observe(document.getElementById('scheduled'), { subtree: true, attributes: true });
  });
  await p.tick(5000);
  assert.equal(await p.js(() => window.__writes), 0);
  assert.equal(await p.page.getAttribute('#scheduled', 'data-tip'), 'Tasks that run by themselves');
  await done(p);
});
