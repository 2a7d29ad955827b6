// The Team mode page: job cards drawn from `team` snapshots, the chats of the
// tasks whose turns the snapshots begin, the finish buttons and "/team".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, loadAnswer, T0 } from './harness.mjs';

const browser = useBrowser();
const BOX = '.pane.here .text';
const CONFIG = { order: { think: ['claude', 'codex', 'gemini'], code: ['codex', 'claude', 'gemini'], quick: ['gemini', 'claude', 'codex'] }, parallel: 2 };

function task(id, extra = {}) {
  return {
    id, title: `Task ${id}`, brief: `Do ${id}.`, files: [], depends_on: [], tier: 'code', check: null, status: 'waiting',
    company: '', model: '', paid: false, tin: 0, tout: 0, usd: 0, started: 0, ended: 0, note: '', pane: `team:j1:${id}`,
    branch: `quorvane/team-x/${id}`, worktree: '', moved: [], fix: false, round: 0, ...extra,
  };
}
function job(state, tasks, extra = {}) {
  return { id: 'j1', text: 'Build the thing', folder: '/w/app', branch: 'main', state, error: '', tasks, roles: {}, checks: 0, verdict: '', notes: [], merged: [], now: T0, ...extra };
}
const working = (id, round, extra = {}) => task(id, { status: 'working', company: 'claude', model: 'claude-sonnet-4-6', worktree: `/w/app-quorvane/team-x-${id}`, round, started: T0, ...extra });

async function openTeam(options = {}) {
  const p = await openPage(browser, { answers: { team_state: [], team_config: CONFIG, ...(options.answers || {}) }, fails: options.fails });
  if (options.click !== false) {
    await p.page.click('#team');
    await p.page.waitForSelector('#admin .page.team');
  }
  return p;
}
async function taskChat(p, pane) {
  return p.js((id) => {
    const c = chats.find((x) => x.panes[0].id === id);
    return c ? JSON.parse(JSON.stringify(c)) : null;
  }, pane);
}

test('a turn begins once per round: a repeated snapshot adds nothing, a grown round adds the note', async () => {
  const p = await openTeam();
  await p.emit('team', { job: job('running', [working('t1', 1)]) });
  let c = await taskChat(p, 'team:j1:t1');
  assert.equal(c.title, 'Team: Task t1');
  assert.equal(c.folder, '/w/app-quorvane/team-x-t1');
  assert.equal(c.team, 'j1');
  assert.deepEqual(c.panes[0].messages.map((m) => [m.role, m.text]), [['user', 'Task: Task t1\n\nDo t1.'], ['assistant', '']]);
  assert.equal(c.panes[0].messages[1].status, 'Thinking');

  await p.emit('reply', { pane: 'team:j1:t1', news: { text: 'Working on it' } });
  await p.emit('team', { job: job('running', [working('t1', 1)]) });
  c = await taskChat(p, 'team:j1:t1');
  assert.equal(c.panes[0].messages.length, 2, 'the same round begins no turn');

  await p.emit('team', { job: job('running', [working('t1', 2, { note: 'The check test failed, so the helper tries once more.' })]) });
  c = await taskChat(p, 'team:j1:t1');
  const m = c.panes[0].messages;
  assert.deepEqual(m.map((x) => x.role), ['user', 'assistant', 'user', 'assistant']);
  assert.equal(m[1].text, 'Working on it');
  assert.equal(m[1].status, undefined, 'the first answer was finished');
  assert.equal(m[2].text, 'The check test failed, so the helper tries once more.');

  await p.emit('team', { end: { pane: 'team:j1:t1', error: '' } });
  c = await taskChat(p, 'team:j1:t1');
  assert.equal(c.panes[0].messages[3].error, 'No answer came back');
  assert.equal(await p.js(() => !!busy['team:j1:t1']), false);
  await done(p);
});

test('the plan card edits, approves and cancels; the run card counts done tasks for Merge', async () => {
  const p = await openTeam({ answers: { team_edit: null, team_approve: null, team_finish: null, team_stop: null } });
  await p.emit('team', { job: job('plan', [task('t1', { check: 'test' }), task('t2', { depends_on: ['t1'] })]) });
  assert.deepEqual(await p.texts('.team-job .team-row.plan small'), ['Do t1. · checks with test', 'Do t2. (after t1)']);
  await p.page.click('.team-row[data-task="t2"] .team-tiers button:has-text("Quick")');
  await p.page.click('.team-row[data-task="t1"] .team-remove');
  assert.deepEqual(await p.calls('team_edit'), [{ job: 'j1', edits: [{ id: 't2', tier: 'quick' }] }, { job: 'j1', edits: [{ id: 't1', remove: true }] }]);
  assert.equal(await p.page.isDisabled('.team-stop'), true);
  await p.page.click('.team-approve');
  assert.deepEqual(await p.calls('team_approve'), [{ job: 'j1' }]);

  await p.emit('team', { job: job('ready', [task('t1', { status: 'done' }), task('t2', { status: 'failed' }), task('t3', { status: 'done' })], { verdict: 'approved. fine' }) });
  assert.equal(await p.page.textContent('.team-merge'), 'Merge 2 into main');
  assert.equal(await p.page.textContent('.team-log'), 'Review: approved. fine');
  assert.match(await p.page.textContent('.team-sums'), /^0 tokens · plan · 2\/3 done$/);
  await p.fail('team_finish', 'You switched to other. Switch back to main, then merge.');
  await p.page.click('.team-merge');
  await p.until(() => document.querySelector('.team-finish + .team-problem').textContent !== '');
  assert.equal(await p.page.textContent('.team-finish + .team-problem'), 'You switched to other. Switch back to main, then merge.');
  assert.equal(await p.page.isDisabled('.team-merge'), false);

  await p.emit('team', { job: job('stopped', [task('t1', { status: 'stopped' })]) });
  assert.equal(await p.page.textContent('.team-merge'), 'Merge 0 into main');
  assert.equal(await p.page.isDisabled('.team-merge'), true);
  await p.emit('team', { job: job('done', [task('t1', { status: 'done' }), task('t3', { status: 'done' })], { merged: ['t1', 't3'] }) });
  assert.equal(await p.page.textContent('.team-log'), 'Merged 2 branches into main. Nothing was pushed.');
  assert.equal(await p.page.locator('.team-merge').count(), 0);
  await done(p);
});

test('a task whose chat waits for a card needs the user, whatever its status', async () => {
  const p = await openTeam({ answers: { team_stop: null } });
  await p.emit('team', { job: job('running', [working('t1', 1), task('t2')]) });
  assert.deepEqual(await p.texts('.team-row.run .team-status'), ['Working', 'Waiting']);
  await p.js(() => {
    const c = chats.find((x) => x.panes[0].id === 'team:j1:t1');
    c.panes[0].messages[1].changes = [{ state: 'waiting' }];
  });
  await p.emit('team', { job: job('running', [working('t1', 1, { status: 'checking' }), task('t2')]) });
  assert.deepEqual(await p.texts('.team-row.run .team-status'), ['Needs your OK', 'Waiting']);
  assert.equal(await p.page.isDisabled('.team-row[data-task="t2"] .team-task-stop'), true);
  await p.page.click('.team-row[data-task="t1"] .team-task-stop');
  assert.deepEqual(await p.calls('team_stop'), [{ job: 'j1', task: 't1' }]);
  await done(p);
});

test('"/team" without a folder opens the page with the folder message and sends nothing', async () => {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [chat('c1', 'One')] }), team_state: [], team_config: CONFIG } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.fill(BOX, '/team\nBuild it all');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('#admin .page.team');
  assert.equal(await p.page.textContent('.team-form .team-problem'), 'Team mode needs a folder: pick one for this chat first.');
  assert.equal((await p.calls('team_plan')).length, 0);
  await done(p);
});

test('"/team" in a chat with a folder plans the job there and ties it to the chat', async () => {
  const p = await openPage(browser, {
    answers: { load: loadAnswer({ chats: [chat('c1', 'One', [], { folder: '/w/app' })] }), team_state: [], team_config: CONFIG, team_plan: job('planning', []) },
  });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.fill(BOX, '/team Build it all');
  await p.page.keyboard.press('Enter');
  const [planned] = await p.waitCall('team_plan');
  assert.deepEqual(planned, { job: 'Build it all', folder: '/w/app' });
  await p.until(() => document.querySelectorAll('.team-job .team-row.ghost').length === 3);
  assert.equal(await p.page.textContent('.team-state'), 'Opus is planning');
  assert.equal(await p.page.inputValue('.team-box'), '');
  await done(p);
});
