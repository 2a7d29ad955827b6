// The page of a folder's commands: the list as the backend keeps it, one
// editor at a time, and every change saved as the whole list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const FOLDER = '/src/app';
const LIST = [
  { name: 'Tests', run: 'npm test', on: true, allowed: true },
  { name: 'Lint', run: 'npm run lint', on: true, allowed: false },
  { name: 'Deploy', run: './deploy.sh <prod>', on: false, allowed: true },
];

async function openCommands(options = {}) {
  const list = [chat('c1', 'One', [], { folder: FOLDER })];
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: list }), commands_get: LIST, ...(options.answers || {}) }, fails: options.fails, hold: options.hold });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.page.click('.pane.here .folder');
  await p.page.click('#menu .mi:has-text("Commands the AI may run")');
  await p.page.waitForSelector('#admin .page.commands');
  return p;
}

async function rows(p) {
  return p.page.locator('#admin .commands .crow').evaluateAll((els) => els.map((e) => [e.querySelector('.cn').textContent, e.querySelector('.cstate').textContent, e.querySelector('.cline').textContent]));
}

test('the list shows each command with its state, or what went wrong', async () => {
  const p = await openCommands({ hold: ['commands_get'] });
  assert.equal(await p.page.textContent('#admin .commands h1'), 'Commands the AI may run');
  assert.match(await p.page.textContent('#admin .commands .about'), /^The AI can run only these, by name, in app\. .* it is kept on this computer, out of the AI's reach\.$/);
  assert.equal(await p.page.locator('#admin .commands .ph').count(), 3);
  assert.deepEqual((await p.waitHeld('commands_get'), await p.calls('commands_get')), [{ folder: FOLDER }]);
  await p.release('commands_get', LIST);
  await p.until(() => document.querySelectorAll('#admin .commands .crow').length === 3);
  assert.deepEqual(await rows(p), [
    ['Tests', 'You allowed it', 'npm test'],
    ['Lint', 'Asks you before it first runs', 'npm run lint'],
    ['Deploy', 'Off: the AI does not see it', './deploy.sh <prod>'],
  ]);
  assert.equal(await p.page.getAttribute('#admin .crow >> nth=2 >> [role="switch"]', 'aria-label'), 'Allow the AI to run Deploy');
  assert.equal(await p.page.getAttribute('#admin .crow >> nth=2 >> [role="switch"]', 'aria-checked'), 'false');
  assert.equal(await p.page.getAttribute('#admin .crow >> nth=0 >> button:text-is("Edit")', 'aria-label'), 'Edit Tests');
  await p.page.click('#admin .commands .back');
  assert.equal(await p.page.isHidden('#admin'), true);
  await done(p);

  for (const [options, text] of [[{ answers: { commands_get: [] } }, 'No commands yet. Add one, like Tests, and the AI can ask to run it.'], [{ fails: { commands_get: '<i>Pick that folder again</i>' } }, '<i>Pick that folder again</i>']]) {
    const q = await openCommands(options);
    await q.until(() => document.querySelector('#admin .commands .ph') === null);
    assert.equal(await q.page.textContent('#admin .commands .cbody p'), text);
    await done(q);
  }
});

test('one editor at a time, and a saved command comes back as the backend keeps it', async () => {
  const p = await openCommands();
  await p.until(() => document.querySelectorAll('#admin .commands .crow').length === 3);
  await p.page.click('#admin .commands button:text-is("Add a command")');
  assert.equal(await p.page.isDisabled('#admin .commands button:text-is("Add a command")'), true);
  assert.equal(await p.page.isDisabled('#admin .crow >> nth=0 >> button:text-is("Edit")'), true);
  assert.equal(await p.js(() => document.activeElement.getAttribute('aria-label')), 'Name of the command');
  assert.equal(await p.page.getAttribute('#admin .cedit .cname', 'maxlength'), '60');
  await p.page.fill('#admin .cedit .cname', '  Build  ');
  await p.page.fill('#admin .cedit .crun', ' make all ');
  await p.fail('commands_set', 'Two commands are called Build');
  await p.page.click('#admin .cedit button:text-is("Save")');
  await p.until(() => !document.querySelector('#admin .commands > .cbody > .bad').hidden);
  assert.equal(await p.page.textContent('#admin .commands .cbody > .bad'), 'Two commands are called Build');
  assert.equal(await p.page.locator('#admin .cedit').count(), 1, 'the editor stays');
  assert.equal((await rows(p)).length, 3, 'the list stays as it was');

  const back = [...LIST, { name: 'Build', run: 'make all', on: true, allowed: false }];
  await p.answer('commands_set', back);
  await p.page.click('#admin .cedit button:text-is("Save")');
  await p.until(() => document.querySelectorAll('#admin .commands .crow').length === 4);
  const sent = (await p.calls('commands_set')).at(-1);
  assert.equal(sent.folder, FOLDER);
  assert.deepEqual(sent.list, [
    { name: 'Tests', run: 'npm test', on: true }, { name: 'Lint', run: 'npm run lint', on: true },
    { name: 'Deploy', run: './deploy.sh <prod>', on: false }, { name: 'Build', run: 'make all', on: true },
  ]);
  assert.equal(await p.page.isHidden('#admin .commands .cbody > .bad'), true);
  assert.equal(await p.page.isEnabled('#admin .commands button:text-is("Add a command")'), true);

  await p.page.click('#admin .crow >> nth=1 >> button:text-is("Edit")');
  assert.equal(await p.page.inputValue('#admin .cedit .cname'), 'Lint');
  await p.page.click('#admin .cedit button:text-is("Cancel")');
  assert.equal(await p.page.locator('#admin .cedit').count(), 0);
  await done(p);
});

test('the switch and Remove save the whole list, and a failed switch stays as it was', async () => {
  const p = await openCommands({ fails: { commands_set: 'The list could not be saved: No space left on device (os error 28)' } });
  await p.until(() => document.querySelectorAll('#admin .commands .crow').length === 3);
  await p.page.click('#admin .crow >> nth=0 >> [role="switch"]');
  await p.until(() => !document.querySelector('#admin .commands .cbody > .bad').hidden);
  assert.equal(await p.page.getAttribute('#admin .crow >> nth=0 >> [role="switch"]', 'aria-checked'), 'true');
  assert.equal((await p.calls('commands_set'))[0].list[0].on, false);

  const off = LIST.map((c, i) => (i === 0 ? { ...c, on: false } : c));
  await p.answer('commands_set', off);
  await p.page.click('#admin .crow >> nth=0 >> [role="switch"]');
  await p.until(() => document.querySelector('#admin .crow .cstate').textContent === 'Off: the AI does not see it');
  assert.equal(await p.page.getAttribute('#admin .crow >> nth=0 >> [role="switch"]', 'aria-checked'), 'false');

  await p.answer('commands_set', off.slice(1));
  await p.page.click('#admin .crow >> nth=0 >> button:text-is("Remove")');
  await p.until(() => document.querySelectorAll('#admin .commands .crow').length === 2);
  assert.deepEqual((await p.calls('commands_set')).at(-1).list.map((c) => c.name), ['Lint', 'Deploy']);
  await done(p);
});
