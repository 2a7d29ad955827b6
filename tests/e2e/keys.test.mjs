// The API keys on the Usage and keys page as a new user meets them: a refused
// key stays in its field with Save where it was, and the Claude key switch
// never says "API key" while no key is saved.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const USAGE = { keys: {}, claudeKey: true, backup: { auto: false, caps: { claude: 20, codex: 20, gemini: 20 } }, month: [] };
const FIELD = '.keybox[data-kind="claude"] .kfield';
const SAVE = '.keybox[data-kind="claude"] .ksave';

async function openUsage(options = {}) {
  const p = await openPage(browser, {
    answers: {
      load: loadAnswer({ chats: [chat('c1', 'One', [said('hi')])] }),
      usage: USAGE, plan_usage: { plan: 'Max', rows: [] }, burn: { now: 0, hours: [], resets: [] },
      ...(options.answers || {}),
    },
    hold: options.hold || [],
  });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.click('#usage');
  await p.page.waitForSelector('.keybox[data-kind="claude"]');
  return p;
}

test('a refused key stays in its field and Save stays where it was, by click or by Enter', async () => {
  for (const how of ['click', 'Enter']) {
    const p = await openUsage({ hold: ['key_save'] });
    const before = await p.page.locator(SAVE).boundingBox();
    await p.page.fill(FIELD, 'sk-ant-typo');
    if (how === 'click') await p.page.click(SAVE);
    else await p.page.press(FIELD, 'Enter');
    await p.waitHeld('key_save');
    assert.equal(await p.page.isDisabled(SAVE), true, how);
    assert.deepEqual(await p.calls('key_save'), [{ kind: 'claude', key: 'sk-ant-typo' }], how);
    await p.release('key_save', null, 'That key was not accepted');
    await p.until(() => document.querySelector('.keybox[data-kind="claude"] .krow .bad').textContent === 'That key was not accepted');
    assert.equal(await p.page.inputValue(FIELD), 'sk-ant-typo', how);
    assert.equal(await p.page.isDisabled(SAVE), false, how);
    assert.deepEqual(await p.page.locator(SAVE).boundingBox(), before, `${how}: Save did not move`);

    // Mended and saved: the key leaves the page.
    await p.answer('usage', { ...USAGE, keys: { claude: { end: 'AbCd' } } });
    await p.page.fill(FIELD, 'sk-ant-right');
    await p.page.click(SAVE);
    await p.waitHeld('key_save');
    await p.release('key_save', { claude: { end: 'AbCd' } });
    await p.until(() => !!document.querySelector('.keybox[data-kind="claude"] .kend'));
    assert.equal(await p.js(() => [...document.querySelectorAll('input')].some((i) => i.value.includes('sk-ant'))), false, how);
    await done(p);
  }
});

test('"Use my API key for Claude" cannot be switched on without a saved key, and the pick line keeps the plan', async () => {
  const p = await openUsage({ answers: { claude_key: null } });
  const sw = p.page.locator('.onoff', { hasText: 'Use my API key for Claude' });
  assert.equal(await sw.getAttribute('aria-checked'), 'false', 'a stored "on" without a key shows off');
  await sw.click();
  await p.until(() => document.querySelector('.keys > .bad').textContent === 'Save a Claude API key below first.');
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  assert.equal(await sw.isDisabled(), false, 'the switch can be pressed again');
  assert.equal((await p.calls('claude_key')).length, 0);
  assert.equal(await p.js(() => planOf(paneOf(view.chat).pick)), 'Claude Max');
  await done(p);

  // With a key saved it turns on.
  const q = await openUsage({ answers: { usage: { ...USAGE, keys: { claude: { end: 'AbCd' } }, claudeKey: false }, claude_key: null } });
  const on = q.page.locator('.onoff', { hasText: 'Use my API key for Claude' });
  await on.click();
  assert.deepEqual(await q.waitCall('claude_key'), [{ on: true }]);
  await q.until(() => document.querySelector('.onoff').getAttribute('aria-checked') === 'true');
  assert.equal(await q.js(() => planOf(paneOf(view.chat).pick)), 'API key');
  await done(q);
});
