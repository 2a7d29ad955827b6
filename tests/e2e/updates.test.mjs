// Self-update in the page: the sidebar question, the Updates page with its
// switch, state line, Look now and notes, and the restart button after a
// ready version.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, loadAnswer, WAIT_MS } from './harness.mjs';

const browser = useBrowser();

function record(extra = {}) {
  return { state: 'idle', auto: null, have: '0.4.0', here: true, host: 'updates.example.com', ...extra };
}

async function openUpdates(options = {}) {
  return openPage(browser, { paused: true, ...options, answers: { updates_state: record(), ...(options.answers || {}) } });
}
async function showPage(p) {
  await p.page.click('#me');
  await p.page.locator('#menu .mi').filter({ hasText: 'Updates' }).click();
  await p.page.waitForSelector('#admin .page.updates h1', { timeout: WAIT_MS });
}

test('the sidebar asks once, only when updating is possible and never chosen', async () => {
  const cases = [
    { state: record({ auto: true }), asks: false },
    { state: record({ auto: false }), asks: false },
    { state: record({ here: false }), asks: false },
    { state: record(), asks: true },
  ];
  for (const c of cases) {
    const p = await openUpdates({ answers: { updates_state: c.state, updates_auto: record({ auto: true }) } });
    await p.waitCall('updates_state');
    await p.until(() => true);
    const shown = await p.page.locator('.upd-ask:not([hidden])').count();
    assert.equal(shown, c.asks ? 1 : 0, JSON.stringify(c.state));
    if (c.asks) {
      assert.equal(await p.page.textContent('.upd-ask b'), 'Update Quorvane automatically?');
      assert.equal(await p.page.textContent('.upd-ask .upd-line'), 'It downloads new versions by itself. You choose when to restart.');
      assert.equal(await p.js(() => document.querySelector('.upd-ask').nextElementSibling.id), 'update');
      await p.page.click('.upd-ask .upd-yes');
      assert.deepEqual((await p.waitCall('updates_auto')).at(-1), { on: true });
      await p.until(() => document.querySelector('.upd-ask').hidden);
    }
    await done(p);
  }

  const refused = await openUpdates({ fails: { updates_auto: 'Could not save: the disk is full' } });
  await refused.page.waitForSelector('.upd-ask:not([hidden])', { timeout: WAIT_MS });
  await refused.page.click('.upd-ask .upd-no');
  await refused.until(() => document.querySelector('.upd-ask .upd-line').textContent === 'Could not save: the disk is full');
  assert.deepEqual((await refused.calls('updates_auto')).at(-1), { on: false });
  assert.equal(await refused.page.isEnabled('.upd-ask .upd-yes'), true);
  assert.equal(await refused.page.isEnabled('.upd-ask .upd-no'), true);
  await done(refused);
});

test('the page shows each state in its words, busy while a look runs, and the notes of a ready version', async () => {
  const p = await openUpdates({ answers: { updates_state: record({ auto: true }) } });
  await showPage(p);
  assert.equal(await p.page.textContent('#admin .page.updates p'), 'This is Quorvane 0.4.0.');
  assert.equal(await p.page.getAttribute('.updates .switch', 'aria-checked'), 'true');
  assert.equal(await p.page.textContent('.upd-state'), 'Quorvane looks for a new version when it opens and every 4 hours.');
  assert.equal(await p.page.textContent('.updates .upd-host'),
    'Quorvane asks updates.example.com for the newest version number, and downloads from there only. It sends nothing about you or your chats.');
  const cases = [
    [record({ state: 'idle', auto: false }), 'Automatic updates are off.', false, false],
    [record({ state: 'looking' }), 'Looking for a new version', true, false],
    [record({ state: 'getting', version: '0.4.1' }), 'Getting Quorvane 0.4.1', true, false],
    [record({ state: 'none' }), 'No update has been published yet.', false, false],
    [record({ state: 'newest' }), 'You have the newest version, 0.4.0.', false, false],
    [record({ state: 'placed' }), 'A newer version is already in place. Click Restart to update.', false, false],
    [record({ state: 'failed', why: 'Quorvane could not reach its website. It tries again later.' }),
      'Quorvane could not reach its website. It tries again later.', false, true],
    [record({ state: 'ready', version: '0.4.1', notes: [] }), 'Quorvane 0.4.1 is ready. Click Restart to update.', false, false],
  ];
  for (const [state, line, busy, red] of cases) {
    await p.emit('updates', state);
    assert.equal(await p.page.textContent('.upd-state'), line);
    assert.equal(await p.page.locator('.upd-state .dots').count(), busy ? 1 : 0, line);
    assert.equal(await p.page.isDisabled('.upd-look'), busy, line);
    assert.equal(await p.page.locator('.upd-state.bad').count(), red ? 1 : 0, line);
  }
  assert.equal(await p.page.locator('.upd-notes h2').count(), 0, 'a ready version without notes has no heading');
  await p.emit('updates', record({ state: 'ready', version: '0.4.1', notes: ['Faster start', '<b>not bold</b>'] }));
  assert.equal(await p.page.textContent('.upd-notes h2'), 'New in 0.4.1');
  assert.deepEqual(await p.texts('.upd-notes li'), ['Faster start', '<b>not bold</b>']);
  await done(p);
});

test('Look now and the switch call the backend, and their failures show as the state', async () => {
  const p = await openUpdates({
    answers: { updates_state: record({ auto: false }), updates_auto: record({ auto: true }) },
    fails: { updates_look: 'Updates are not ready yet' },
  });
  await showPage(p);
  await p.page.click('.updates .switch');
  assert.deepEqual((await p.waitCall('updates_auto')).at(-1), { on: true });
  await p.until(() => document.querySelector('.updates .switch').getAttribute('aria-checked') === 'true');
  await p.page.click('.upd-look');
  await p.waitCall('updates_look');
  await p.until(() => document.querySelector('.upd-state.bad'));
  assert.equal(await p.page.textContent('.upd-state'), 'Updates are not ready yet');
  assert.equal(await p.page.isEnabled('.upd-look'), true);
  await done(p);

  const broken = await openUpdates({ fails: { updates_state: 'Updates are not ready yet' } });
  await broken.page.click('#me');
  await broken.page.locator('#menu .mi').filter({ hasText: 'Updates' }).click();
  await broken.page.waitForSelector('#admin .page.updates .bad', { timeout: WAIT_MS });
  assert.equal(await broken.page.textContent('#admin .page.updates'), 'Updates are not ready yet');
  await done(broken);
});

test('after a ready version the restart button comes about 3.5 seconds later, not at once', async () => {
  const p = await openUpdates({ answers: { newer: true } });
  await p.waitCall('updates_state');
  await p.clearCalls();
  await p.emit('updates', record({ state: 'ready', version: '0.4.1', notes: [] }));
  await p.tick(3400);
  assert.equal((await p.calls('newer')).length, 0);
  assert.equal(await p.page.isHidden('#update'), true);
  await p.tick(100);
  await p.waitCall('newer');
  await p.page.waitForSelector('#update', { state: 'visible', timeout: WAIT_MS });
  await done(p);
});

test('a chat window has no question and no page', async () => {
  const p = await openUpdates({ alone: { key: 'c1', title: 'One', open: { chat: 'c1', text: '' } }, answers: { load: loadAnswer({ chats: [chat('c1', 'One')] }) } });
  assert.equal(await p.page.locator('.upd-ask').count(), 0);
  assert.equal(await p.page.locator('#updates').count(), 0);
  assert.equal((await p.calls('updates_state')).length, 0);
  await done(p);
});
