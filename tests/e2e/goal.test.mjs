// Goals in the page: the form, the most turns, the AI check's verdict and a
// goal checked by a folder command that the user stops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const BOX = '.pane.here .text';
const PANE = 'c1-pane';
const FOLDER = '/home/orvel/app';

async function openChat(extra = {}, options = {}) {
  const p = await openPage(browser, {
    answers: { load: loadAnswer({ chats: [chat('c1', '', [], extra)], folders: [FOLDER] }), goal_commands: ['Tests'], ...(options.answers || {}) },
    hold: options.hold || [],
  });
  await p.page.click('#chats .row[data-chat="c1"]');
  return p;
}

// Ends the answer now waiting with `text`.
async function answerWith(p, count, text) {
  await p.waitCall('ask', count);
  assert.equal((await p.calls('ask')).length, count);
  await p.emit('reply', { pane: PANE, news: { text } });
  await p.emit('reply', { pane: PANE, end: {} });
}

async function goal(p) { return p.js(() => JSON.parse(JSON.stringify(view.chat.goal || null))); }

test('"/goal" alone opens the form, and most turns are kept within 1 to 50', async () => {
  const p = await openChat();
  await p.page.fill(BOX, '/goal');
  await p.page.keyboard.press('Enter');
  await p.until(() => document.querySelector('#menu.goal') && !document.querySelector('#menu').hidden);
  assert.equal(await p.js(() => document.activeElement.className), 'goaltext');
  await p.page.click('#menu.goal .start');
  assert.equal(await p.page.textContent('#menu.goal .why'), 'Write the goal first.');
  await done(p);

  for (const [most, max] of [['0', 10], ['', 10], ['80', 50], ['2.6', 3]]) {
    const q = await openChat();
    await q.js(() => window.openGoal(view));
    await q.page.fill('#menu.goal .goaltext', 'All tests pass');
    await q.page.fill('#menu.goal .most', most);
    await q.page.click('#menu.goal .start');
    await q.waitCall('ask');
    assert.equal((await goal(q)).max, max, `most turns "${most}"`);
    const [asked] = await q.calls('ask');
    assert.match(asked.messages[0].text, new RegExp(`at most ${max} turns\\.`));
    await done(q);
  }
});

test('the AI check reads a bold YES with a dash as met, and an answer without YES or NO as not met', async () => {
  const p = await openChat();
  await p.page.fill(BOX, '/goal All tests pass');
  await p.page.keyboard.press('Enter');
  await answerWith(p, 1, 'I fixed the parser.');
  await answerWith(p, 2, 'Let me look.\nMaybe later.');
  const [, check] = await p.calls('ask');
  assert.match(check.messages.at(-1).text, /^Goal check, short answer\. Is this goal fully met now: "All tests pass"\?/);
  await answerWith(p, 3, 'Fixed the rest.');
  await answerWith(p, 4, 'Here is the run.\n**YES** — all 12 tests pass');
  await p.until(() => view.chat.goal.state === 'met');
  const g = await goal(p);
  assert.equal(g.why, 'all 12 tests pass');
  assert.equal(g.turn, 2);
  const next = (await p.calls('ask'))[2].messages.find((m) => m.text.startsWith('Keep working'));
  assert.equal(next.text, 'Keep working on the goal: All tests pass\nNot met yet: Let me look.\nMaybe later.');
  assert.equal(await p.page.textContent('.pane.here .goalbar .two'), 'Goal met: all 12 tests pass');
  assert.equal(await p.page.textContent('.pane.here .goalbar .gb'), 'Clear');
  await done(p);
});

test('a command check runs the folder command, and Stop while it runs stops the goal with no reason', async () => {
  const p = await openChat({ folder: FOLDER }, { answers: { goal_check: { code: 1, out: 'one\ntwo failed' } }, hold: ['goal_check'] });
  await p.js(() => window.startGoal(view, { text: 'Tests pass', command: 'Tests', max: 2 }));
  await answerWith(p, 1, 'Done some.');
  await p.waitHeld('goal_check');
  assert.deepEqual(await p.calls('goal_check'), [{ pane: PANE, folder: FOLDER, name: 'Tests' }]);
  assert.equal(await p.page.textContent('.pane.here .goalbar .two'), 'Checking: running Tests');
  await p.release('goal_check', { code: 1, out: 'one\ntwo failed\n' });
  await answerWith(p, 2, 'More.');
  await p.waitHeld('goal_check');
  const first = await goal(p);
  assert.equal(first.why, 'Tests failed with exit code 1.\nThe end of its output:\none\ntwo failed');
  await p.page.click('.pane.here .goalbar .gb');
  await p.release('goal_check', null, 'Stopped');
  await p.until(() => view.chat.goal.state === 'stopped');
  assert.equal((await goal(p)).why, undefined);
  assert.equal(await p.page.textContent('.pane.here .goalbar .two'), 'Stopped');
  assert.equal((await p.calls('stop')).length >= 1, true);
  await done(p);
});
