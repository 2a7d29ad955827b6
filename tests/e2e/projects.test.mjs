// Projects in the page: the list above the chats, the project page with its
// chats, settings and shared notes, moving chats in and out, and keeping the
// backend told which pane belongs to which project.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, loadAnswer, WAIT_MS } from './harness.mjs';

const browser = useBrowser();
const BIG = { id: 'P', name: 'Big move', folder: null, model: null, notes: 'use tabs', pinned: true, at: 5 };
const SMALL = { id: 'Q', name: 'Small', folder: '/src/site', model: { kind: 'codex', model: 'gpt-9', level: 'xhigh' }, notes: '', pinned: false, at: 1 };

function listing(...projects) { return { list: projects, words: 1000 }; }

async function openProjects(options = {}) {
  const chats = options.chats || [chat('c1', 'In big', [], { project: 'P' }), chat('c2', 'Loose'), chat('c3', 'Orphan', [], { project: 'gone' })];
  return openPage(browser, {
    paused: true,
    ...options,
    answers: {
      load: loadAnswer({ chats, folders: ['/src/app'] }),
      projects_list: listing(BIG, SMALL),
      project_save: (options.saved || BIG),
      ...(options.answers || {}),
    },
  });
}
async function ownRows(p) { return p.texts('#chats .row .t'); }
async function openBig(p) {
  await p.page.click('#projects .proj-row[data-project="P"]');
  await p.page.waitForSelector('#admin .page.project', { timeout: WAIT_MS });
}
function menuItem(page, text) {
  return page.locator('#menu .mi').filter({ has: page.locator('.mt', { hasText: new RegExp(`^${text}$`) }) });
}

test('chats in a project leave the own list, and the backend hears every chat\'s project at start', async () => {
  const p = await openProjects();
  await p.until(() => document.querySelectorAll('#projects .proj-row').length === 2);
  assert.deepEqual(await p.texts('#projects .proj-row .proj-name'), ['Big move', 'Small']);
  assert.deepEqual(await p.texts('#projects .proj-pin'), ['Pinned']);
  assert.equal(await p.page.getAttribute('#projects .proj-row[data-project="Q"]', 'data-tip'), 'Small\n/src/site');
  assert.deepEqual(await ownRows(p), ['Loose', 'Orphan'], 'a chat whose project is gone is back in the list');
  const told = await p.calls('project_pane');
  assert.deepEqual(told.filter((t) => t.pane === 'c1-pane').at(-1), { pane: 'c1-pane', project: 'P' });
  assert.deepEqual(told.filter((t) => t.pane === 'c3-pane').at(-1), { pane: 'c3-pane', project: null });
  assert.equal(told.some((t) => t.pane === 'c2-pane'), false);

  // The header names the project of the chat that is shown.
  await openBig(p);
  await p.page.click('#admin .proj-chat');
  await p.until(() => !admin && view.chat.id === 'c1');
  assert.equal(await p.page.textContent('header .proj-chip'), 'Big move');
  assert.equal(await p.page.getAttribute('header .proj-chip', 'data-tip'), 'Project: Big move. Click to open it.');
  assert.equal(await p.page.textContent('.pane.here .proj-tag'), 'Big move');
  await p.page.click('#chats .row[data-chat="c2"]');
  assert.equal(await p.page.isHidden('header .proj-chip'), true);
  await done(p);
});

test('the project page lists its chats and settings, and a chat moved out comes back to the list', async () => {
  const p = await openProjects();
  await openBig(p);
  assert.equal(await p.page.inputValue('.proj-title'), 'Big move');
  assert.deepEqual(await p.texts('.proj-chat b'), ['In big']);
  assert.deepEqual(await p.texts('.proj-chat small'), ['Claude · Opus 5.5']);
  assert.equal(await p.page.textContent('.proj-folder'), 'Pick a folder');
  assert.equal(await p.page.isHidden('.proj-nofolder'), true);
  assert.equal(await p.page.inputValue('.proj-model'), '');
  assert.equal(await p.page.textContent('.proj-count'), '2 of 1000 words');
  assert.equal(await p.page.textContent('.proj-saved'), 'Saved');
  assert.equal(await p.page.locator('#projects .proj-row.here').getAttribute('data-project'), 'P');

  await p.page.selectOption('.proj-model', 'codex|gpt-9');
  assert.deepEqual((await p.waitCall('project_save')).at(-1), { project: { id: 'P', model: { kind: 'codex', model: 'gpt-9' } } });

  await p.page.click('.proj-chat', { button: 'right' });
  await menuItem(p.page, 'Remove from project').click();
  await p.until(() => document.querySelectorAll('#admin .proj-chat').length === 0);
  assert.equal(await p.page.textContent('.proj-empty'),
    'No chats in this project yet. New chat starts one here, or right click any chat and pick Move to project.');
  assert.deepEqual((await p.calls('project_pane')).at(-1), { pane: 'c1-pane', project: null });
  assert.deepEqual(await ownRows(p), ['In big', 'Loose', 'Orphan']);
  await p.tick(600);
  assert.equal((await p.waitCall('save')).at(-1).chats[0].project, undefined);
  await done(p);
});

test('notes over 1000 words are never sent, and fewer save 700 ms after the last key', async () => {
  const p = await openProjects();
  await openBig(p);
  const words = Array.from({ length: 1001 }, () => 'w').join(' ');
  await p.page.fill('.proj-notes', words);
  assert.equal(await p.page.textContent('.proj-count'), '1001 of 1000 words');
  assert.equal(await p.page.locator('.proj-count.bad').count(), 1);
  assert.equal(await p.page.textContent('.proj-saved'), 'Not saved: too long');
  await p.tick(700);
  assert.equal((await p.calls('project_save')).length, 0);
  await p.page.focus('.proj-notes');
  await p.page.keyboard.press('End');
  await p.page.keyboard.press('Backspace');
  await p.page.keyboard.press('Backspace');
  assert.equal(await p.page.textContent('.proj-saved'), 'Typing');
  await p.tick(699);
  assert.equal((await p.calls('project_save')).length, 0);
  await p.tick(1);
  const [saved] = await p.waitCall('project_save');
  assert.equal(saved.project.notes.split(' ').length, 1000);
  await p.until(() => document.querySelector('.proj-saved').textContent === 'Saved');
  await done(p);
});

test('a name emptied and left puts the stored name back without saving, and notes changed elsewhere show up', async () => {
  const p = await openProjects();
  await openBig(p);
  await p.page.fill('.proj-title', '   ');
  await p.page.locator('.proj-title').blur();
  assert.equal(await p.page.inputValue('.proj-title'), 'Big move');
  assert.equal((await p.calls('project_save')).length, 0);

  await p.answer('projects_list', listing({ ...BIG, notes: 'use tabs\n- ship on friday' }, SMALL));
  await p.tick(1000);
  await p.until(() => document.querySelector('.proj-notes').value.endsWith('ship on friday'));
  assert.equal(await p.page.textContent('.proj-count'), '6 of 1000 words');
  await done(p);
});

test('deleting a project asks first, takes its chats out and tells the backend', async () => {
  const p = await openProjects();
  await p.until(() => document.querySelectorAll('#projects .proj-row').length === 2);
  await p.page.click('#projects .proj-row[data-project="P"]', { button: 'right' });
  assert.deepEqual(await p.texts('#menu .mi .mt'), ['Unpin', 'Rename', 'Delete']);
  await menuItem(p.page, 'Delete').click();
  await p.page.waitForSelector('dialog.ask', { timeout: WAIT_MS });
  assert.equal(await p.page.textContent('dialog.ask b'), 'Delete this project?');
  assert.equal(await p.page.textContent('dialog.ask p'),
    'Big move. Its 1 chat stays and go back to your list. Its notes are deleted. The folder and its files are not touched.');
  await p.page.click('dialog.ask button.yes');
  assert.deepEqual((await p.waitCall('project_delete')).at(-1), { id: 'P' });
  assert.deepEqual((await p.calls('project_pane')).at(-1), { pane: 'c1-pane', project: null });
  await p.until(() => document.querySelectorAll('#projects .proj-row').length === 1);
  assert.deepEqual(await ownRows(p), ['In big', 'Loose', 'Orphan']);
  await done(p);
});

test('renaming a project in the list keeps a cleaned name on Enter and drops it on Escape', async () => {
  const p = await openProjects({ saved: { ...SMALL, name: 'Tiny one' } });
  await p.until(() => document.querySelectorAll('#projects .proj-row').length === 2);
  for (const [key, saves] of [['Escape', 0], ['Enter', 1]]) {
    await p.page.click('#projects .proj-row[data-project="Q"]', { button: 'right' });
    await menuItem(p.page, 'Rename').click();
    assert.equal(await p.page.getAttribute('#projects .rename', 'maxlength'), '60');
    await p.page.fill('#projects .rename', '  Tiny   one ');
    await p.page.keyboard.press(key);
    await p.until(() => !document.querySelector('#projects .rename'));
    assert.equal((await p.calls('project_save')).length, saves, key);
  }
  assert.deepEqual((await p.calls('project_save')).at(-1), { project: { id: 'Q', name: 'Tiny one' } });
  await p.until(() => [...document.querySelectorAll('#projects .proj-name')].some((e) => e.textContent === 'Tiny one'));
  await done(p);
});

test('a chat moves into a project from its menu, where only chats of this computer are offered', async () => {
  const list = [
    chat('c2', 'Loose'),
    chat('run', 'A run', [], { task: { id: 't', name: 'T', at: 1 } }),
    chat('gem', 'Gemini copy', [], { from: { app: 'gemini', id: 'g1' } }),
    chat('mac', 'On the Mac', [], { from: { app: 'claude', id: 'mac:studio:1' } }),
    chat('cc', 'Claude copy', [], { from: { app: 'claude', id: 'x1' } }),
  ];
  const p = await openProjects({ chats: list, saved: SMALL });
  await p.until(() => document.querySelectorAll('#projects .proj-row').length === 2);
  const offered = await p.js(() => ['c2', 'run', 'gem', 'mac', 'cc'].map((id) => window.Projects.menu(chats.find((c) => c.id === id)).map((i) => i.text)));
  assert.deepEqual(offered, [['Move to project'], [], [], [], ['Move to project']]);
  await p.page.click('#chats .row[data-chat="c2"]', { button: 'right' });
  await menuItem(p.page, 'Move to project').click();
  assert.deepEqual(await p.texts('#menu .mi .mt'), ['Big move', 'Small', 'New project']);
  await menuItem(p.page, 'Small').click();
  assert.deepEqual((await p.calls('project_pane')).at(-1), { pane: 'c2-pane', project: 'Q' });
  assert.equal(await p.js(() => chats.find((c) => c.id === 'c2').project), 'Q');
  assert.equal(await p.page.locator('#chats .row[data-chat="c2"]').count(), 0);

  // A new chat from the page starts in the project, with its folder and usual model.
  await p.page.click('#projects .proj-row[data-project="Q"]');
  await p.page.waitForSelector('#admin .page.project', { timeout: WAIT_MS });
  await p.page.click('.proj-new');
  await p.until(() => !admin && view.chat.project === 'Q');
  assert.deepEqual(await p.js(() => ({ folder: view.chat.folder, pick: view.chat.panes[0].pick })),
    { folder: '/src/site', pick: { kind: 'codex', model: 'gpt-9', level: 'xhigh', fast: false } });
  const pane = await p.js(() => view.chat.panes[0].id);
  assert.deepEqual((await p.calls('project_pane')).at(-1), { pane, project: 'Q' });
  await done(p);
});

test('a page without the shell\'s command channel has no projects and hides no chat', async () => {
  const p = await openProjects({
    // Only the one call, the zoom and the bridge see the shell, as the remote page's bridge stands in for it.
    before: () => {
      const shell = window.__SHELL__;
      Object.defineProperty(window, '__SHELL__', {
        configurable: true,
        get() {
          const src = (document.currentScript && document.currentScript.src) || '';
          return /\/(call|zoom|bridge)\.js$/.test(src) ? shell : undefined;
        },
      });
    },
  });
  assert.deepEqual(await ownRows(p), ['In big', 'Loose', 'Orphan']);
  assert.equal(await p.page.isHidden('#projects'), true);
  assert.equal((await p.calls('projects_list')).length, 0);
  await done(p);
});
