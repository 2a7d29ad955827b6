// Chats that go on in another app's own chat: the link asked before each
// send, the copy's line when it cannot be continued, and the newest messages
// of the other app's copy merged in while the chat is open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, said, answered, loadAnswer, T0, each } from './harness.mjs';

const browser = useBrowser();
const PANE = 'c1-pane';
const BOX = '.pane.here .text';

function linked(app, messages, from = {}) {
  return chat('c1', 'Linked', messages, { from: { app, id: 'x1', live: true, at: T0 - 60000, ...from } });
}

async function openLinked(app, messages, answers = {}, from = {}) {
  const p = await openPage(browser, { answers: { load: loadAnswer({ chats: [linked(app, messages, from)] }), ...answers } });
  await p.page.click('#chats .row[data-chat="c1"]');
  return p;
}

async function send(p, text) {
  await p.page.fill(BOX, text);
  await p.page.keyboard.press('Enter');
}
async function end(p, value) { await p.emit('reply', { pane: PANE, end: value }); }
async function bar(p) { return p.texts('.pane.here .pbar > *'); }
async function shownTexts(p) { return p.js(() => paneOf(view.chat).messages.map((m) => `${m.role[0]}:${m.text}`)); }

test('joinNewest puts the other app\'s newest messages after the ones here', async () => {
  const p = await openPage(browser, {});
  const rows = await p.js(() => {
    const u = (text, extra) => ({ role: 'user', text, ...extra });
    const a = (text, extra) => ({ role: 'assistant', text, ...extra });
    const show = (list) => list.map((m) => `${m.role[0]}:${m.text}${m.used ? '*' : ''}`).join(' ');
    const cases = [
      { name: 'nothing read', E: [u('q'), a('r')], F: [] },
      { name: 'a new exchange', E: [u('q'), a('r')], F: [u('q'), a('r'), u('n'), a('m')] },
      { name: 'an answer that grew elsewhere', E: [u('q'), a('part')], F: [u('q'), a('part and more')] },
      { name: 'an own answer keeps its cards', E: [u('q'), a('mine', { used: { kind: 'claude' } })], F: [u('q'), a('theirs')] },
      { name: 'a line put before the message', E: [u('fix it'), a('ok')], F: [u('[Project notes]\n\nfix it'), a('ok'), u('next')] },
      {
        name: 'yes said many times',
        E: [u('start'), a('1'), u('yes'), a('2'), u('yes'), a('3', { used: {} })],
        F: [u('start'), a('1'), u('yes'), a('2'), u('yes'), a('3 elsewhere'), u('yes'), a('4')],
      },
      {
        name: 'yes beyond six questions',
        E: [u('yes'), a('1'), u('yes'), a('2'), u('yes'), a('3'), u('yes'), a('4'), u('yes'), a('5'), u('yes'), a('6'), u('yes'), a('7')],
        F: [u('yes'), a('1'), u('yes'), a('2'), u('yes'), a('3'), u('yes'), a('4'), u('yes'), a('5'), u('yes'), a('6'), u('yes'), a('7'), u('yes'), a('8')],
      },
      { name: 'the other copy starts in the middle', E: [u('1'), a('a'), u('2'), a('b'), u('3')], F: [u('2'), a('b'), u('3'), a('c')] },
      { name: 'nothing in common', E: [u('x')], F: [u('y'), a('z')] },
    ];
    return cases.map((c) => {
      const joined = window.joinNewest(c.E, c.F);
      return { name: c.name, same: joined === c.E, joined: show(joined) };
    });
  });
  assert.deepEqual(rows, [
    { name: 'nothing read', same: true, joined: 'u:q a:r' },
    { name: 'a new exchange', same: false, joined: 'u:q a:r u:n a:m' },
    { name: 'an answer that grew elsewhere', same: false, joined: 'u:q a:part and more' },
    { name: 'an own answer keeps its cards', same: true, joined: 'u:q a:mine*' },
    { name: 'a line put before the message', same: false, joined: 'u:fix it a:ok u:next' },
    { name: 'yes said many times', same: false, joined: 'u:start a:1 u:yes a:2 u:yes a:3* u:yes a:4' },
    // With six alike questions or more, the newest place of the phrase is taken.
    { name: 'yes beyond six questions', same: false, joined: 'u:yes a:1 u:yes a:2 u:yes a:3 u:yes a:4 u:yes a:5 u:yes a:6 u:yes a:8' },
    { name: 'the other copy starts in the middle', same: false, joined: 'u:1 a:a u:2 a:b u:3 a:c' },
    { name: 'nothing in common', same: false, joined: 'u:y a:z' },
  ]);
  await done(p);
});

test('a live chat is linked before each send and becomes a copy when it cannot go on', async () => {
  const p = await openLinked('codex', [said('q'), answered('r')], { resume_link: { live: false, why: 'Copy: ChatGPT could not be continued (its file is not on this computer).' } });
  assert.deepEqual(await bar(p), ['ChatGPT chat']);
  await send(p, 'next');
  const [asked] = await p.waitCall('ask');
  assert.deepEqual(await p.calls('resume_link'), [{ pane: PANE, kind: 'codex', id: 'x1' }]);
  assert.equal(asked.pane, PANE);
  assert.deepEqual(await bar(p), ['Copy: ChatGPT could not be continued (its file is not on this computer).']);
  await end(p, { text: 'Done.' });
  await p.until(() => document.querySelector('.pane.here .go').textContent === 'Send');
  await send(p, 'again');
  await p.waitCall('ask', 2);
  assert.equal((await p.calls('resume_link')).length, 1, 'a copy is never linked again');
  await done(p);

  const q = await openLinked('claude', [said('q'), answered('r')], { resume_link: { live: true, app: 'claude' } });
  await send(q, 'next');
  await q.waitCall('ask');
  await q.emit('reply', { pane: PANE, news: { text: 'Sure' } });
  await end(q, {});
  await q.until(() => document.querySelector('.pane.here .pbar .hint'));
  assert.deepEqual(await bar(q), ['Claude chat', "To write in Claude's app, close and reopen this chat there first."]);
  assert.ok((await q.js(() => view.chat.from.at)) > T0 - 60000, 'the own answer is the newest version');
  await done(q);
});

test('news that the chat cannot go on after all, and a failed link, make it a copy', async () => {
  const p = await openLinked('claude', [said('q')], { resume_link: { live: true, app: 'claude' } });
  await send(p, 'next');
  await p.waitCall('ask');
  await p.emit('reply', { pane: PANE, news: { original: { live: false, why: 'Copy: Claude could not be continued (it did not start).' } } });
  await p.until(() => document.querySelector('.pane.here .pbar .line'));
  assert.deepEqual(await bar(p), ['Copy: Claude could not be continued (it did not start).']);
  await done(p);

  const q = await openPage(browser, {
    answers: { load: loadAnswer({ chats: [linked('claude', [said('q')])] }) },
    fails: { resume_link: 'The tool closed. Try again.' },
  });
  await q.page.click('#chats .row[data-chat="c1"]');
  await send(q, 'next');
  await q.waitCall('ask');
  assert.deepEqual(await bar(q), ['Copy: The tool closed. Try again.']);
  await done(q);
});

test('the other app\'s copy is read when it changed elsewhere, and left alone when the change was ours', async () => {
  const stamps = each({ at: T0 - 60000, size: 10, mine: true }, { at: T0, size: 20, mine: false }, { at: T0, size: 20, mine: false });
  const read = { messages: [{ role: 'user', text: 'q' }, { role: 'assistant', text: 'r' }, { role: 'user', text: 'asked in the app' }, { role: 'assistant', text: 'answered there', model: 'gpt-9' }], more: false };
  const p = await openLinked('codex', [said('q'), answered('r')], { chat_stamp: stamps, open_chat: read });
  await p.waitCall('chat_stamp');
  assert.equal((await p.calls('open_chat')).length, 0, 'its own change is not read');
  await p.tick(3100);
  const [opened] = await p.waitCall('open_chat');
  assert.deepEqual(opened, { kind: 'codex', id: 'x1', want: 40 });
  await p.until(() => paneOf(view.chat).messages.length === 4);
  assert.deepEqual(await shownTexts(p), ['u:q', 'a:r', 'u:asked in the app', 'a:answered there']);
  assert.equal(await p.js(() => paneOf(view.chat).messages[3].who), 'GPT-9');
  assert.equal(await p.js(() => view.chat.from.at), T0);
  // The same stamp again is not read again.
  await p.tick(3100);
  await p.waitCall('chat_stamp', 3);
  assert.equal((await p.calls('open_chat')).length, 1);
  await done(p);
});

test('a failed look waits thirty seconds, and a selection in the chat holds the merge', async () => {
  const p = await openPage(browser, {
    answers: { load: loadAnswer({ chats: [linked('codex', [said('q'), answered('r')])] }) },
    fails: { chat_stamp: 'ChatGPT could not find this chat' },
  });
  await p.page.click('#chats .row[data-chat="c1"]');
  await p.waitCall('chat_stamp');
  await p.tick(20000);
  assert.equal((await p.calls('chat_stamp')).length, 1);
  await p.answer('chat_stamp', { at: T0, size: 5, mine: false });
  await p.answer('open_chat', { messages: [{ role: 'user', text: 'q' }, { role: 'assistant', text: 'r' }, { role: 'user', text: 'new' }], more: false });
  await p.js(() => {
    const words = document.querySelector('.pane.here .msg .words');
    window.getSelection().selectAllChildren(words);
  });
  await p.tick(15000);
  assert.equal((await p.calls('chat_stamp')).length, 1, 'nothing is looked at under a selection');
  await p.js(() => window.getSelection().removeAllRanges());
  await p.tick(2000);
  await p.waitCall('chat_stamp', 2);
  await p.waitCall('open_chat');
  await p.until(() => paneOf(view.chat).messages.length === 3);
  await done(p);

  // An answer without the copy's stamp is a failed look too.
  const q = await openPage(browser, {
    answers: { load: loadAnswer({ chats: [linked('codex', [said('q'), answered('r')])] }), chat_stamp: null },
  });
  await q.page.click('#chats .row[data-chat="c1"]');
  await q.waitCall('chat_stamp');
  const opened = (await q.calls('open_chat')).length;
  await q.tick(20000);
  assert.equal((await q.calls('chat_stamp')).length, 1);
  assert.equal((await q.calls('open_chat')).length, opened, 'nothing is read');
  await done(q);
});
