// The Skills and plugins page, the switched-on skills in the box's "/" list,
// and the chat's words for skill and app steps and tool cards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const BOX = '.pane.here .text';

const PAGE = {
  skills: [
    { name: 'browse', about: 'Drives the browser.', from: 'Claude', also: [], claudeOnly: true, on: false },
    { name: 'git-flow', about: 'Branches and merges.', from: 'Claude plugin tools', also: ['ChatGPT (Codex)', 'Gemini'], claudeOnly: false, on: true },
    { name: 'review', about: '', from: 'Shared folder (.agents)', also: [], claudeOnly: false, on: true },
  ],
  servers: [
    { name: 'files', from: 'Claude', kind: 'stdio', shared: true, on: true, who: ['claude', 'codex', 'gemini'], why: '' },
    { name: 'mail', from: 'claude.ai', kind: 'cloud', shared: false, on: false, who: ['claude'], why: "It runs in Anthropic's cloud on your Claude sign-in, so only Claude's own apps can use it." },
  ],
  chrome: [{ who: 'Claude', what: 'Claude in Chrome.' }, { who: 'Quorvane', what: 'Its own browser.' }],
};

async function openSkills(options = {}) {
  const p = await openPage(browser, { answers: { skills_page: PAGE, skills_rescan: PAGE, skill_names: [], ...(options.answers || {}) }, fails: options.fails, hold: options.hold });
  await p.page.click('#skills');
  await p.page.waitForSelector('#admin .page.skillspage');
  return p;
}

async function skillRows(p) {
  return p.page.locator('#admin .skillspage .slist [role="switch"]').evaluateAll((els) => els.filter((e) => !e.hidden).map((e) => [e.querySelector('.oname').textContent, e.querySelector('.oabout').textContent, e.getAttribute('aria-checked')]));
}

test('the page shows every skill with where it is from, and a switch that keeps what the backend says', async () => {
  const p = await openSkills({ hold: ['skills_page'] });
  assert.equal(await p.page.locator('#admin .skillspage .ph').count(), 7);
  await p.waitHeld('skills_page');
  await p.release('skills_page', PAGE);
  await p.until(() => document.querySelector('#admin .skillspage .slist') !== null);
  assert.equal(await p.page.textContent('#admin .skillspage .shead .about'), '3 found, 2 on');
  assert.deepEqual(await skillRows(p), [
    ['browse', "Drives the browser. From Claude. It uses a tool only Claude's own apps have, so it starts off.", 'false'],
    ['git-flow', 'Branches and merges. From Claude plugin tools. Also in ChatGPT (Codex), Gemini, where it is not used.', 'true'],
    ['review', 'From Shared folder (.agents).', 'true'],
  ]);

  await p.answer('skill_set', true);
  await p.page.click('#admin .slist [role="switch"] >> nth=0');
  await p.until(() => document.querySelector('#admin .skillspage .shead .about').textContent === '3 found, 3 on');
  assert.deepEqual((await p.calls('skill_set'))[0], { name: 'browse', on: true });
  assert.equal((await skillRows(p))[0][2], 'true');
  await p.waitCall('skill_names', 2);

  await p.fail('skill_set', 'There is no such skill');
  await p.page.click('#admin .slist [role="switch"] >> nth=2');
  await p.waitCall('skill_set', 2);
  await p.until(() => !document.querySelectorAll('#admin .slist [role="switch"]')[2].disabled);
  assert.equal((await skillRows(p))[2][2], 'true', 'a failed switch stays as it was');

  await p.page.fill('#admin .skillspage .sfind', '  GIT ');
  assert.deepEqual((await skillRows(p)).map((r) => r[0]), ['git-flow']);
  await p.page.fill('#admin .skillspage .sfind', 'shared folder');
  assert.deepEqual((await skillRows(p)).map((r) => r[0]), ['review'], 'the source counts too');

  await p.page.click('#admin .skillspage button:text-is("Look again")');
  await p.waitCall('skills_rescan');
  await done(p);
});

test('servers show which company can use them, and only a shared one has a switch', async () => {
  const p = await openSkills({ answers: { server_set: false } });
  await p.until(() => document.querySelector('#admin .skillspage table.servers') !== null);
  assert.deepEqual(await p.texts('#admin .servers th'), ['Server', 'From', 'Claude', 'ChatGPT', 'Gemini', 'On']);
  const cells = await p.page.locator('#admin .servers tbody tr').evaluateAll((rows) => rows.map((r) => Array.from(r.children).slice(0, 5).map((c) => c.textContent)));
  assert.deepEqual(cells, [
    ['files', 'Claude', 'Yes', 'Yes', 'Yes'],
    [`mail${PAGE.servers[1].why}`, 'claude.ai', 'Only in its app', 'No', 'No'],
  ]);
  assert.equal(await p.page.locator('#admin .servers tbody tr >> nth=1 >> [role="switch"]').count(), 0);
  assert.equal(await p.page.getAttribute('#admin .servers [role="switch"]', 'aria-label'), 'Use files');
  await p.page.click('#admin .servers [role="switch"]');
  assert.deepEqual((await p.waitCall('server_set'))[0], { name: 'files', on: false });
  await p.until(() => document.querySelector('#admin .servers [role="switch"]').getAttribute('aria-checked') === 'false');
  assert.deepEqual(await p.texts('#admin .skillspage .clist li'), ['Claude: Claude in Chrome.', 'Quorvane: Its own browser.']);
  await done(p);
});

test('nothing found says so, and a failed page shows its reason as text', async () => {
  const p = await openSkills({ answers: { skills_page: { skills: [], servers: [], chrome: [] } } });
  await p.until(() => document.querySelector('#admin .skillspage .ph') === null);
  const about = await p.texts('#admin .skillspage .sbody p.about');
  assert.ok(about.includes('No skills were found.'));
  assert.ok(about.includes('No MCP servers were found in Claude, Codex or Gemini.'));
  await done(p);
  const q = await openSkills({ fails: { skills_page: '<b>broken</b>' } });
  await q.until(() => document.querySelector('#admin .skillspage .bad') !== null);
  assert.equal(await q.page.textContent('#admin .skillspage .bad'), '<b>broken</b>');
  await done(q);
});

test('the switched-on skills fill the "/" list, read again when the window gets the focus', async () => {
  const list = [chat('c1', 'One', [])];
  const names = [{ name: 'review', about: 'Reviews code' }];
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }), skill_names: names, skills_page: PAGE } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.type(BOX, '/rev');
  await p.until(() => document.querySelector('.pane.here .pop .prow') !== null);
  assert.deepEqual(await p.texts('.pane.here .pop .prow .pm'), ['/review']);
  await p.answer('skill_names', [...names, { name: 'deploy', about: 'Ships' }]);
  await p.js(() => window.dispatchEvent(new Event('focus')));
  await p.waitCall('skill_names', 2);
  await p.page.fill(BOX, '');
  await p.page.type(BOX, '/dep');
  await p.until(() => Array.from(document.querySelectorAll('.pane.here .pop .prow .pm')).some((e) => e.textContent === '/deploy'));

  await p.page.fill(BOX, '');
  await p.page.click('.pane.here .add.plus');
  await p.page.click('#menu .mi:has-text("Skills and plugins")');
  await p.page.waitForSelector('#admin .page.skillspage');
  await done(p);
});

test('skill and app steps and a tool card read in the chat\'s own words', async () => {
  const steps = [
    { id: 'a', kind: 'skill', text: 'review', done: true, ms: 10 },
    { id: 'b', kind: 'skill', text: 'deploy', done: true, ms: 10 },
    { id: 'c', kind: 'app', text: 'files list', done: true, ms: 10 },
  ];
  const cards = [{ id: 'k2', file: 'files: read', act: 'tool', always: true, state: 'done' }];
  const list = [chat('c1', 'One', [said('go'), answered('Done.', { steps, changes: cards })])];
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }), waiting_card: [[' ', '{}']] } });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.until(() => document.querySelector('.pane.here .steps .sum') !== null);
  assert.equal(await p.page.textContent('.pane.here .steps .sum'), 'Opened 2 skills, used another app');
  assert.deepEqual(await p.texts('.pane.here .card .cw'), ['Allowed']);
  await p.page.fill(BOX, 'more');
  await p.page.keyboard.press('Enter');
  await p.waitCall('ask');
  await p.emit('reply', { pane: 'c1-pane', news: { change: { id: 'k3', file: 'files: write', act: 'tool', always: false, state: 'waiting' } } });
  await p.until(() => document.querySelectorAll('.pane.here .card .cw').length === 2);
  assert.deepEqual(await p.texts('.pane.here .card .cw'), ['Allowed', 'Use']);
  await done(p);
});
